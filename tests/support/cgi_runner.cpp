/*
 * Runs a program the way a web server runs a CGI program, and keeps a throwaway folder of items
 * for it to serve. Site::run turns a map of variables into an environment for runProgram, which
 * forks, feeds the body from a thread, collects both output streams under a deadline and picks up
 * the dump file named after the child's pid. A Site also points this process's TRVK_RUNTIME_DIR at
 * its own run folder, which is how applications() finds what its requests started. That variable
 * belongs to the whole process, so only one Site should be alive at a time.
 */
#include "tests/support/cgi_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "diag/dump_log.h"
#include "platform/process_manager.h"
#include "tests/support/files.h"

namespace trvk::e2e {
namespace {

using trvk::testing::readFile;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

CgiResult runProgram(const std::string& program, const std::vector<std::string>& env,
                     std::string_view body, int timeoutMs, const std::vector<std::string>& args) {
  int in[2], out[2], err[2], go[2];
  // Close-on-exec is set as the pipes are made: tests run this from several threads, and a program
  // forked by another thread would otherwise keep these ends open and delay end of file here.
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 &&
            pipe2(go, O_CLOEXEC) == 0,
        "pipe");
  // The program's dump log goes where the env says, else to this test
  // program's private folder, never to the machine's shared one.
  std::vector<std::string> fullEnv = env;
  const std::string dumpSetting = std::string(kDumpFolderVariable) + "=";
  std::string dumpFolder = dumpFolderPath();
  bool dumpNamed = false;
  for (const std::string& e : env) {
    if (e.compare(0, dumpSetting.size(), dumpSetting) == 0) {
      dumpNamed = true;
      dumpFolder = e.substr(dumpSetting.size());
    }
  }
  if (!dumpNamed) fullEnv.push_back(dumpSetting + dumpFolder);
  std::vector<char*> envp;
  // Built before the fork, because a child of a threaded process should not allocate memory before
  // execve. The pointers lead into fullEnv, which must not change from here on.
  for (const std::string& e : fullEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    char byte;
    // Wait until the parent has cleared a dump file of an earlier process
    // with this pid.
    if (read(go[0], &byte, 1) != 1) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end of its own, the reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(go[0]);

  CgiResult result;
  result.pid = pid;
  const std::string dumpPath = dumpFolder + "/dump_" + std::to_string(pid) + ".txt";
  unlink(dumpPath.c_str());
  check(write(go[1], "g", 1) == 1, "start");
  close(go[1]);

  // A thread of its own, since a program may write a lot before it reads its input, and both sides
  // would then wait on full pipes. The join below ends its use of the caller's body.
  std::thread feeder([fd = in[1], body] {
    // With the signal ignored, a program that ends without reading its input makes write fail
    // instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < body.size()) {
      const ssize_t n = write(fd, body.data() + done, body.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    close(fd);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[65536];
  // Ends when both streams are closed, not when the program exits, or at the one deadline set for
  // the whole run.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // revents is also set on a hang-up; read then drains what is left and returns 0 at the end.
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, std::size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  feeder.join();
  // -1 stands for death by a signal, the time-out's SIGKILL included.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.dump = readFile(dumpPath);
  unlink(dumpPath.c_str());
  return result;
}

Site::Site() {
  char pattern[] = "/tmp/trvk-e2e-XXXXXX";
  check(mkdtemp(pattern) != nullptr, "mkdtemp");
  top_ = pattern;
  chmod(top_.c_str(), 0755);
  docs_ = top_ + "/docs";
  runtime_ = top_ + "/run";
  check(mkdir(docs_.c_str(), 0755) == 0 && mkdir(runtime_.c_str(), 0700) == 0, "mkdir");
  // The test process walks the same registry as the trvk it runs.
  setenv("TRVK_RUNTIME_DIR", runtime_.c_str(), 1);
}

Site::~Site() {
  // Before the folder and the variable go, as applications() needs the registry they lead to.
  for (pid_t pid : applications()) kill(pid, SIGKILL);
  std::system(("rm -rf '" + top_ + "'").c_str());
  unsetenv("TRVK_RUNTIME_DIR");
}

std::string Site::install(const std::string& program, const std::string& name) {
  const std::string path = docs_ + "/" + name;
  std::system(("mkdir -p \"$(dirname '" + path + "')\" && cp '" + program + "' '" + path + "'")
                  .c_str());
  chmod(path.c_str(), 0755);
  return path;
}

std::string Site::installBundle(const std::string& program, const std::string& name,
                                const std::string& exe) {
  const std::string bundle = docs_ + "/" + name;
  std::system(("mkdir -p '" + bundle + "/Contents/MacOS' && cp '" + program + "' '" + bundle +
               "/Contents/MacOS/" + exe + "'")
                  .c_str());
  return bundle;
}

std::string Site::write(const std::string& name, std::string_view text, int mode) {
  const std::string path = docs_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is complete before chmod
  // and before a request reads it.
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode_t(mode));
  return path;
}

CgiResult Site::run(const std::string& path, CgiEnv env, std::string_view body,
                    int timeoutMs) const {
  // emplace keeps a value the caller gave, while the runtime folder is set regardless. The program
  // sees this list and the dump setting, nothing else of the test's own environment.
  env.emplace("PATH_TRANSLATED", docs_ + "/" + path);
  env["TRVK_RUNTIME_DIR"] = runtime_;
  env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return runProgram(TRVK_BINARY, list, body, timeoutMs);
}

std::vector<pid_t> Site::applications() const {
  std::vector<pid_t> pids;
  ProcessSerialNumber psn{0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) {
    pid_t pid = 0;
    if (GetProcessPID(&psn, &pid) == noErr) pids.push_back(pid);
  }
  return pids;
}

std::string Response::header(std::string_view name) const {
  for (const std::string& line : headers) {
    // The colon must follow the name at once, so "Content" does not match "Content-Length: 5". The
    // size test keeps the index in range.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return "";
}

Response parseResponse(std::string_view raw) {
  Response response;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string line(raw.substr(pos, end - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (line.empty()) break;
    response.headers.push_back(line);
  }
  // When the last header line has no newline, pos ends at size + 1, where substr would throw; the
  // body then stays empty.
  if (pos < raw.size()) response.body = std::string(raw.substr(pos));
  return response;
}

bool processAlive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  // A zombie is no longer alive for our purposes.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  // The command name in parentheses may itself hold a ")", so the last one counts, and the state
  // letter stands two further on: in "42 (a) b) Z" these are index 8 and index 10.
  const std::size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

}  // namespace trvk::e2e
