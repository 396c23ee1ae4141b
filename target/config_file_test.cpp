#include "target/config_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "target/config_file_memory.h"
#include "target/target_resolution.h"
#include "target/test_request.h"

namespace trvk {
namespace {

namespace fs = std::filesystem;
using testing::FailingHeap;
using testing::fillRequest;
using testing::heapServices;

// Counts the entries Linux shows for this process. The listing's own descriptor is among them, so
// a count means something only beside another one taken the same way.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/trvk-config-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, std::string_view content) {
    const std::string path = dir + "/" + name;
    // Binary mode and the explicit size keep NUL and CR LF bytes as given. The unnamed stream is
    // closed at the end of the statement, so the content is in the file before a reader gets its
    // path.
    std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    return path;
  }

  // checkForConfigFile on content, and the three texts when it is one.
  struct Read {
    int result;
    std::string args, query, body;
  };
  Read read(std::string_view content) {
    const std::string path = write("file.cfg", content);
    ConfigTexts texts;
    Read r{checkForConfigFile(path.c_str(), heapServices(), &texts), "", "", ""};
    // After a 0 some of the texts may still be null, and a string must not be made from a null
    // pointer.
    if (r.result == 1) {
      r.args = texts.configArgs.get();
      r.query = texts.configQuery.get();
      r.body = texts.configBody.get();
    }
    return r;
  }

  std::string dir;
};

