// trvkctl: the administrator's tool for the applications that trvk runs.
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/trvkctl.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return trvk::ctl::runTrvkctl(args, stdin, stdout, stderr);
}
