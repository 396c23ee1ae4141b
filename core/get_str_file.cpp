#include "core/get_str_file.h"

#include <climits>
#include <cstring>

namespace trvk {

int getStrFile(char* buffer, int count, std::FILE* stream) {
  int total = 0;
  int remaining = count;
  while (remaining > 0 && !std::feof(stream)) {
    // fgets takes its size as an int; at INT_MAX one character less per read
    // is all the difference.
    const int size = remaining == INT_MAX ? INT_MAX : remaining + 1;
    if (!std::fgets(buffer + total, size, stream)) break;
    // A NUL byte cuts what this read brought; only what stays counts.
    const int len = static_cast<int>(std::strlen(buffer + total));
    total += len;
    remaining -= len;
  }
  buffer[total] = '\0';
  return 0;
}

}  // namespace trvk
