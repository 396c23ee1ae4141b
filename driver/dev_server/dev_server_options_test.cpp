/*
 * Feeds word lists to the command-line parser and checks the resulting options, the refusals and
 * their reasons. Most tests go through the parse helper, which builds an argv as main would get
 * it; the last one calls the address functions directly.
 */
#include "driver/dev_server/dev_server_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trvk {
namespace {

// words is taken by value because argv points into its strings, which must be writable and outlive
// the call. The count includes the program name put in front but not the closing null pointer.
bool parse(std::vector<std::string> words, DevServerOptions* options, std::string* why) {
  words.insert(words.begin(), "trvk-serve");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parseDevServerOptions(int(words.size()), argv.data(), options, why);
}

TEST(DevServerOptionsTest, ReadsThePortTheHostAndTheFolder) {
  struct Case {
    std::vector<std::string> words;
    std::string host;
    unsigned port;
    std::string folder;
  } cases[] = {
      {{}, "127.0.0.1", 8000, "."},
      {{"site"}, "127.0.0.1", 8000, "site"},
      {{"--port", "9090", "site"}, "127.0.0.1", 9090, "site"},
      {{"--port=0", "--host=::1"}, "::1", 0, "."},
      {{"--host", "localhost", "--", "-odd"}, "localhost", 8000, "-odd"},
      {{"--host", "127.8.9.10"}, "127.8.9.10", 8000, "."},
      {{"--host", "[::ffff:127.0.0.1]"}, "[::ffff:127.0.0.1]", 8000, "."},
      {{"--host", "0.0.0.0", "--allow-remote"}, "0.0.0.0", 8000, "."},
  };
  for (const Case& c : cases) {
    // Fresh options for each case let the defaults show wherever a row gives no word for them.
    DevServerOptions options;
    std::string why;
    ASSERT_TRUE(parse(c.words, &options, &why)) << c.words.size() << ": " << why;
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.folder, c.folder);
  }
}

// These addresses all parse, so the refusal must come from the loopback check; matching the text
// of why tells it from a syntax error.
TEST(DevServerOptionsTest, RefusesAnAddressOtherHostsReachUnlessAllowed) {
  for (const char* host : {"0.0.0.0", "::", "192.168.1.10", "10.0.0.1", "[::]", "fe80::1",
                           "::ffff:10.0.0.1"}) {
    DevServerOptions options;
    std::string why;
    EXPECT_FALSE(parse({"--host", host}, &options, &why)) << host;
    EXPECT_NE(why.find("not a loopback address"), std::string::npos) << host << ": " << why;
    EXPECT_NE(why.find("--allow-remote"), std::string::npos) << host;
  }
}

TEST(DevServerOptionsTest, RefusesWhatIsNoUsage) {
  // The last row is a single empty word, which is taken as the folder and then refused for its
  // empty name.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--port"}, {"--port", "65536"}, {"--port", "80x"}, {"--port=-1"}, {"--host"},
           {"--host", "example.com"}, {"--host", "127.0.0.1.5"}, {"--host", "[127.0.0.1]"},
           {"--verbose"}, {"a", "b"}, {""}}) {
    DevServerOptions options;
    std::string why;
    EXPECT_FALSE(parse(words, &options, &why)) << words[0];
    EXPECT_FALSE(why.empty());
  }
}

TEST(DevServerOptionsTest, TellsLoopbackAddresses) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.254", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},      {"::2", false},
      {"::ffff:126.0.0.1", false}, {"::127.0.0.1", false},
  };
  for (const Case& c : cases) {
    ListenAddress address;
    ASSERT_TRUE(parseListenAddress(c.host, &address)) << c.host;
    EXPECT_EQ(isLoopback(address), c.loopback) << c.host;
  }
}

}  // namespace
}  // namespace trvk
