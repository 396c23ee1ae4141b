/*
 * Checks the listening sockets against the real kernel: they are bound, connected to and accepted
 * from, and what they leave in the file system is looked at with lstat. The fixture gives each of
 * its tests a fresh folder and unlinks the names handed out by path() before it removes the
 * folder. The TCP test takes one socket through listenTcp, peersFor and peerAllowed in that order.
 * The last two tests open no socket and run tables of texts through parsePeers and systemdSocket.
 */
#include "driver/fastcgi_listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace trvk {
namespace {

// A private folder of the test's own, removed with what it holds.
class FastCgiListenTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "fcgi_listen_XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and pattern holds the
    // folder's real name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the files go first; unlinking a name that was never
    // created just fails.
    for (const std::string& path : made_) unlink(path.c_str());
    rmdir(folder_.c_str());
  }
  std::string path(const std::string& name) {
    // The name is noted before anything exists there, so a test that stops halfway is cleaned up
    // too.
    made_.push_back(folder_ + "/" + name);
    return made_.back();
  }

  std::string folder_;
  std::vector<std::string> made_;
};

// The loopback TCP port fd listens on.
int portOf(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// A connection to 127.0.0.1:port from the address from.
int connectFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(std::uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(FastCgiListenTest, AUnixSocketIsForItsOwnerAndGroupWhateverTheUmask) {
  const std::string socketPath = path("s");
  // With a umask of 0 nothing but listenUnix can narrow the mode. The umask belongs to the whole
  // process, so it is put back before an assertion can leave the test.
  const mode_t before = umask(0);
  const int fd = listenUnix(socketPath);
  umask(before);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(isListeningSocket(fd));
  struct stat made {};
  ASSERT_EQ(lstat(socketPath.c_str(), &made), 0);
  EXPECT_TRUE(S_ISSOCK(made.st_mode));
  EXPECT_EQ(made.st_mode & 0777, 0660u);
  const std::optional<std::vector<PeerAddress>> peers = peersFor(fd, nullptr);
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());
  close(fd);
}

TEST_F(FastCgiListenTest, AnEarlierSocketIsReplacedAndAnythingElseRefused) {
  const std::string socketPath = path("s");
  const int first = listenUnix(socketPath);
  ASSERT_GE(first, 0);
  // Closing a Unix-domain socket leaves its name in the file system, so the next call meets a
  // leftover socket.
  close(first);
  const int second = listenUnix(socketPath);
  EXPECT_GE(second, 0);
  close(second);

  const std::string filePath = path("f");
  const int file = open(filePath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  close(file);
  EXPECT_EQ(listenUnix(filePath), -1);
  struct stat kept {};
  ASSERT_EQ(lstat(filePath.c_str(), &kept), 0);
  EXPECT_TRUE(S_ISREG(kept.st_mode));
  EXPECT_EQ(listenUnix(""), -1);
  // A name of 200 characters cannot fit in sun_path, which holds 108 bytes on Linux.
  EXPECT_EQ(listenUnix(folder_ + "/" + std::string(200, 'x')), -1);
}

TEST_F(FastCgiListenTest, TcpOnlyOnLoopbackAndOnlyForTheListedPeers) {
  // Each text fails for its own reason: not loopback, a host name, no port, a port that is no
  // number, a port one past 65535, and IPv6.
  for (const char* refused : {"0.0.0.0:0", "localhost:9000", "127.0.0.1", "127.0.0.1:x",
                              "127.0.0.1:65536", "[::1]:9000"}) {
    EXPECT_EQ(listenTcp(refused), -1) << refused;
  }
  // Port 0 lets the kernel choose a free port, which portOf reads back.
  const int fd = listenTcp("127.0.0.1:0");
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(peersFor(fd, nullptr)) << "no list";
  EXPECT_FALSE(peersFor(fd, " , ")) << "an empty list";
  EXPECT_FALSE(peersFor(fd, "127.0.0.1,web")) << "no address";
  const std::optional<std::vector<PeerAddress>> peers = peersFor(fd, " 127.0.0.2 ,::1");
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 2u);

  // Both connections complete in the listen queue before accept4 is called, so one thread can play
  // both sides.
  const int listed = connectFrom("127.0.0.2", portOf(fd));
  const int other = connectFrom("127.0.0.3", portOf(fd));
  ASSERT_GE(listed, 0);
  ASSERT_GE(other, 0);
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    const int accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // The expected answer comes from the address getpeername gives, so the order of accepting does
    // not matter; from only labels a failure.
    EXPECT_EQ(peerAllowed(accepted, *peers), std::string(text) == "127.0.0.2") << from;
    EXPECT_TRUE(peerAllowed(accepted, {})) << "an empty list takes every peer";
    close(accepted);
  }
  close(listed);
  close(other);
  close(fd);
}

TEST(FastCgiPeersTest, ParsesAddressesSeparatedByCommas) {
  const struct {
    const char* text;
    std::size_t count;  // or, for a refusal, the item named
    const char* refused;
  } cases[] = {
      {"", 0, nullptr},
      {"127.0.0.1", 1, nullptr},
      {" 127.0.0.1 ,\t::1, ", 2, nullptr},
      {",,", 0, nullptr},
      {"127.0.0.1,localhost", 0, "localhost"},
      {"127.0.0.256", 0, "127.0.0.256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<PeerAddress> peers;
    std::string why;
    const bool read = parsePeers(c.text, &peers, &why);
    EXPECT_EQ(read, c.refused == nullptr);
    if (read) {
      EXPECT_EQ(peers.size(), c.count);
    } else {
      EXPECT_EQ(why, std::string("$FCGI_WEB_SERVER_ADDRS holds ") + c.refused +
                         ", which is no IP address");
    }
  }
}

TEST(FastCgiSystemdSocketTest, OnlyForThisVeryProcess) {
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(getpid() + 1);
  const struct {
    const char* fds;
    const char* pid;
    bool passed;
  } cases[] = {
      {"1", self.c_str(), true},     {"2", self.c_str(), true},
      {"1", other.c_str(), false},   {"0", self.c_str(), false},
      {nullptr, self.c_str(), false}, {"1", nullptr, false},
      {"", self.c_str(), false},     {"1x", self.c_str(), false},
      {"1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fds ? c.fds : "(unset)") + " " + (c.pid ? c.pid : "(unset)"));
    const std::optional<int> fd = systemdSocket(c.fds, c.pid);
    EXPECT_EQ(fd.has_value(), c.passed);
    if (fd) {
      // Passed descriptors start at 3, after the standard streams, so the first is 3 even when
      // LISTEN_FDS is 2.
      EXPECT_EQ(*fd, 3);
    }
  }
}

}  // namespace
}  // namespace trvk
