/*
 * Runs the CGI intake on streams of known content and checks the request state it leaves, the
 * sizes it asks of the heap, how far it read and what it wrote to the dump. The fixture sets
 * variables in the process's environment and passes environ; one test hands over an environment of
 * its own instead. A recording allocator takes the heap's place and can refuse requests. Tests
 * that run the intake over a table call SetUp again and replace state before each row, since both
 * would otherwise carry over from the row before.
 */
#include "driver/cgi_intake.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "diag/dump_log.h"
#include "platform/memory_file.h"

extern char** environ;

namespace trvk {
namespace {

using trvk::testing::readFile;

using namespace std::string_view_literals;

// The sizes asked of the heap, and which request fails (1 = the first; 0 for
// none). Requests above kHeapCeiling fail too, so that a huge CONTENT_LENGTH
// is seen without taking the memory.
std::vector<std::size_t> gRequested;
// The kind of allocation to refuse, by its purpose and not by its place in the order; empty
// refuses none, as an empty optional equals no value.
std::optional<Allocation> gFailing;
constexpr std::size_t kHeapCeiling = std::size_t(1) << 20;

// The size is recorded before the request can be refused, so a test can still see what a failed
// request asked for.
std::unique_ptr<char[]> recordingAllocate(Allocation what, std::size_t size) {
  gRequested.push_back(size);
  if (what == gFailing || size > kHeapCeiling) return nullptr;
  return std::unique_ptr<char[]>(new char[size]);
}

using trvk::testing::File;
using trvk::testing::streamOf;

class CgiIntakeTest : public ::testing::Test {
 protected:
  // Also called by hand between table rows. It does not touch state, which a row has to replace
  // itself, and it puts the services set by a test back to their defaults.
  void SetUp() override {
    for (const char* name :
         {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH", "PATH_TRANSLATED"}) {
      unsetenv(name);
    }
    services = Services{.allocate = recordingAllocate};
    gRequested.clear();
    gFailing.reset();
    // The log object is made just to learn the path of this process's dump file. Removing that
    // file lets a test compare the whole dump with what its own run wrote.
    DumpLog own(dumpFolderPath());
    dumpPath = own.filePath();
    std::remove(dumpPath.c_str());
  }
  void TearDown() override { std::remove(dumpPath.c_str()); }

  // Runs the intake with stream on standard input; leaves the stream's
  // position in consumed.
  StepResult run(std::string_view stream) {
    File in = streamOf(stream);
    const StepResult result = readCgiRequest(state, services, environ, in.get());
    // The position is taken while the stream is still open; in closes it on return.
    consumed = std::ftell(in.get());
    return result;
  }

  Services services{};
  RequestState state;
  long consumed = -1;
  std::string dumpPath;
};

// No CONTENT_LENGTH means no body buffer, so the one request is the path's: 9 characters of
// "DummyPath" and 1024 of spare room make 1033.
TEST_F(CgiIntakeTest, NothingButGetLeavesTheDefaults) {
  setenv("REQUEST_METHOD", "GET", 1);
  ASSERT_FALSE(run("unread body"));
  EXPECT_EQ(state.method, "GET");
  EXPECT_FALSE(state.queryText);
  EXPECT_EQ(state.bodyText, kNoStdinBuffer);
  EXPECT_FALSE(state.bodyBuffer);
  EXPECT_FALSE(state.argText);
  EXPECT_STREQ(state.appPath.get(), "DummyPath");
  EXPECT_EQ(state.appPathSize, 1033u);
  EXPECT_EQ(gRequested, std::vector<std::size_t>{1033});
  EXPECT_EQ(consumed, 0);
}

// GET is matched whole and in either case: "GeT" takes the query, "GETX" does not. An empty or
// absent method takes the body, like POST.
TEST_F(CgiIntakeTest, MethodChoosesTheArgumentText) {
  const struct {
    const char* method;  // null: not set
    bool query;
  } cases[] = {
      {"GET", true},  {"get", true},   {"GeT", true}, {"POST", false},  {"HEAD", false},
      {"PUT", false}, {"GETX", false}, {"", false},   {nullptr, false},
  };
  for (const auto& c : cases) {
    SetUp();
    state = RequestState{};
    if (c.method) setenv("REQUEST_METHOD", c.method, 1);
    setenv("QUERY_STRING", "appName=A%20B&noReopen", 1);
    setenv("CONTENT_LENGTH", "5", 1);
    ASSERT_FALSE(run("x=1&y")) << (c.method ? c.method : "(unset)");
    // The body is read whatever the method; escapes stay as they are.
    EXPECT_EQ(state.bodyText, "x=1&y");
    EXPECT_EQ(state.queryText, "appName=A%20B&noReopen");
    EXPECT_EQ(state.argText, c.query ? state.queryText : state.bodyText)
        << (c.method ? c.method : "(unset)");
    EXPECT_EQ(state.method.has_value(), c.method != nullptr);
  }
}

// A resident server runs requests side by side in one process: the intake
// reads the request's own environment, never the process's.
TEST_F(CgiIntakeTest, VariablesComeFromTheGivenEnvironmentNotTheProcess) {
  setenv("REQUEST_METHOD", "GET", 1);
  setenv("QUERY_STRING", "process=1", 1);
  setenv("CONTENT_LENGTH", "1", 1);
  setenv("PATH_TRANSLATED", "/process/path", 1);
  // Each value differs from the process's, so a mix-up shows: its length of 1 would give "a" where
  // 4 gives "a=12". QUERY_STRING is left out here, and the process's must not fill the gap.
  char method[] = "REQUEST_METHOD=POST";
  char length[] = "CONTENT_LENGTH=4";
  char path[] = "PATH_TRANSLATED=/request/Tool.acgi";
  char* env[] = {method, length, path, nullptr};
  File in = streamOf("a=12345");
  ASSERT_FALSE(readCgiRequest(state, services, env, in.get()));
  EXPECT_EQ(state.method, "POST");
  EXPECT_FALSE(state.queryText);
  EXPECT_EQ(state.bodyText, "a=12");
  EXPECT_EQ(state.argText, "a=12");
  EXPECT_STREQ(state.appPath.get(), "/request/Tool.acgi");
}

TEST_F(CgiIntakeTest, WithoutContentLengthNothingIsRead) {
  setenv("REQUEST_METHOD", "POST", 1);
  ASSERT_FALSE(run("a=1"));
  EXPECT_EQ(state.bodyText, kNoStdinBuffer);
  // Without a GET the argument text is the body text, so the placeholder itself becomes the
  // argument.
  EXPECT_EQ(state.argText, kNoStdinBuffer);
  EXPECT_EQ(consumed, 0);
}

// The buffer is the length read plus one for the closing NUL: "12abc" reads as 12 and asks for 13
// bytes. Text without a number and negative lengths read as 0 and still get a buffer of one byte.
TEST_F(CgiIntakeTest, ContentLengthFormsGiveTheBodyBufferSize) {
  const struct {
    const char* contentLength;
    std::size_t bufferSize;
    std::string_view body;
  } cases[] = {
      {"0", 1, ""},     {"abc", 1, ""}, {"12abc", 13, "a=1&b=2&c=3&"}, {" 7", 8, "a=1&b=2"},
      {"+3", 4, "a=1"}, {"-1", 1, ""},  {"-2147483648", 1, ""},        {"", 1, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    state = RequestState{};
    setenv("CONTENT_LENGTH", c.contentLength, 1);
    ASSERT_FALSE(run("a=1&b=2&c=3&d=4")) << c.contentLength;
    ASSERT_FALSE(gRequested.empty());
    // The body's request comes first; the path's buffer is asked for behind it.
    EXPECT_EQ(gRequested.front(), c.bufferSize) << c.contentLength;
    EXPECT_EQ(state.bodyText, c.body) << c.contentLength;
    EXPECT_EQ(consumed, long(c.body.size())) << c.contentLength;
    EXPECT_EQ(state.bodyBuffer[c.body.size()], '\0') << c.contentLength;
    // A body was sent when the length is above 0, however much arrived.
    EXPECT_EQ(state.bodySent, c.bufferSize > 1) << c.contentLength;
  }
  SetUp();
  state = RequestState{};
  unsetenv("CONTENT_LENGTH");
  ASSERT_FALSE(run("a=1"));
  EXPECT_FALSE(state.bodySent);
}

// A number stops at the first character that is no digit, so "- 5" has a sign and no digits and
// gives 0. 2147483648 is one above INT_MAX and is held at INT_MAX; a long negative number
// saturates first and then counts as 0.
TEST_F(CgiIntakeTest, ContentLengthValueReadsAsAtoiButSaturates) {
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"0012", 12},
      {" \t\n7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"+5", 5},
      {"- 5", 0},
      {"-5", 0},
      {"-0", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999", INT_MAX},
      {"-99999999999999999999999", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contentLengthValue(c.text), c.value) << (c.text ? c.text : "(null)");
  }
}

TEST_F(CgiIntakeTest, HugeContentLengthAsksForTheSaturatedSize) {
  setenv("CONTENT_LENGTH", "99999999999999999999", 1);
  const StepResult failed = run("a=1");
  ASSERT_TRUE(failed);
  // The one is added as size_t, where it cannot overflow, and gives 2147483648. That is above
  // kHeapCeiling, so the request is refused, and the single entry shows that the path step was not
  // reached.
  EXPECT_EQ(gRequested, std::vector<std::size_t>{std::size_t(INT_MAX) + 1});
  EXPECT_EQ(failed->message, kMsgPostArgs);
}

// The shared memory this process holds mapped, in KiB.
long sharedResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 9 characters long, and atol skips the blanks behind it and stops at the unit.
    // Without such a line the result is -1, which the caller tells from a real size.
    if (line.rfind("RssShmem:", 0) == 0) return std::atol(line.c_str() + 9);
  }
  return -1;
}

TEST_F(CgiIntakeTest, AClaimedLengthCostsOnlyTheBytesThatCame) {
  // A large body that the kernel cannot copy (standard input a socket, say)
  // is read into a memory file the size of CONTENT_LENGTH: only what
  // arrives may take memory, not what the client claims.
  services.createMemoryFile = MemoryFile::create;
  services.createMemoryFileFrom = nullptr;
  setenv("REQUEST_METHOD", "POST", 1);
  // This claims 1 GiB while 3 bytes arrive. The recording allocator would refuse such a size, so
  // the step can succeed only through the memory file. The bound below is 64 MiB, counted in KiB:
  // far under the claim, with room for other changes in the process.
  setenv("CONTENT_LENGTH", "1073741824", 1);
  const long before = sharedResidentKiB();
  ASSERT_GE(before, 0);
  ASSERT_FALSE(run("a=1"));
  EXPECT_EQ(state.bodyText, "a=1");
  ASSERT_TRUE(state.bodyFile);
  EXPECT_LT(sharedResidentKiB() - before, 64 * 1024);
}

// The sv literals carry their length, so NUL bytes inside a stream or an expected body are
// compared too. With a length of 10 the last 5 of 15 bytes stay in the stream, as consumed shows.
TEST_F(CgiIntakeTest, BodyIsReadAsBytes) {
  const struct {
    const char* name;
    const char* contentLength;
    std::string_view stream;
    std::string_view body;
  } cases[] = {
      {"NUL bytes kept", "7", "a\0b\0\0c\nTAIL"sv, "a\0b\0\0c\n"sv},
      {"NUL first", "3", "\0xyz"sv, "\0xy"sv},
      {"short stream", "100", "01234567890123456789"sv, "01234567890123456789"sv},
      {"lines kept", "7", "x=1\ny=2"sv, "x=1\ny=2"sv},
      {"carriage returns kept", "10", "x=1\r\ny=2\r\n"sv, "x=1\r\ny=2\r\n"sv},
      {"rest left unread", "10", "a=1&b=2&c=3&d=4"sv, "a=1&b=2&c="sv},
  };
  for (const auto& c : cases) {
    SetUp();
    state = RequestState{};
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("CONTENT_LENGTH", c.contentLength, 1);
    ASSERT_FALSE(run(c.stream)) << c.name;
    EXPECT_EQ(state.bodyText, c.body) << c.name;
    EXPECT_EQ(state.argText, c.body) << c.name;
    EXPECT_EQ(consumed, long(c.body.size())) << c.name;
    ASSERT_TRUE(state.bodyBuffer) << c.name;
    // The view must point into the buffer the state owns, not at a copy with another lifetime.
    EXPECT_EQ(state.bodyText->data(), state.bodyBuffer.get()) << c.name;
    EXPECT_EQ(state.bodyBuffer[c.body.size()], '\0') << c.name;
  }
}

// An empty path is not the same as an unset one: it stays empty and gets 1024 bytes in place of
// its length plus 1024 of spare, 2048 in all, while an unset one becomes "DummyPath".
TEST_F(CgiIntakeTest, PathBufferHoldsThePathWithSpareRoom) {
  const std::string longPath = "/" + std::string(5000, 'p');
  const struct {
    const char* translated;  // null: not set
    std::string path;
    std::size_t size;
  } cases[] = {
      {nullptr, "DummyPath", 9 + 1024},
      {"", "", 2048},
      {"/web/docs/connectNR.trvk", "/web/docs/connectNR.trvk", 24 + 1024},
      {longPath.c_str(), longPath, longPath.size() + 1024},
  };
  for (const auto& c : cases) {
    SetUp();
    state = RequestState{};
    if (c.translated) setenv("PATH_TRANSLATED", c.translated, 1);
    ASSERT_FALSE(run(""));
    // Read as a C text, so a missing NUL behind the path would show as a longer or different text.
    EXPECT_EQ(std::string(state.appPath.get()), c.path);
    EXPECT_EQ(state.appPathSize, c.size);
    EXPECT_EQ(gRequested.back(), c.size);
  }
}

// The third row lets the body succeed and refuses the path behind it, which shows that the later
// step fails with its own message and dump entry.
TEST_F(CgiIntakeTest, AllocationFailuresEndTheStep) {
  const struct {
    const char* name;
    const char* contentLength;  // null: not set
    Allocation failing;
    std::string_view message;
    std::string dump;
  } cases[] = {
      {"body buffer", "3", Allocation::kRequestBody, kMsgPostArgs,
       "Error: malloc error for input buffer\n"},
      {"path buffer", nullptr, Allocation::kTranslatedPath, kMsgPathTranslated,
       "error: Malloc Error\n\n"},
      {"path buffer behind a body", "3", Allocation::kTranslatedPath, kMsgPathTranslated,
       "error: Malloc Error\n\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    state = RequestState{};
    setenv("REQUEST_METHOD", "POST", 1);
    if (c.contentLength) setenv("CONTENT_LENGTH", c.contentLength, 1);
    gFailing = c.failing;
    const StepResult failed = run("a=1");
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->message, c.message) << c.name;
    EXPECT_EQ(failed->status.code, 500) << c.name;
    EXPECT_EQ(readFile(dumpPath), c.dump) << c.name;
    EXPECT_FALSE(state.appPath) << c.name;
    // The argument text is chosen after both buffers are there, so a failure in either leaves it
    // unset.
    EXPECT_FALSE(state.argText) << c.name;
  }
  // What was read before the failure stays.
  EXPECT_EQ(state.bodyText, "a=1");
}

}  // namespace
}  // namespace trvk
