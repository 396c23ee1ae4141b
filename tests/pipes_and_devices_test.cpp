// Request paths that name a named pipe, a socket or a device. Opening a pipe
// for reading waits for a writer that never comes, so trvk must answer these
// without reading them, and at once.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"

namespace trvk::e2e {
namespace {

// Far more than an answer takes, so that a trvk that blocks fails the test
// instead of hanging it.
constexpr int kAnswerBoundMs = 15000;

// A listening Unix socket at path, closed with the object (the file stays).
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = path.size() < sizeof address.sun_path && fd_ >= 0 &&
             bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             listen(fd_, 1) == 0;
  }
  ~ListeningSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(SpecialItemsTest, PipesSocketsAndDevicesAreAnsweredAtOnceAsNoApplication) {
  Site site;
  site.write("connect.trvk", "");
  ASSERT_EQ(mkfifo((site.docs() + "/fifo.trvk").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((site.docs() + "/x.acgi").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((site.docs() + "/pipe.acgi").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", (site.docs() + "/device.acgi").c_str()), 0);
  ListeningSocket socketItem(site.docs() + "/socket.acgi");
  ASSERT_TRUE(socketItem.bound());

  const struct {
    const char* path;
    const char* query;
    const char* named;  // what the dump log names, in docs/
  } cases[] = {
      // The ".trvk" suffix is not cut: the entries name the pipe itself.
      {"fifo.trvk", "", "fifo.trvk"},
      {"x.acgi", "", "x.acgi"},
      {"x.acgi", "noReopen", "x.acgi"},
      {"socket.acgi", "", "socket.acgi"},
      {"device.acgi", "", "device.acgi"},
      // The endpoint never reads the item it names; the launcher refuses it.
      {"connect.trvk", "appName=pipe.acgi", "pipe.acgi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.query);
    const CgiResult r =
        site.run(c.path, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}}, {}, kAnswerBoundMs);
    EXPECT_EQ(r.exitStatus, 0) << "trvk was still running after " << kAnswerBoundMs << " ms";
    const Response response = parseResponse(r.out);
    EXPECT_EQ(response.header("Status"), "502 Bad Gateway");
    EXPECT_EQ(response.body, "Could not launch the script or application");
    const std::string item = site.docs() + "/" + c.named;
    EXPECT_EQ(r.dump, "Error: Can't open application: " + item +
                          "\nError: launch result -10811, no application: a plain folder, a "
                          "special file, or a file the system cannot execute (no #! line and no "
                          "binary format it knows, or a #! interpreter that does not exist): " +
                          item + "\nError: Can not launch: " + item + "\n");
  }
  EXPECT_TRUE(site.applications().empty());
}

}  // namespace
}  // namespace trvk::e2e
