/*
 * Builds FastCGI streams byte by byte and checks the verdict the budget reaches on them. length
 * and pair make the content, record and paramsRecords wrap it into records, and fed passes the
 * result to a fresh budget in pieces of a given size. The table runs its streams in several piece
 * sizes and expects the same verdict from all of them; the second test keeps one budget over
 * several calls to see that a verdict holds.
 */
#include "driver/fastcgi_params_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace trvk {
namespace {

using Verdict = FastCgiParamsBudget::Verdict;

// The header is 8 bytes: version, type, id, content length, padding length and a reserved byte,
// with id and content length high byte first. The content length has two bytes, so content must
// not exceed 65535 bytes.
std::string record(int type, int id, std::string_view content, int padding = 0) {
  std::string r = {char(1), char(type), char(id >> 8), char(id & 0xff),
                   char(content.size() >> 8), char(content.size() & 0xff), char(padding), 0};
  r += content;
  r += std::string(std::size_t(padding), '\0');
  return r;
}

// n must stay below 2^31, since the top bit marks the long form: 300 becomes 0x80, 0, 1, 44.
// fourBytes forces that form on a short length, which is valid too.
std::string length(std::uint32_t n, bool fourBytes = false) {
  if (n < 128 && !fourBytes) return std::string(1, char(n));
  return {char(0x80 | (n >> 24)), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
}

std::string pair(std::string_view name, std::string_view value) {
  return length(std::uint32_t(name.size())) + length(std::uint32_t(value.size())) +
         std::string(name) + std::string(value);
}

// The params stream content in records of at most 65535 bytes, and its end.
std::string paramsRecords(std::string_view content, int id = 1) {
  // Content of 1048576 bytes makes 16 full records and one of 16 bytes, then the empty one. Empty
  // content gives the empty record alone.
  std::string out;
  for (std::size_t at = 0; at < content.size(); at += 65535) {
    out += record(4, id, content.substr(at, 65535));
  }
  return out + record(4, id, {});
}

// The count of 8 is needed because the text starts with a NUL and would otherwise be taken as
// empty.
const std::string kBegin = record(1, 1, std::string("\0\1\0\0\0\0\0\0", 8));

// A params stream of exactly bytes bytes: one pair whose value pads it out.
std::string paramsOfSize(std::size_t bytes) {
  // The value's length is always written in four bytes, so the sum holds for small sizes too:
  // 1048576 bytes leave 1048565 for the value. bytes must be at least 11.
  const std::size_t value = bytes - 1 - 4 - 6;  // the lengths and "COOKIE"
  return length(6) + length(std::uint32_t(value), true) + "COOKIE" + std::string(value, 'c');
}

// A pair takes 3 bytes here, so even 8193 of them are 24579 bytes, far below the byte limit: only
// the count of pairs can refuse them.
std::string manyPairs(std::size_t count) {
  std::string content;
  for (std::size_t i = 0; i < count; ++i) content += pair("a", "");
  return content;
}

// Feeding goes on after a final verdict, so the result also shows that later pieces did not change
// it. pieceSize must be above 0, or the loop would not advance.
Verdict fed(std::string_view stream, std::size_t pieceSize) {
  FastCgiParamsBudget budget;
  Verdict verdict = Verdict::reading;
  for (std::size_t at = 0; at < stream.size(); at += pieceSize) {
    verdict = budget.feed(stream.substr(at, pieceSize));
  }
  return verdict;
}

TEST(FastCgiParamsBudgetTest, RefusesParamsPastTheLimitInPiecesOfAnySize) {
  const std::string typical = pair("REQUEST_METHOD", "GET") + pair("QUERY_STRING", "a=1&b") +
                              pair("PATH_TRANSLATED", "/var/www/html/Echo.acgi");
  // A pair spread over three records, with padding, its value's length
  // split between the first two.
  const std::string split = pair("HTTP_COOKIE", std::string(300, 'c'));
  const std::string spread = record(4, 1, split.substr(0, 13), 3) +
                             record(4, 1, split.substr(13, 2), 7) + record(4, 1, split.substr(15)) +
                             record(4, 1, {});
  // For the pair one byte past the limit, the two lengths take 1 + 4 bytes, which leaves the limit
  // less 5; a name of 1 and a value of the limit less 5 need one more than that.
  const struct {
    const char* name;
    std::string stream;
    Verdict verdict;
  } cases[] = {
      {"a web server's request", kBegin + paramsRecords(typical) + record(5, 1, "x=1"),
       Verdict::ended},
      {"a pair spread over records", kBegin + spread, Verdict::ended},
      {"params not ended yet", kBegin + record(4, 1, typical), Verdict::reading},
      {"a management record first", record(9, 0, pair("FCGI_MAX_CONNS", "")) + kBegin +
                                        paramsRecords(typical), Verdict::ended},
      {"four length bytes for a short name",
       kBegin + paramsRecords(length(4, true) + length(1) + "NAMEv"), Verdict::ended},
      {"exactly the limit", kBegin + paramsRecords(paramsOfSize(kMaxFastCgiParamsBytes)),
       Verdict::ended},
      {"a byte past the limit", kBegin + paramsRecords(paramsOfSize(kMaxFastCgiParamsBytes + 1)),
       Verdict::over},
      // Refused on its lengths alone: the name and value never come.
      {"a pair announcing 2 GiB twice",
       kBegin + record(4, 1, length(0x7fffffff) + length(0x7fffffff)), Verdict::over},
      {"a pair announcing one byte past the limit",
       kBegin + record(4, 1, length(1) + length(std::uint32_t(kMaxFastCgiParamsBytes - 1 - 4))),
       Verdict::over},
      {"as many pairs as allowed", kBegin + paramsRecords(manyPairs(kMaxFastCgiParams)),
       Verdict::ended},
      {"a pair too many", kBegin + paramsRecords(manyPairs(kMaxFastCgiParams + 1)),
       Verdict::over},
      // Params of another request count too, and their end is not the end.
      {"another request's params", kBegin + record(4, 1, pair("A", "1")) +
                                       paramsRecords(paramsOfSize(kMaxFastCgiParamsBytes), 2),
       Verdict::over},
      {"another request's end", kBegin + record(4, 2, {}) + record(4, 1, typical),
       Verdict::reading},
  };
  for (const auto& c : cases) {
    // Single bytes cut the stream at every possible place, and 7 is one less than a record header,
    // so headers are split as well.
    for (const std::size_t piece : {c.stream.size(), std::size_t(1), std::size_t(7),
                                    std::size_t(8192)}) {
      EXPECT_EQ(fed(c.stream, piece), c.verdict) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(FastCgiParamsBudgetTest, TheVerdictStaysOnceGiven) {
  FastCgiParamsBudget ended;
  EXPECT_EQ(ended.feed(kBegin + paramsRecords(pair("A", "1"))), Verdict::ended);
  // The body and whatever follows are no concern of the budget's.
  EXPECT_EQ(ended.feed(record(4, 1, length(0x7fffffff) + length(0x7fffffff))), Verdict::ended);

  FastCgiParamsBudget over;
  EXPECT_EQ(over.feed(kBegin + record(4, 1, length(0x7fffffff) + length(0))), Verdict::over);
  // An empty params record would end the params within the limit, had the budget not already
  // refused them.
  EXPECT_EQ(over.feed(record(4, 1, {})), Verdict::over);
  EXPECT_EQ(over.verdict(), Verdict::over);
}

}  // namespace
}  // namespace trvk