// Four bytes are compared and nothing behind them, so "trvkX" counts. "trv\nk" fails because the
// line ends before the "k", and "tr\0vk" because its third byte is NUL instead of "v". The mark
// alone is enough: lines that are not there read as empty texts.
TEST_F(ConfigFileTest, OnlyALowerCaseMarkAtTheVeryStartMakesAConfigFile) {
  const struct {
    std::string_view content;
    int result;
  } cases[] = {
      {"trvk\nappName=A\n", 1},
      {"trvk", 1},
      {"trvk comment\n", 1},
      {"trvkX", 1},
      {"TRVK\nappName=A\n", 0},
      {"Trvk\n", 0},
      {" trvk\n", 0},
      {"trv", 0},
      {"trv\nk", 0},
      {std::string_view("tr\0vk\n", 6), 0},
      {"", 0},
      {"\x7f" "ELF\x02\x01", 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = openDescriptors();
    EXPECT_EQ(read(c.content).result, c.result) << '"' << c.content << '"';
    EXPECT_EQ(openDescriptors(), before) << '"' << c.content << '"';
  }
}

// The paths fail at different steps: a folder opens but gives no line, a missing or empty path
// already fails at stat, and a null path returns before that. The folder is the case where a
// descriptor has to be given back.
TEST_F(ConfigFileTest, PathsThatCannotBeReadAreNoConfigFiles) {
  fs::create_directory(dir + "/Bundle.app");
  const std::string paths[] = {dir + "/Bundle.app", dir, dir + "/missing", ""};
  for (const std::string& path : paths) {
    const std::size_t before = openDescriptors();
    ConfigTexts texts;
    EXPECT_EQ(checkForConfigFile(path.c_str(), heapServices(), &texts), 0) << path;
    EXPECT_EQ(openDescriptors(), before) << path;
  }
  ConfigTexts texts;
  EXPECT_EQ(checkForConfigFile(nullptr, heapServices(), &texts), 0);
}

// A named pipe would block the reader until some writer came; a socket or a
// device has no text. None of them is opened for reading, and each is told
// apart from a missing item.
TEST_F(ConfigFileTest, PipesSocketsAndDevicesAreNeverReadAndAreReportedAsSpecial) {
  ASSERT_EQ(mkfifo((dir + "/pipe.trvk").c_str(), 0600), 0);
  // stat follows links, so a link is judged by the item it leads to.
  ASSERT_EQ(symlink((dir + "/pipe.trvk").c_str(), (dir + "/link to pipe").c_str()), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is left out of the copy, so the path stays
  // NUL-terminated even if it had to be cut.
  std::strncpy(address.sun_path, (dir + "/socket.acgi").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  write("config.trvk", "trvk\nappName=Tool.acgi\n");
  fs::create_directory(dir + "/Bundle.app");

  const struct {
    std::string path;
    int result;
    bool special;
  } cases[] = {
      {dir + "/pipe.trvk", 0, true},   {dir + "/link to pipe", 0, true},
      {dir + "/socket.acgi", 0, true}, {"/dev/null", 0, true},
      {dir + "/config.trvk", 1, false}, {dir + "/Bundle.app", 0, false},
      {dir + "/missing", 0, false},    {"", 0, false},
  };
  for (const auto& c : cases) {
    const std::size_t before = openDescriptors();
    // Starts as the opposite of what is expected, so a case passes only if the check really writes
    // the flag, also when it writes false.
    bool special = !c.special;
    // On a thread of its own, a blocked open is reported after ten seconds instead of hanging the
    // test run. The thread still has to be brought to an end: both get() and the destructor of a
    // future from std::async wait for it.
    std::future<int> checked = std::async(std::launch::async, [&] {
      ConfigTexts texts;
      return checkForConfigFile(c.path.c_str(), heapServices(), &texts, &special);
    });
    if (checked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": the check blocks";
      // A writer that comes and goes lets a blocked reader see the end.
      close(open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(checked.get(), c.result) << c.path;
    EXPECT_EQ(special, c.special) << c.path;
    EXPECT_EQ(openDescriptors(), before) << c.path;
  }
  close(listener);
}

// What the look and the open see, through Services: an item that a look
// cannot reach, one that opens no more, and a file swapped for a named pipe
// between the look and the open, which fstat catches before any read.
TEST_F(ConfigFileTest, TheLookAndTheOpenGoThroughServicesAndASwapAfterTheLookIsCaught) {
  const std::string file = write("config.trvk", "trvk\nappName=Tool.acgi\n");
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
  static std::string pipePath;
  pipePath = dir + "/pipe";
  const struct {
    const char* name;
    decltype(Services::statItem) look;
    decltype(Services::openForReading) open;
    int result;
    bool special;
  } cases[] = {
      {"the system's", statItem, openForReading, 1, false},
      {"a look that fails",
       [](const char*, struct stat*) {
         errno = EACCES;
         return -1;
       },
       openForReading, 0, false},
      {"an open that fails", statItem,
       [](const char*) {
         errno = EACCES;
         return -1;
       },
       0, false},
      {"a pipe in the file's place after the look", statItem,
       [](const char*) { return openForReading(pipePath.c_str()); }, 0, true},
  };
  for (const auto& c : cases) {
    Services services = heapServices();
    services.statItem = c.look;
    services.openForReading = c.open;
    const std::size_t before = openDescriptors();
    ConfigTexts texts;
    bool special = !c.special;
    EXPECT_EQ(checkForConfigFile(file.c_str(), services, &texts, &special), c.result) << c.name;
    EXPECT_EQ(special, c.special) << c.name;
    EXPECT_EQ(openDescriptors(), before) << c.name;
  }
}

TEST_F(ConfigFileTest, LinesAreCutAt1023CharactersAndLoseOnlyTheirLineFeed) {
  const std::string full(kConfigLineLength, 'a');
  // Of these 1500 characters the first 1023 become the arguments and the other 477 the query,
  // which pushes the "q" line into the body.
  const std::string longLine(1500, 'b');
  // 1100 characters: the first read takes 1023 of them, and the 77 left over are read as the
  // argument line. The appName line behind them thus ends up as the query.
  const std::string longMark = "trvk" + std::string(1096, 'c');
  const struct {
    std::string content;
    std::string args, query, body;
  } cases[] = {
      {"trvk", "", "", ""},
      {"trvk\n", "", "", ""},
      {"trvk\nappName=A", "appName=A", "", ""},
      {"trvk note\nappName=A\nq=1\none\ntwo\n", "appName=A", "q=1", "one\ntwo\n"},
      {"trvk\r\nappName=A\r\nq=1\r\nb\r\n", "appName=A\r", "q=1\r", "b\r\n"},
      {"trvk\nx\r\r\n\n\n", "x\r\r", "", "\n"},
      // A line of exactly the limit leaves its line feed as an empty next line.
      {"trvk\n" + full + "\nq\n", full, "", "q\n"},
      {"trvk\n" + longLine + "\nq\n", longLine.substr(0, 1023), longLine.substr(1023), "q\n"},
      {longMark + "\nappName=A\n", std::string(1100 - 1023, 'c'), "appName=A", ""},
      // A NUL ends a line's text; in the body it ends what stays of its read.
      {std::string("trvk\nab\0cd\nq\n", 13), "ab", "q", ""},
      {std::string("trvk\n\n\nab\0cd\nef", 15), "", "", "abef"},
  };
  for (const auto& c : cases) {
    const Read r = read(c.content);
    ASSERT_EQ(r.result, 1) << c.content.substr(0, 40);
    EXPECT_EQ(r.args, c.args) << c.content.substr(0, 40);
    EXPECT_EQ(r.query, c.query) << c.content.substr(0, 40);
    EXPECT_EQ(r.body, c.body) << c.content.substr(0, 40);
  }
}

TEST_F(ConfigFileTest, BodyIsCutAt32768Characters) {
  std::string lines;
  // 400 lines of 100 bytes make 40000, more than the limit. 32768 is 327 whole lines and 68
  // characters, so the cut falls inside a line, and the changing letters would show a lost or
  // repeated one.
  for (int i = 0; i < 400; ++i) lines += std::string(99, char('a' + i % 26)) + "\n";
  const Read longBody = read("trvk\n\n\n" + lines);
  ASSERT_EQ(longBody.result, 1);
  EXPECT_EQ(longBody.body, lines.substr(0, kConfigBodyLength));

  // A body of exactly the limit, without a line feed, loses nothing.
  const std::string exact(kConfigBodyLength, 'z');
  EXPECT_EQ(read("trvk\n\n\n" + exact).body, exact);
}

// resolveTarget on a config file, with a GET request that has a query.
struct Resolved {
  std::string appPath;
  bool newInstance, reuseRunning, pathRefused;
};

class ConfigResolveTest : public ConfigFileTest {
 protected:
  // Fills the state and resolves it but does not reset it. By default the request is a GET with a
  // query and no body.
  Resolved resolve(const std::string& path, std::string_view method = "GET",
                   std::optional<std::string_view> query = "page=2",
                   std::optional<std::string_view> body = std::nullopt) {
    fillRequest(state, path, method, query, body);
    resolveTarget(state, heapServices());
    return {std::string(state.appPathText()), state.newInstance, state.reuseRunning,
            state.pathRefused};
  }
  // A member, so that a test can look at the merged texts after resolve() returns: they are views
  // into buffers this state owns.
  RequestState state;
};

TEST_F(ConfigResolveTest, NamesTheApplicationBesideItAndPutsItsTextsFirst) {
  const std::string path =
      write("report.cfg", "trvk site\nappName=Report.acgi&noReopen\nmode=summary\none\ntwo\n");
  const Resolved r = resolve(path);
  EXPECT_EQ(r.appPath, dir + "/Report.acgi");
  EXPECT_FALSE(r.newInstance);
  EXPECT_TRUE(r.reuseRunning);
  EXPECT_EQ(state.queryText, "mode=summary&page=2");
  // The file's body ends in a line feed of its own and the separator adds a second, hence the
  // empty line. "no stdin buffer" is the body text of a request filled without a body.
  EXPECT_EQ(state.bodyText, "one\ntwo\n\nno stdin buffer");
  // argText is still the request's own query.
  EXPECT_EQ(state.argText, "page=2");
}

// appName replaces what stands behind the last '/' of the config file's path and may bring folders
// of its own. The longest case is the 8 characters of "appName=" and 1015 of name, exactly the
// 1023 one line can hold. newInstance follows the resolved name, not the config file's: here it is
// false only for the name ending in ".acgi".
TEST_F(ConfigResolveTest, AppNameIsRelativeToTheFilesFolder) {
  const struct {
    const char* name;
    std::string content;
    std::string appPath;
    bool newInstance;
  } cases[] = {
      {"report.cfg", "trvk\nappName=tools/Report.app\n", dir + "/tools/Report.app", true},
      // A config file wins over the suffix, which then stays.
      {"run.trvk", "trvk\nappName=Tool.acgi\n", dir + "/Tool.acgi", false},
      {"other.trvk", "trvk\nx=1&appName=Next.trvk\n", dir + "/Next.trvk", true},
      {"crlf.cfg", "trvk\r\nappName=Report.app\r\n", dir + "/Report.app\r", true},
      {"empty.cfg", "trvk\nappName=\n", dir + "/", true},
      {"long.cfg", "trvk\nappName=" + std::string(1015, 'n') + "\n",
       dir + "/" + std::string(1015, 'n'), true},
  };
  for (const auto& c : cases) {
    state = RequestState();
    const Resolved r = resolve(write(c.name, c.content));
    EXPECT_EQ(r.appPath, c.appPath) << c.name;
    EXPECT_EQ(r.newInstance, c.newInstance) << c.name;
  }
}

// The ".trvk" suffix stays on a pipe, so that the launch failure names the
// item the request named. The test holds the pipe open with a line in it, so
// that a reader cannot block; the line is still there afterwards.
TEST_F(ConfigResolveTest, APipeIsNotReadKeepsItsNameAndIsMarkedSpecial) {
  constexpr std::string_view kLine = "no mark\n";
  for (const char* name : {"fifo.trvk", "x.acgi"}) {
    const std::string path = dir + "/" + name;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int pipe = open(path.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipe, 0);
    ASSERT_EQ(::write(pipe, kLine.data(), kLine.size()), ssize_t(kLine.size()));
    state = RequestState();
    const Resolved r = resolve(path);
    EXPECT_EQ(r.appPath, path);
    EXPECT_TRUE(state.specialItem) << name;
    char left[16] = {};
    EXPECT_EQ(::read(pipe, left, sizeof left), ssize_t(kLine.size())) << name;
    close(pipe);
  }
  state = RequestState();
  // The counterpart: a regular file without the mark is read, found to be no config file, and goes
  // on to the suffix step, which takes ".trvk" off.
  EXPECT_EQ(resolve(write("plain.trvk", "no mark\n")).appPath, dir + "/plain");
  EXPECT_FALSE(state.specialItem);
}

TEST_F(ConfigResolveTest, ParentSegmentsInTheSitesOwnFileAreKept) {
  const Resolved r = resolve(write("up.cfg", "trvk\nappName=../shared/Tool.acgi\n"));
  // The name is copied behind the folder as it stands; its ".." is neither resolved nor refused.
  EXPECT_EQ(r.appPath, dir + "/../shared/Tool.acgi");
  EXPECT_FALSE(r.pathRefused);
}

TEST_F(ConfigResolveTest, WithoutAppNameThePathNamesNoApplication) {
  const Resolved inFolder = resolve(write("bare.cfg", "trvk\nnoReopen\nq=1\n"));
  EXPECT_EQ(inFolder.appPath, dir + "/");
  EXPECT_TRUE(inFolder.reuseRunning);
  // The query line is merged even though the file names no application.
  EXPECT_EQ(state.queryText, "q=1&page=2");

  // A file named without a folder is in the current one: nothing is left.
  write("DummyPath", "trvk\nx=1\n");
  // The current folder belongs to the whole process, so it is put back before TearDown removes the
  // one the test moved into.
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  state = RequestState();
  const Resolved relative = resolve("DummyPath");
  fs::current_path(previous);
  EXPECT_EQ(relative.appPath, "");
  EXPECT_EQ(state.queryText, "page=2");
}

// With no '/' in the path there is no place to write the name behind, so the path stays as
// requested. Without an appName the same path would be emptied, as the test before this one shows.
TEST_F(ConfigResolveTest, AppNameWithoutFolderLeavesThePath) {
  write("DummyPath", "trvk\nappName=Tool.acgi\n");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  const Resolved r = resolve("DummyPath");
  fs::current_path(previous);
  EXPECT_EQ(r.appPath, "DummyPath");
}

// The argument counts in any letter case and with any value, even "=0", but its name must match
// whole: "noReopenX" and "noReopen" with a carriage return are other names.
TEST_F(ConfigResolveTest, NoReopenInTheArgumentLineOrInTheRequestsOwnText) {
  const struct {
    const char* argLine;
    const char* method;
    const char* requestText;  // the query for GET, else the body
    bool reuseRunning;
  } cases[] = {
      {"appName=Tool.acgi&noReopen", "GET", "x=1", true},
      {"appName=Tool.acgi&noReopen=0", "GET", "x=1", true},
      {"NOREOPEN&appName=Tool.acgi", "GET", "x=1", true},
      {"appName=Tool.acgi&noReopenX", "GET", "x=1", false},
      // The carriage return of a CR LF file belongs to the last argument.
      {"appName=Tool.acgi&noReopen\r", "GET", "x=1", false},
      {"appName=Tool.acgi", "GET", "noReopen", true},
      {"appName=Tool.acgi", "POST", "x=1&noReopen", true},
      {"appName=Tool.acgi", "POST", "x=1", false},
  };
  for (const auto& c : cases) {
    state = RequestState();
    // Each file also has noReopen as its query line and its body. The cases that expect false thus
    // show that neither of these is searched, only the argument line and the request's own text.
    const std::string path =
        write("mode.cfg", std::string("trvk\n") + c.argLine + "\nnoReopen\nnoReopen\n");
    // argText is the query of a GET and the body of a POST, so the case's text goes where the
    // method makes it count.
    const bool get = std::string_view(c.method) == "GET";
    const Resolved r =
        resolve(path, c.method, get ? std::optional<std::string_view>(c.requestText) : std::nullopt,
                get ? std::nullopt : std::optional<std::string_view>(c.requestText));
    EXPECT_EQ(r.reuseRunning, c.reuseRunning) << c.argLine << " / " << c.requestText;
  }
}

TEST_F(ConfigResolveTest, MergesTheQueryAndTheBodyWholly) {
  using Text = std::optional<std::string_view>;
  // 5 bytes with two NULs inside. Behind the 10 bytes of "two\nlines\n" and the separator they
  // make the 16 expected below, so a merge that stopped at a NUL would come out short.
  const std::string_view binary("a\0b\0c", 5);
  const struct {
    const char* configQuery;
    const char* configBody;
    Text query, body;
    std::string_view mergedQuery, mergedBody;
  } cases[] = {
      {"a=1", "x", "b=2", "y", "a=1&b=2", "x\ny"},
      {"a=1", "x", {}, {}, "a=1&", "x\nno stdin buffer"},
      {"", "", {}, {}, "", "no stdin buffer"},
      {"", "", "b=2", "y", "b=2", "y"},
      {"a=1", "x", "b=2", "", "a=1&b=2", "x\n"},
      {"", "two\nlines\n", "", binary, "", std::string_view("two\nlines\n\na\0b\0c", 16)},
  };
  for (const auto& c : cases) {
    state = RequestState();
    const std::string path =
        write("merge.cfg", std::string("trvk\nappName=T\n") + c.configQuery + "\n" + c.configBody);
    fillRequest(state, path, "POST", c.query, c.body);
    // Taken before resolving, which puts the merged text in bodyText. Its address is compared with
    // argText's afterwards, to show that argText still points at the request's own bytes and not
    // at a copy.
    const std::optional<std::string_view> requestBody = state.bodyText;
    resolveTarget(state, heapServices());
    ASSERT_TRUE(state.queryText.has_value()) << c.configQuery;
    ASSERT_TRUE(state.bodyText.has_value()) << c.configBody;
    EXPECT_EQ(*state.queryText, c.mergedQuery) << c.configQuery;
    EXPECT_EQ(*state.bodyText, c.mergedBody) << c.configBody;
    // The merged body has its own owner; the request's body stays readable
    // through argText.
    EXPECT_EQ(state.bodyBuffer.get(), state.bodyText->data());
    EXPECT_EQ(state.argText->data(), requestBody->data());
    if (c.body) {
      EXPECT_EQ(*state.argText, *c.body);
    }
  }
}

TEST(PrependConfigTextTest, SeparatorOnlyBehindAPrefixAndTheTextWhole) {
  using Text = std::optional<std::string_view>;
  const struct {
    std::string_view prefix;
    char separator;
    Text text;
    std::string_view result;
  } cases[] = {
      {"a=1", '&', "b=2", "a=1&b=2"},
      {"a=1", '&', {}, "a=1&"},
      {"", '&', "b=2", "b=2"},
      {"", '&', {}, ""},
      {"", '&', "", ""},
      {"x", '\n', std::string_view("\0y\0", 3), std::string_view("x\n\0y\0", 5)},
  };
  for (const auto& c : cases) {
    std::unique_ptr<char[]> owner;
    const auto merged = prependConfigText(c.prefix, c.separator, c.text, heapServices(), &owner);
    ASSERT_TRUE(merged.has_value()) << c.prefix;
    EXPECT_EQ(*merged, c.result) << c.prefix;
    EXPECT_EQ(merged->data(), owner.get());
    EXPECT_EQ(owner[merged->size()], '\0');
  }
  FailingHeap heap(Allocation::kConfigText);
  std::unique_ptr<char[]> owner;
  EXPECT_FALSE(prependConfigText("a", '&', "b", heap.get(), &owner).has_value());
  EXPECT_EQ(owner, nullptr);
}

TEST_F(ConfigResolveTest, FailedAllocationsAsTheyFall) {
  // Line 2 and line 3 of the file, its body, then the merged query and the
  // merged body. A failure of the first three makes the file no config
  // file, and the chain goes on with the suffix; the last two leave their
  // text absent.
  using Text = std::optional<std::string_view>;
  const struct {
    const char* name;
    Allocation failing;
    int occurrence;
    std::string appPath;
    Text queryText, bodyText;
  } cases[] = {
      {"line 2", Allocation::kConfigLine, 1, dir + "/run", "b=2", "y"},
      {"line 3", Allocation::kConfigLine, 2, dir + "/run", "b=2", "y"},
      {"body", Allocation::kConfigBody, 1, dir + "/run", "b=2", "y"},
      {"merged query", Allocation::kConfigText, 1, dir + "/Tool", {}, "x\ny"},
      {"merged body", Allocation::kConfigText, 2, dir + "/Tool", "a=1&b=2", {}},
  };
  const std::string path = write("run.trvk", "trvk\nappName=Tool\na=1\nx");
  for (const auto& c : cases) {
    state = RequestState();
    fillRequest(state, path, "POST", "b=2", "y");
    const std::size_t before = openDescriptors();
    FailingHeap heap(c.failing, c.occurrence);
    resolveTarget(state, heap.get());
    EXPECT_EQ(openDescriptors(), before) << c.name;
    EXPECT_EQ(state.appPathText(), c.appPath) << c.name;
    EXPECT_EQ(state.queryText, c.queryText) << c.name;
    EXPECT_EQ(state.bodyText, c.bodyText) << c.name;
    EXPECT_EQ(state.argText, "y") << c.name;
  }
}

// A file's stat says it is the one read: every field of its identity
// counts, to the nanosecond; a change less than kSettledSeconds before the
// read leaves it unremembered.
TEST(ConfigFileMemoryTest, AFileIsTheOneReadOnlyWhileItsWholeIdentityHolds) {
  struct stat base {};
  base.st_dev = 1;
  base.st_ino = 2;
  base.st_size = 100;
  base.st_mode = S_IFREG | 0755;
  base.st_mtim = {1000, 500};
  base.st_ctim = {1000, 500};
  const struct {
    const char* name;
    void (*change)(struct stat&);
    bool same;
  } cases[] = {
      {"unchanged", [](struct stat&) {}, true},
      {"another inode (renamed over)", [](struct stat& s) { s.st_ino = 3; }, false},
      {"another device", [](struct stat& s) { s.st_dev = 9; }, false},
      {"another size", [](struct stat& s) { s.st_size = 101; }, false},
      {"mtime a nanosecond on", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }, false},
      {"ctime a nanosecond on", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }, false},
      {"mtime set back, ctime on", [](struct stat& s) { s.st_ctim.tv_sec += 5; }, false},
      {"now a folder", [](struct stat& s) { s.st_mode = S_IFDIR | 0755; }, false},
      {"only the permissions", [](struct stat& s) { s.st_mode = S_IFREG | 0700; }, true},
  };
  for (const auto& c : cases) {
    struct stat now = base;
    c.change(now);
    EXPECT_EQ(sameIdentity(identityOf(base), identityOf(now)), c.same) << c.name;
  }
  const struct {
    timespec at;
    bool settled;
  } times[] = {{{1000, 500}, false}, {{1001, 499}, false}, {{1001, 500}, true},
               {{1002, 0}, true},    {{999, 0}, false}};
  for (const auto& t : times) {
    EXPECT_EQ(settledAt(base, t.at), t.settled) << t.at.tv_sec << "." << t.at.tv_nsec;
  }
}

// Through the memory, a file found to be none is not read again while it
// stays the same, and is read again once anything of it changes, however
// little (the same size, the same inode).
TEST_F(ConfigFileTest, ARememberedFileIsReadAgainOnceItChanges) {
  ConfigFileMemory memory;
  Services services = heapServices();
  services.configFileMemory = &memory;
  const std::string plain = "xrvk\nappName=Echo.acgi\n\n";
  const std::string config = "trvk\nappName=Echo.acgi\n\n";
  const std::string path = write("App.acgi", plain);
  const auto check = [&] {
    ConfigTexts texts;
    return checkForConfigFile(path.c_str(), services, &texts);
  };
  struct stat item {};
  ASSERT_EQ(stat(path.c_str(), &item), 0);
  // Read in the same second as its last change: not remembered, since a
  // rewrite within the file system's tick would look the same.
  memory.rememberPlain(path, item, item, item.st_ctim);
  EXPECT_FALSE(memory.knownPlain(path, item));
  // Read two seconds after it: remembered, and answered without a read.
  memory.rememberPlain(path, item, item, {item.st_ctim.tv_sec + 2, 0});
  EXPECT_TRUE(memory.knownPlain(path, item));
  EXPECT_EQ(check(), 0);
  // Rewritten in place, the same size, its modification time put back as
  // it was: the change time the system keeps shows it.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(config.data(), std::streamsize(config.size()));
  }
  const timespec times[2] = {item.st_atim, item.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat now {};
  ASSERT_EQ(stat(path.c_str(), &now), 0);
  ASSERT_EQ(now.st_size, item.st_size);
  ASSERT_EQ(now.st_ino, item.st_ino);
  EXPECT_FALSE(memory.knownPlain(path, now));
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(check(), 1);
}

}  // namespace
}  // namespace trvk
