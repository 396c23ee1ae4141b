// The site's settings through the real trvk program, in CGI mode and as a
// resident FastCGI responder: a site confined to its document roots launches
// nothing whose real path lies outside them, a site that serves direct paths
// only refuses the endpoints and config files, and a FastCGI request's
// parameters change neither. And an instance whose file is gone is still
// found by its path.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/dump_log.h"
#include "tests/support/cgi_runner.h"
#include "tests/support/echo_reply.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/files.h"
#include "tests/support/socket_folder.h"

namespace trvk::e2e {
namespace {

constexpr char kCouldNotLaunch[] = "Could not launch the script or application";

// docs/ holds Echo.acgi; outside/ beside it holds Evil.acgi (the echo
// application too), which paths of docs/ lead to: a config file in an
// uploads folder whose appName climbs out, a link to the folder, and a link
// in an application's place, also asked for with a path behind it.
class SiteSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* real = realpath((site.docs() + "/..").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    top = real;
    free(real);
    docs = top + "/docs";
    site.install(TRVK_ECHO_BINARY, "Echo.acgi");
    ASSERT_EQ(mkdir((top + "/outside").c_str(), 0755), 0);
    ASSERT_EQ(std::system(("cp '" TRVK_ECHO_BINARY "' '" + top + "/outside/Evil.acgi'").c_str()),
              0);
    ASSERT_EQ(mkdir((docs + "/uploads").c_str(), 0755), 0);
    site.write("uploads/pic.trvk", "trvk\nappName=../../outside/Evil.acgi\n\n");
    site.write("preset.trvk", "trvk\nappName=Echo.acgi\npreset=1\n");
    ASSERT_EQ(symlink("../outside", (docs + "/link").c_str()), 0);
    ASSERT_EQ(symlink("../outside/Evil.acgi", (docs + "/Alias.acgi").c_str()), 0);
  }
  CgiResult get(const std::string& path, const std::string& query, const CgiEnv& settings) {
    CgiEnv env = settings;
    env["REQUEST_METHOD"] = "GET";
    env["QUERY_STRING"] = query;
    env["PATH_INFO"] = "/" + path;
    return site.run(path, env);
  }
  std::string serverDump(pid_t pid) const {
    return trvk::testing::readFile(dumpFolderPath() + "/dump_" + std::to_string(pid) + ".txt");
  }

  // A request path and what the entries name: the application path and its
  // real path outside.
  struct Escape {
    std::string path, query, appPath;
  };
  std::vector<Escape> escapes() const {
    return {{"uploads/pic.trvk", "", docs + "/uploads/../../outside/Evil.acgi"},
            {"link/Evil.acgi", "", docs + "/link/Evil.acgi"},
            {"Alias.acgi", "", docs + "/Alias.acgi"},
            {"Alias.acgi/x", "", docs + "/Alias.acgi"},
            {"connectNR.trvk", "appName=link/Evil.acgi", docs + "/link/Evil.acgi"}};
  }
  std::string refusal(const std::string& appPath) const {
    return "Error: outside the document roots: " + appPath + " (real path " + top +
           "/outside/Evil.acgi)\nError: Can not launch: " + appPath + "\n";
  }

