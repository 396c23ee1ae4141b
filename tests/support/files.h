// Small file helpers shared by the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace trvk::testing {

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace trvk::testing
