// For the tests of the steps: every entry a step wrote is of a kind the
// instance report knows (diag/dump_entries.h), so no failure a step logs is
// counted as "other".
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "diag/dump_entries.h"

namespace trvk::testing {

inline ::testing::AssertionResult everyEntryHasItsKind(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (dumpEntryMessage(line) == "other") {
      return ::testing::AssertionFailure() << "no kind of entry for: " << line;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace trvk::testing
