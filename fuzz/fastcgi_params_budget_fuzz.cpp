// The FastCGI params budget on arbitrary record streams. The input's first
// byte picks a piece size, the rest is the stream. The budget's verdict is
// the same whether the stream comes whole, in pieces of that size or byte by
// byte, and it is the verdict of a plain reading of the whole stream here,
// record by record and pair by pair.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/fastcgi_params_budget.h"
#include "fuzz/fuzz_check.h"

using trvk::FastCgiParamsBudget;
using trvk::fuzz::require;
using Verdict = FastCgiParamsBudget::Verdict;

namespace {

Verdict fed(std::string_view stream, std::size_t piece) {
  FastCgiParamsBudget budget;
  Verdict verdict = Verdict::reading;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    verdict = budget.feed(stream.substr(at, piece));
  }
  return verdict;
}

// The whole stream read at once: the records up to the request's empty
// FCGI_PARAMS record, every FCGI_PARAMS byte counted, the request's own
// pairs read as their lengths arrive.
Verdict plainReading(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  bool begun = false;
  unsigned id = 0;
  std::size_t bytes = 0, pairs = 0;
  std::string own;  // the request's own params content so far
  std::size_t parsed = 0;  // how far own has been read as pairs
  std::uint64_t pairLeft = 0;
  for (std::size_t at = 0; at + 8 <= s.size();) {
    const unsigned type = byte(at + 1), recordId = byte(at + 2) << 8 | byte(at + 3);
    const std::size_t length = std::size_t(byte(at + 4)) << 8 | byte(at + 5);
    const std::size_t padding = byte(at + 6);
    const bool isOwn = type == 4 && begun && recordId == id;
    if (isOwn && length == 0) return Verdict::ended;
    const std::size_t have = std::min(length, s.size() - (at + 8));
    if (type == 4) {
      if (!isOwn) {
        bytes += have;
        if (bytes > trvk::kMaxFastCgiParamsBytes) return Verdict::over;
      } else {
        own.append(s.substr(at + 8, have));
        // Pairs: whatever of the content is complete lengths or pair bytes.
        while (parsed < own.size()) {
          if (pairLeft > 0) {
            const std::size_t skip =
                std::size_t(std::min<std::uint64_t>(pairLeft, own.size() - parsed));
            pairLeft -= skip;
            parsed += skip;
            bytes += skip;
            continue;
          }
          std::uint64_t lengths[2];
          std::size_t p = parsed, counted = bytes;
          bool complete = true;
          for (std::uint64_t& n : lengths) {
            if (p >= own.size()) {
              complete = false;
              break;
            }
            const auto first = static_cast<unsigned char>(own[p]);
            const std::size_t width = (first & 0x80) ? 4 : 1;
            for (std::size_t k = 0; k < width; ++k) {
              if (p + k >= own.size()) {
                complete = false;
                break;
              }
              if (++counted > trvk::kMaxFastCgiParamsBytes) return Verdict::over;
            }
            if (!complete) break;
            n = first & 0x7f;
            for (std::size_t k = 1; k < width; ++k) {
              n = n << 8 | static_cast<unsigned char>(own[p + k]);
            }
            p += width;
          }
          // Lengths still to come are read again with the next record.
          if (!complete) break;
          bytes = counted;
          parsed = p;
          if (++pairs > trvk::kMaxFastCgiParams ||
              lengths[0] + lengths[1] > trvk::kMaxFastCgiParamsBytes - bytes) {
            return Verdict::over;
          }
          pairLeft = lengths[0] + lengths[1];
        }
      }
    } else if (type == 1 && !begun && have == length && length > 0) {
      begun = true;
      id = recordId;
    }
    if (have < length) break;
    at += 8 + length + padding;
  }
  return Verdict::reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0] % 64) + 1;
  const std::string_view stream = trvk::fuzz::asText(data + 1, size - 1);
  const Verdict whole = fed(stream, std::max<std::size_t>(stream.size(), 1));
  require(fed(stream, piece) == whole, "pieces of any size give the same verdict");
  require(fed(stream, 1) == whole, "byte by byte gives the same verdict");
  require(plainReading(stream) == whole, "the verdict of a plain reading");
  return 0;
}
