/*
 * Recognises "trvk serve" and replaces the running process with the trvk-serve program that lies
 * in the same folder. startDevServer drops the first two words unchecked, so it relies on
 * asksForDevServer having found "serve".
 */
#include "driver/dev_server/dev_server_start.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace trvk {

bool asksForDevServer(int argc, char** argv) {
  return std::getenv("GATEWAY_INTERFACE") == nullptr && argc > 1 &&
         std::strcmp(argv[1], "serve") == 0;
}

int startDevServer(int argc, char** argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "trvk serve: cannot find trvk's own folder: %s\n", std::strerror(errno));
    return 1;
  }
  // readlink writes no terminating NUL, so the length has to come from n.
  std::string program(self, std::size_t(n));
  // Keeping everything up to the last slash turns "/usr/bin/trvk" into "/usr/bin/trvk-serve".
  program = program.substr(0, program.rfind('/') + 1) + "trvk-serve";
  std::vector<char*> arguments;
  arguments.push_back(const_cast<char*>("trvk-serve"));
  for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  execv(program.c_str(), arguments.data());
  std::fprintf(stderr, "trvk serve: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  if (errno == ENOENT) {
    std::fprintf(stderr,
                 "trvk serve: it is built where libmicrohttpd-dev is installed "
                 "(apt-get install libmicrohttpd-dev)\n");
  }
  return 1;
}

}  // namespace trvk
