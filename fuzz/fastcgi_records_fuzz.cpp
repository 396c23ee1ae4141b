// trvk's FastCGI record reader on arbitrary streams: management records
// anywhere, streams cut at any byte, records of any type and request id. The
// input's first byte picks a piece size, the rest is the stream. Whatever
// the stream, every call takes bytes until the request ends, the reader
// comes to the same end with the same body, parameters and answers whether
// the stream comes whole, in pieces of that size or byte by byte, and its
// answers are well-formed records of the kinds a responder sends, within
// their bound; and the same whether the body's content goes through the
// reader or is read past it (skipBody).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/fastcgi_records.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/fastcgi_read.h"

using trvk::FastCgiRequestReader;
using trvk::fuzz::require;

namespace {

using Read = trvk::testing::FastCgiRead;

Read readAll(std::string_view stream, std::size_t piece) {
  FastCgiRequestReader reader(trvk::FastCgiValues{1000, 64});
  return trvk::testing::readInPieces(
      reader, stream, piece, [&reader](const FastCgiRequestReader::Step& step, std::string_view input) {
        require(step.taken <= input.size(), "takes no more than it is given");
        require(step.taken > 0 || reader.finished(), "takes something until the request ends");
        require(step.body.size() <= step.taken, "the body is part of what was taken");
      });
}

void checkReplies(std::string_view replies) {
  require(replies.size() <= trvk::kMaxFastCgiReplyBytes + 256, "the answers stay within bound");
  while (!replies.empty()) {
    require(replies.size() >= 8, "answers are whole records");
    const auto byte = [&replies](std::size_t i) { return static_cast<unsigned char>(replies[i]); };
    require(byte(0) == trvk::kFcgiVersion, "answers are version 1");
    const unsigned type = byte(1);
    require(type == trvk::kFcgiGetValuesResultType || type == trvk::kFcgiUnknownTypeType ||
                type == trvk::kFcgiEndRequestType,
            "answers are GET_VALUES_RESULT, UNKNOWN_TYPE or END_REQUEST");
    const std::size_t length = std::size_t(byte(4)) << 8 | byte(5);
    const std::size_t padding = byte(6);
    require(replies.size() >= 8 + length + padding, "answers hold their content");
    if (type == trvk::kFcgiGetValuesResultType) {
      std::vector<std::pair<std::string_view, std::string_view>> pairs;
      require(trvk::readFastCgiPairs(replies.substr(8, length), &pairs),
              "GET_VALUES_RESULT holds whole pairs");
      require(pairs.size() <= 3, "each value is answered once");
    } else {
      require(length == 8, "UNKNOWN_TYPE and END_REQUEST hold 8 bytes");
    }
    replies.remove_prefix(8 + length + padding);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0] % 64) + 1;
  const std::string_view stream = trvk::fuzz::asText(data + 1, size - 1);
  const Read whole = readAll(stream, std::max<std::size_t>(stream.size(), 1));
  require(readAll(stream, piece) == whole, "pieces of any size read the same");
  require(readAll(stream, 1) == whole, "byte by byte reads the same");
  {
    // The body content taken past the reader, as the responder reads a
    // large body into its memory file, reads the same.
    FastCgiRequestReader reader(trvk::FastCgiValues{1000, 64});
    require(trvk::testing::readSkippingBody(reader, stream, piece) == whole,
            "body content read past the reader reads the same");
  }
  checkReplies(whole.replies);
  require(whole.body.size() <= stream.size(), "the body comes from the stream");
  std::size_t params = 0;
  for (const std::string& entry : whole.environment) {
    require(entry.find('=') != std::string::npos, "each parameter is NAME=VALUE");
    params += entry.size();
  }
  require(params <= trvk::kMaxFastCgiParamsBytes, "the parameters stay within their budget");
  return 0;
}
