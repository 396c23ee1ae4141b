/*
 * Builds FastCGI streams from record and pair, apart from a few spelled out as raw bytes, feeds
 * them to a new FastCgiRequestReader in pieces of several sizes, and checks the phase, body,
 * replies and parameters that result. Expected replies are made with the same append functions as
 * the input, so the tests pin down what the reader answers and in which order, not the record
 * layout by itself.
 */
#include "driver/fastcgi_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/fastcgi_read.h"

namespace trvk {
namespace {

using Phase = FastCgiRequestReader::Phase;

std::string record(unsigned char type, std::uint16_t id, std::string_view content) {
  std::string out;
  appendFastCgiRecord(&out, type, id, content);
  return out;
}

std::string pair(std::string_view name, std::string_view value) {
  std::string out;
  // One-byte lengths hold only up to 127, since a set top bit announces a four-byte length.
  // pair("A", "1") gives the bytes 1, 1, 'A', '1'.
  out.push_back(char(name.size()));
  out.push_back(char(value.size()));
  out.append(name);
  out.append(value);
  return out;
}

// The role takes the first two bytes, high byte first (0, 1: a responder), and the flags byte
// after it is 0, so the connection is not kept. The length 8 has to be given, or the string would
// end at its first NUL.
const std::string kBegin = record(kFcgiBeginRequestType, 1, std::string("\0\1\0\0\0\0\0\0", 8));

// The stream fed in pieces of piece bytes: the phase it ends in, the body
// it gave, and the replies.
using Read = testing::FastCgiRead;

Read readAll(std::string_view stream, std::size_t piece) {
  // The two limits differ so that an answer with the wrong one of them shows.
  FastCgiRequestReader reader(FastCgiValues{100, 4});
  return testing::readInPieces(reader, stream, piece,
                               [](const FastCgiRequestReader::Step&, std::string_view) {});
}

TEST(FastCgiRequestReaderTest, ReadsARequestInPiecesOfAnySize) {
  std::string stream = record(kFcgiGetValuesType, 0, pair("FCGI_MPXS_CONNS", ""));
  stream += kBegin;
  stream += record(kFcgiParamsType, 1, pair("A", "1") + pair("CONTENT_LENGTH", "5"));
  stream += record(kFcgiParamsType, 1, {});
  stream += record(kFcgiStdinType, 1, "ab");
  stream += record(kFcgiGetValuesType, 0, pair("FCGI_MAX_REQS", ""));
  // Request 1 is still open here, so request 2 is refused with END_REQUEST and its "zz" must not
  // turn up in the body.
  stream += record(kFcgiBeginRequestType, 2, std::string("\0\1\0\0\0\0\0\0", 8));
  stream += record(kFcgiStdinType, 2, "zz");
  stream += record(kFcgiStdinType, 1, "cde");
  stream += record(kFcgiStdinType, 1, {});
  std::string replies;
  std::string values;
  // The lengths of the name (15) and of its value "0" (1), written out as a PARAMS pair would have
  // them.
  values.push_back(15);
  values.push_back(1);
  values += "FCGI_MPXS_CONNS0";
  appendFastCgiRecord(&replies, kFcgiGetValuesResultType, 0, values);
  values.clear();
  values.push_back(13);
  values.push_back(1);
  values += "FCGI_MAX_REQS4";
  appendFastCgiRecord(&replies, kFcgiGetValuesResultType, 0, values);
  appendFastCgiEndRequest(&replies, 2, kFcgiCantMpxConn);
  // Records are multiples of 8 bytes long, so pieces of 3 and 7 drift against them and cut
  // headers, contents and padding at changing places; the last size feeds everything at once.
  for (const std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(7), stream.size()}) {
    const Read read = readAll(stream, piece);
    EXPECT_EQ(read.phase, Phase::complete) << piece;
    EXPECT_EQ(read.body, "abcde") << piece;
    EXPECT_EQ(read.replies, replies) << piece;
    EXPECT_EQ(read.environment, (std::vector<std::string>{"A=1", "CONTENT_LENGTH=5"})) << piece;
  }
}

// The body's content read past the reader (as the responder reads a large
// body straight into its memory file) leaves the reader where feeding it
// would have: the same body, end, replies and parameters, with management
// records and another request's records between the body's records, and
// padding behind them.
TEST(FastCgiRequestReaderTest, BodyContentReadPastTheReaderReadsTheSame) {
  std::string stream = kBegin;
  stream += record(kFcgiParamsType, 1, pair("CONTENT_LENGTH", "70007"));
  stream += record(kFcgiParamsType, 1, {});
  const std::string body(70007, 'b');
  // A record holds at most 65535 bytes, so the body needs two: 65535 bytes with one byte of
  // padding, then 4472, a multiple of 8, with none. Skipping must stop at the end of the content
  // and leave that padding byte to the reader.
  stream += record(kFcgiStdinType, 1, std::string_view(body).substr(0, 65535));
  stream += record(kFcgiGetValuesType, 0, pair("FCGI_MAX_CONNS", ""));
  stream += record(kFcgiStdinType, 2, "zz");
  stream += record(kFcgiStdinType, 1, std::string_view(body).substr(65535));
  stream += record(kFcgiStdinType, 1, {});
  for (const std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(4096), stream.size()}) {
    FastCgiRequestReader fed(FastCgiValues{100, 4});
    const Read expected = testing::readInPieces(
        fed, stream, piece, [](const FastCgiRequestReader::Step&, std::string_view) {});
    FastCgiRequestReader skipping(FastCgiValues{100, 4});
    const Read read = testing::readSkippingBody(skipping, stream, piece);
    EXPECT_EQ(read, expected) << piece;
    // Two readers that went wrong in the same way would still compare equal, so phase and body are
    // also held against known values.
    EXPECT_EQ(read.phase, Phase::complete) << piece;
    EXPECT_EQ(read.body, body) << piece;
    EXPECT_EQ(skipping.bodyContentLeft(), 0u) << piece;
  }
}

