// Runs the trvk program the way a web server runs a CGI program, and the
// web folder and runtime folder an end-to-end test works in.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trvk::e2e {

struct CgiResult {
  std::string out;    // standard output: the response
  std::string err;    // standard error
  std::string dump;   // what the run left in its dump-log file
  int exitStatus = -1;
  pid_t pid = 0;
};

// The CGI variables of one request; TRVK_RUNTIME_DIR and PATH are added.
using CgiEnv = std::map<std::string, std::string>;

// A temporary web folder (docs/) and runtime folder, and every application
// that trvk launched in it killed when the site goes.
class Site {
 public:
  Site();
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const std::string& docs() const { return docs_; }
  const std::string& runtime() const { return runtime_; }

  // Copies an executable into docs/ under name (e.g. "Echo.acgi").
  std::string install(const std::string& program, const std::string& name);
  // Makes docs/<name> a bundle folder holding program as Contents/MacOS/<exe>.
  std::string installBundle(const std::string& program, const std::string& name,
                            const std::string& exe);
  // Writes a file under docs/.
  std::string write(const std::string& name, std::string_view text, int mode = 0644);

  // Runs trvk for a request whose PATH_TRANSLATED is docs/<path> (unless the
  // env names one), with body on standard input.
  CgiResult run(const std::string& path, CgiEnv env, std::string_view body = {},
                int timeoutMs = 120000) const;

  // The pids of the live registered applications.
  std::vector<pid_t> applications() const;

 private:
  std::string top_, docs_, runtime_;
};

// Runs program with args and exactly env, and body on standard input.
CgiResult runProgram(const std::string& program, const std::vector<std::string>& env,
                     std::string_view body, int timeoutMs,
                     const std::vector<std::string>& args = {});

// The response split at its header end: header lines (without line ends) and
// the body.
struct Response {
  std::vector<std::string> headers;
  std::string body;
  std::string header(std::string_view name) const;  // value, "" when absent
};
Response parseResponse(std::string_view raw);

bool processAlive(pid_t pid);

}  // namespace trvk::e2e
