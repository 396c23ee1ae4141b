#include "diag/dump_entries.h"

#include <utility>

#include <gtest/gtest.h>

namespace trvk {
namespace {

TEST(DumpEntryMessage, CountsEachEntryUnderItsFixedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"Error: bad application path: /web/x\"<y>.acgi", "bad application path"},
      {"Error: refused application path: /web/../x", "refused application path"},
      {"Error: Can't open application: /web/x", "Can't open application"},
      {"Error: Can not launch: /web/x", "Can not launch"},
      {"Error: did not register within 30 s and was ended: /web/x", "did not register"},
      {"Error: not launched again, as the launch at 2025-12-18 20:10:05 UTC did not", "not launched again"},
      {"Error: runtime folder /tmp/trvk-33 belongs to uid 1001", "runtime folder"},
      {"Error: malloc error for input buffer", "malloc error for input buffer"},
      {"error: Malloc Error", "Malloc Error"},
      {"error: Error creating destination descriptor", "Error creating destination descriptor"},
      {"Error: Error creating event", "Error creating event"},
      {"Error setting event parameter, key:cook, value or param:HTTP_COOKIE", "Error setting event parameter"},
      {"Error converting DOCUMENT_ROOT: /nowhere", "Error converting DOCUMENT_ROOT"},
      {"Error from GetCatalogInfo: /gone", "Error from GetCatalogInfo"},
      {"Error setting DIRE param: /x", "Error setting DIRE param"},
      {"Error: can't send AppleEvent", "can't send AppleEvent"},
      {"Error: can't send AppleEvent\r", "can't send AppleEvent"},
      {"Error: param size", "param size"},
      {"Error: malloc error", "malloc error"},
      {"Error: Can not get keyDirectObject ParamPtr", "Can not get keyDirectObject ParamPtr"},
      {"Error: outside the document roots: /web/x (real path /etc/x)", "outside the document roots"},
      {"Error: endpoints and config files are turned off: /web/x", "endpoints and config files are turned off"},
      {"Error: launch result -1234: /web/x", "launch result"},
      {"Error: the application reported error -1708: no handler", "the application reported error"},
      // Not a known entry, but an error all the same.
      {"Error: something new", "other"},
      {"Error: param sizes", "other"},
      // No entry of its own: the banner line, empty lines, what an entry
      // carries on over.
      {"Error: Trevisk 1.5 08/26/2010, trvk.dev", ""},
      {"Error: Trevisk 1.4 02/11/2009, trvk.dev", ""},
      {"", ""},
      {"value of 12 bytes)", ""},
  };
  for (const auto& [line, message] : cases) {
    EXPECT_EQ(dumpEntryMessage(line), message) << line;
  }
}

// Each kind's own line is counted under its message: no kind hides
// behind one listed before it.
TEST(DumpEntryMessage, EveryKindIsCountedUnderItsOwnMessage) {
  for (const DumpEntryKind& kind : kDumpEntryKinds) {
    const std::string line = std::string(kind.start) + (kind.wholeLine ? "" : "/web/x");
    EXPECT_EQ(dumpEntryMessage(line), kind.message) << line;
  }
}

}  // namespace
}  // namespace trvk