TEST(FastCgiRequestReaderTest, AnswersEachValueOnceAndUnknownTypes) {
  const std::string name = pair("FCGI_MPXS_CONNS", "");
  // The record that broke the library: the one name four times.
  std::string stream = record(kFcgiGetValuesType, 0, name + name + name + name);
  // The unknown name X is left out of the answer, and the two known ones share one record.
  stream += record(kFcgiGetValuesType, 0,
                   pair("FCGI_MAX_CONNS", "") + pair("X", "") + pair("FCGI_MAX_REQS", ""));
  stream += record(42, 0, "x");
  // PARAMS is a known type, but request id 0 makes this a management record, so it is answered
  // with UNKNOWN_TYPE naming type 4.
  stream += record(kFcgiParamsType, 0, "x");
  const Read read = readAll(stream, stream.size());
  // Management records alone begin no request.
  EXPECT_EQ(read.phase, Phase::begin);
  std::string expected;
  std::string values;
  values.push_back(15);
  values.push_back(1);
  values += "FCGI_MPXS_CONNS0";
  appendFastCgiRecord(&expected, kFcgiGetValuesResultType, 0, values);
  values.clear();
  values.push_back(14);
  values.push_back(3);
  values += "FCGI_MAX_CONNS100";
  values.push_back(13);
  values.push_back(1);
  values += "FCGI_MAX_REQS4";
  appendFastCgiRecord(&expected, kFcgiGetValuesResultType, 0, values);
  appendFastCgiRecord(&expected, kFcgiUnknownTypeType, 0, std::string("\x2a\0\0\0\0\0\0\0", 8));
  appendFastCgiRecord(&expected, kFcgiUnknownTypeType, 0, std::string("\x04\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(read.replies, expected);
}

TEST(FastCgiRequestReaderTest, EndsInTheRightPhase) {
  const std::string params = record(kFcgiParamsType, 1, pair("A", "1")) +
                             record(kFcgiParamsType, 1, {});
  // Each stream stops where its phase is decided or where input runs out. In "pair past its
  // stream" two lengths of 127 are followed by only two bytes; in "4 GiB announced" the eight 0xff
  // bytes are two four-byte lengths of 2147483647 each, refused though none of those bytes ever
  // come.
  const struct {
    const char* name;
    std::string stream;
    Phase phase;
  } cases[] = {
      {"nothing", "", Phase::begin},
      {"10 bytes of BEGIN_REQUEST", kBegin.substr(0, 10), Phase::begin},
      {"params without their end", kBegin + record(kFcgiParamsType, 1, pair("A", "1")),
       Phase::params},
      {"body without its end", kBegin + params + record(kFcgiStdinType, 1, "ab"), Phase::body},
      {"aborted", kBegin + params + record(kFcgiAbortRequestType, 1, {}), Phase::aborted},
      {"another request's abort", kBegin + params + record(kFcgiAbortRequestType, 2, {}),
       Phase::body},
      {"authorizer", record(kFcgiBeginRequestType, 1, std::string("\0\2\0\0\0\0\0\0", 8)),
       Phase::otherRole},
      {"version 2", std::string("\2\1\0\1\0\0\0\0", 8), Phase::malformed},
      {"no FastCGI", "GET / HTTP/1.1\r\n\r\n", Phase::malformed},
      {"short BEGIN_REQUEST", record(kFcgiBeginRequestType, 1, "\0\1"), Phase::malformed},
      {"begun twice", kBegin + kBegin, Phase::malformed},
      {"body before the params end",
       kBegin + record(kFcgiParamsType, 1, pair("A", "1")) + record(kFcgiStdinType, 1, "x"),
       Phase::malformed},
      {"pair past its stream", kBegin + record(kFcgiParamsType, 1, "\x7f\x7f" "AB") +
                                   record(kFcgiParamsType, 1, {}),
       Phase::malformed},
      {"4 GiB announced", kBegin + record(kFcgiParamsType, 1, "\xff\xff\xff\xff\xff\xff\xff\xff"),
       Phase::over},
  };
  for (const auto& c : cases) {
    // The verdict must not depend on how the bytes arrive; 4096 takes each of these streams whole.
    for (const std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(4096)}) {
      EXPECT_EQ(readAll(c.stream, piece).phase, c.phase) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(FastCgiRequestReaderTest, APeerThatReadsNoAnswersIsGivenUp) {
  std::string stream;
  // A question takes 24 bytes (8 of header, 16 of content) and its answer 32 (8, 19 and 5 of
  // padding). 128 KiB of questions thus bring far more than the 64 KiB of replies allowed, which
  // 2048 answers already fill.
  const std::string ask = record(kFcgiGetValuesType, 0, pair("FCGI_MAX_CONNS", ""));
  while (stream.size() < 2 * kMaxFastCgiReplyBytes) stream += ask;
  EXPECT_EQ(readAll(stream, 4096).phase, Phase::malformed);
}

}  // namespace
}  // namespace trvk
