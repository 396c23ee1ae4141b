// The dump-log entries that one trvk run left, wherever they went.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/cgi_runner.h"

namespace trvk::e2e {

// The run's dump file or, when trvk could not open one (a dump folder that
// another user owns, say), the notices it wrote to standard error instead,
// without their "Can't open dump file: " heads.
inline std::string loggedEntries(const CgiResult& r) {
  if (!r.dump.empty()) return r.dump;
  constexpr std::string_view kNotice = "Can't open dump file: ";
  std::string entries;
  for (std::size_t pos = 0; pos < r.err.size();) {
    std::size_t end = r.err.find('\n', pos);
    end = end == std::string::npos ? r.err.size() : end + 1;
    const std::string_view line = std::string_view(r.err).substr(pos, end - pos);
    if (line.starts_with(kNotice)) entries += line.substr(kNotice.size());
    pos = end;
  }
  return entries;
}

}  // namespace trvk::e2e
