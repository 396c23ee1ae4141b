// The status application (examples/status) counts the failures of the dump
// folder trvk writes to, behind the CGI program and behind the resident
// responder, whose folder is a setting of its own that no request carries.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cgi_runner.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/json.h"

namespace trvk::e2e {
namespace {

// A folder of the test's own, 0700, removed with what it holds.
class Folder {
 public:
  explicit Folder(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The failure counts of the status page's JSON, by message.
std::map<std::string, double> failureCounts(const std::string& body, bool* readable) {
  Json page;
  std::map<std::string, double> counts;
  if (!parseJson(body, &page)) {
    ADD_FAILURE() << "no JSON: " << body.substr(0, 300);
    return counts;
  }
  *readable = page["dump_folder_readable"].boolean;
  for (const Json& entry : page["failures"].array) {
    counts[entry["message"].string] = entry["entries"].number;
  }
  return counts;
}

const std::map<std::string, double> kLaunchFailure = {{"bad application path", 1},
                                                      {"Can not launch", 1}};

TEST(StatusDumpFolderTest, BehindTheCgiProgramItCountsTheFolderTheWebServerGaveTrvk) {
  Site site;
  site.install(TRVK_STATUS_BINARY, "Status.acgi");
  Folder dumps("trvk-status-dumps");
  // What a failed request leaves, as trvk writes it.
  std::ofstream(dumps.path() + "/dump_1.txt")
      << "Error: bad application path: /web/Missing.acgi\n"
         "Error: Can not launch: /web/Missing.acgi\n";
  const CgiResult r = site.run("Status.acgi", {{"REQUEST_METHOD", "GET"},
                                               {"QUERY_STRING", "format=json"},
                                               {"PATH_INFO", "/Status.acgi"},
                                               {"TRVK_DUMP_DIR", dumps.path()}});
  const Response page = parseResponse(r.out);
  ASSERT_EQ(page.header("Content-Type"), "application/json; charset=utf-8") << r.out;
  bool readable = false;
  EXPECT_EQ(failureCounts(page.body, &readable), kLaunchFailure);
  EXPECT_TRUE(readable);
}

TEST(StatusDumpFolderTest, BehindTheResponderItCountsTheRespondersFolder) {
  Site site;
  site.install(TRVK_STATUS_BINARY, "Status.acgi");
  Folder dumps("trvk-status-dumps");
  Folder sockets("trvk-status-fcgi");
  const std::string socket = sockets.path() + "/s";
  FastCgiServer server(socket, {"TRVK_RUNTIME_DIR=" + site.runtime(),
                                "TRVK_DUMP_DIR=" + dumps.path(),
                                "PATH=/usr/local/bin:/usr/bin:/bin"});
  const auto request = [&](const std::string& path, const std::string& query) {
    // A parameter of that name is the web server's word, not the
    // responder's setting.
    return fastCgiRequest(socket, {{"REQUEST_METHOD", "GET"},
                                   {"QUERY_STRING", query},
                                   {"PATH_TRANSLATED", site.docs() + "/" + path},
                                   {"PATH_INFO", "/" + path},
                                   {"TRVK_DUMP_DIR", "/nowhere"}});
  };
  ASSERT_TRUE(request("Missing.acgi", "").ended);
  const FastCgiAnswer answer = request("Status.acgi", "format=json");
  ASSERT_TRUE(answer.ended);
  const Response page = parseResponse(answer.out);
  ASSERT_EQ(page.header("Content-Type"), "application/json; charset=utf-8") << answer.out;
  bool readable = false;
  EXPECT_EQ(failureCounts(page.body, &readable), kLaunchFailure) << page.body;
  EXPECT_TRUE(readable);
}

}  // namespace
}  // namespace trvk::e2e
