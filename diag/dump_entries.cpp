#include "diag/dump_entries.h"

#include "build_settings.h"

namespace trvk {
namespace {


// The first line of a failed put names the program: "Error: " and the
// banner. Only the product's name is compared, so that a dump file an
// earlier version wrote reads the same.
constexpr std::string_view kBanner = versionBanner;
static_assert(kBanner.find(' ') != std::string_view::npos, "the banner starts with the product");
constexpr std::string_view kProductName = kBanner.substr(0, kBanner.find(' ') + 1);

bool startsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

}  // namespace

std::string_view dumpEntryMessage(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (const DumpEntryKind& kind : kDumpEntryKinds) {
    if (kind.wholeLine ? line == kind.start : startsWith(line, kind.start)) return kind.message;
  }
  if (startsWith(line, "Error: ") && startsWith(line.substr(7), kProductName)) return {};
  if (startsWith(line, "Error") || startsWith(line, "error")) return kOtherEntryMessage;
  return {};
}

int writeToDump(const DumpEntryKind& kind) {
  return writeToDump(kind.start, kind.emptyLineAfter ? "\n" : std::string_view());
}

int writeToDump(const DumpEntryKind& kind, std::string_view text) {
  return writeToDump(kind.start, text);
}

int writeToDump(const DumpEntryKind& kind, OutsideText detail) {
  return writeToDump(kind.start, detail);
}

}  // namespace trvk
