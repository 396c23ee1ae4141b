// A private folder for a responder's socket, removed with what it holds.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace trvk::e2e {

// A folder of the test's own for the socket ("s") and the responder's
// error output ("err"), when it keeps one.
class SocketFolder {
 public:
  SocketFolder() {
    char pattern[] = "/tmp/trvk-fcgi-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~SocketFolder() {
    unlink((path_ + "/s").c_str());
    unlink((path_ + "/err").c_str());
    rmdir(path_.c_str());
  }
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;

  std::string socket() const { return path_ + "/s"; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace trvk::e2e