  Site site;
  std::string top, docs;
};

TEST_F(SiteSettingsTest, AConfinedSiteLaunchesNothingOutsideItsDocumentRoots) {
  const CgiEnv confined{{"TRVK_DOCUMENT_ROOTS", docs}};
  for (const Escape& e : escapes()) {
    const CgiResult r = get(e.path, e.query, confined);
    const Response response = parseResponse(r.out);
    EXPECT_EQ(response.header("Status"), "404 Not Found") << e.path;
    EXPECT_EQ(response.body, kCouldNotLaunch) << e.path;
    EXPECT_EQ(r.dump, refusal(e.appPath)) << e.path;
  }
  // A bundle whose executable is a link out of the root.
  ASSERT_EQ(std::system(("mkdir -p '" + docs + "/Linked.acgi/Contents/MacOS' && ln -s "
                         "../../../../outside/Evil.acgi '" + docs +
                         "/Linked.acgi/Contents/MacOS/Linked'")
                            .c_str()),
            0);
  const CgiResult linked = get("Linked.acgi", "", confined);
  EXPECT_EQ(parseResponse(linked.out).body, kCouldNotLaunch);
  EXPECT_EQ(linked.dump, "Error: outside the document roots: " + docs + "/Linked.acgi (its "
                         "executable " + docs + "/Linked.acgi/Contents/MacOS/Linked, real path " +
                         top + "/outside/Evil.acgi)\nError: Can not launch: " + docs +
                         "/Linked.acgi\n");
  EXPECT_TRUE(site.applications().empty());
  // What lies inside is served as ever, also through a root given with a
  // trailing '/' among others.
  const CgiEnv several{{"TRVK_DOCUMENT_ROOTS", "/trvk-no-such-root:" + docs + "/"}};
  for (const std::string path : {"Echo.acgi", "preset.trvk"}) {
    EXPECT_TRUE(readEcho(get(path, "", several)).ok) << path;
  }
}

// Without the setting the same paths lead where the file system leads them.
TEST_F(SiteSettingsTest, WithoutRootsEveryPathResolvesAsEver) {
  for (const Escape& e : escapes()) {
    const Echo got = readEcho(get(e.path, e.query, {}));
    EXPECT_TRUE(got.ok) << e.path;
  }
}

TEST_F(SiteSettingsTest, DirectPathsOnlyRefusesTheEndpointsAndConfigFiles) {
  const CgiEnv direct{{"TRVK_DIRECT_PATHS_ONLY", "1"}};
  const struct {
    std::string path, query;
  } refused[] = {{"connect.trvk", "appName=Echo.acgi"},
                 {"connectNR.trvk", "appName=Echo.acgi"},
                 {"preset.trvk", ""}};
  for (const auto& c : refused) {
    const CgiResult r = get(c.path, c.query, direct);
    const Response response = parseResponse(r.out);
    EXPECT_EQ(response.header("Status"), "404 Not Found") << c.path;
    EXPECT_EQ(response.body, kCouldNotLaunch) << c.path;
    EXPECT_EQ(r.dump, "Error: endpoints and config files are turned off: " + docs + "/" + c.path +
                          "\nError: Can not launch: " + docs + "/" + c.path + "\n")
        << c.path;
  }
  EXPECT_TRUE(readEcho(get("Echo.acgi", "noReopen", direct)).ok);
  EXPECT_TRUE(readEcho(get("connect.trvk", "appName=Echo.acgi", {})).ok);
}

// The settings are the responder's own: a request's parameters of the same
// names (which a peer of the socket chooses) neither lift nor set them, and
// a path the peer names outside the roots is not launched.
TEST_F(SiteSettingsTest, AFastCgiRequestsParametersChangeNoSetting) {
  SocketFolder folder;
  const auto params = [this](const std::string& path, const std::string& query) {
    return FastCgiParams{{"REQUEST_METHOD", "GET"},
                         {"QUERY_STRING", query},
                         {"PATH_TRANSLATED", docs + "/" + path}};
  };
  {
    FastCgiServer server(folder.socket(), {"TRVK_RUNTIME_DIR=" + site.runtime(),
                                           "PATH=/usr/local/bin:/usr/bin:/bin",
                                           "TRVK_DOCUMENT_ROOTS=" + docs});
    for (const Escape& e : escapes()) {
      FastCgiParams p = params(e.path, e.query);
      p.emplace_back("TRVK_DOCUMENT_ROOTS", "/");
      p.emplace_back("TRVK_DIRECT_PATHS_ONLY", "1");
      const std::string before = serverDump(server.pid());
      const FastCgiAnswer answer = fastCgiRequest(folder.socket(), p);
      ASSERT_TRUE(answer.ended) << e.path;
      EXPECT_EQ(parseResponse(answer.out).body, kCouldNotLaunch) << e.path;
      EXPECT_EQ(serverDump(server.pid()).substr(before.size()), refusal(e.appPath)) << e.path;
    }
    // A peer that names an executable of its own by its full path.
    FastCgiParams own = params("", "");
    own[2].second = top + "/outside/Evil.acgi";
    const FastCgiAnswer answer = fastCgiRequest(folder.socket(), own);
    ASSERT_TRUE(answer.ended);
    EXPECT_EQ(parseResponse(answer.out).body, kCouldNotLaunch);
    EXPECT_TRUE(site.applications().empty());
    // The endpoints stay on: the parameter did not turn them off.
    const FastCgiAnswer endpoint =
        fastCgiRequest(folder.socket(), params("connect.trvk", "appName=Echo.acgi"));
    EXPECT_TRUE(readEcho(endpoint).ok) << endpoint.out;
  }
  FastCgiServer server(folder.socket(), {"TRVK_RUNTIME_DIR=" + site.runtime(),
                                         "PATH=/usr/local/bin:/usr/bin:/bin",
                                         "TRVK_DIRECT_PATHS_ONLY=1"});
  FastCgiParams p = params("connect.trvk", "appName=Echo.acgi");
  p.emplace_back("TRVK_DIRECT_PATHS_ONLY", "0");
  EXPECT_EQ(parseResponse(fastCgiRequest(folder.socket(), p).out).body, kCouldNotLaunch);
}

// An applet whose file was removed still runs, and a request that asks for a
// running instance (noReopen, or connectNR.trvk) finds it by its path; a
// request that would launch it answers 404. A new file in its place is a
// new version, and the old instance is passed over.
TEST_F(SiteSettingsTest, AnInstanceWhoseFileIsGoneIsStillFoundByItsPath) {
  const struct {
    std::string name;
    CgiEnv settings;
  } cases[] = {{"Gone.acgi", {}}, {"Confined.acgi", {{"TRVK_DOCUMENT_ROOTS", docs}}}};
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    const std::string gone = site.install(TRVK_ECHO_BINARY, name);
    const Echo first = readEcho(get(name, "noReopen", settings));
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(unlink(gone.c_str()), 0);
    const Echo again = readEcho(get(name, "noReopen", settings));
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.pid, first.pid);
    const Echo through = readEcho(get("connectNR.trvk", "appName=" + name, settings));
    EXPECT_TRUE(through.ok);
    EXPECT_EQ(through.pid, first.pid);
    const CgiResult launch = get(name, "", settings);
    EXPECT_EQ(parseResponse(launch.out).header("Status"), "404 Not Found");
    EXPECT_EQ(launch.dump, "Error: bad application path: " + gone +
                               "\nError: Can not launch: " + gone + "\n");

    site.install(TRVK_ECHO_BINARY, name);
    const Echo next = readEcho(get(name, "noReopen", settings));
    EXPECT_TRUE(next.ok);
    EXPECT_NE(next.pid, first.pid);
  }
}

}  // namespace
}  // namespace trvk::e2e
