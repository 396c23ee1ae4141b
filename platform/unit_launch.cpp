/*
 * Holds the parts of a unit launch that need no socket and no bus: the request and the reply as
 * bytes, the unit's name and the unit's properties. The table kFields drives both directions of
 * the request, so encoder and decoder agree on names and members. The decoder does the checking;
 * the encoder and unitPlanFor take their values as they come. Names are built by escaping the
 * bundle path, with a hash in front when the result would be too long.
 */
#include "platform/unit_launch.h"

#include <cstdio>
#include <cstring>

#include "platform/dump_folder.h"
#include "platform/launch_services.h"
#include "platform/runtime_dir.h"

namespace trvk {
namespace {

// Exactly one of the two member pointers is set in each row: the encoder and the decoder test text
// and, when it is null, use optional unasked.
struct Field {
  std::string_view name;
  std::string UnitLaunchRequest::*text;           // a text field, or
  std::optional<std::string> UnitLaunchRequest::*optional;  // one that may be absent
  bool isPath;
};

// The order here is the order on the wire, though the decoder takes the fields in any order. A
// row's index is also its bit in the decoder's seen.
constexpr Field kFields[] = {
    {"bundle", &UnitLaunchRequest::bundlePath, nullptr, true},
    {"runtime", &UnitLaunchRequest::runtimeDir, nullptr, true},
    {"dump", &UnitLaunchRequest::dumpDir, nullptr, true},
    {"path", &UnitLaunchRequest::path, nullptr, false},
    {"lang", nullptr, &UnitLaunchRequest::lang, false},
    {"lc_all", nullptr, &UnitLaunchRequest::lcAll, false},
};
constexpr std::string_view kNewInstanceField = "new";
// The first field of every request: a trvk and a trvk-launch of different
// versions (an upgrade while a responder runs) refuse each other plainly.
constexpr std::string_view kVersionField = "trvk-launch=1";

// Valid UTF-8 (no overlong forms, no surrogates) without control characters:
// what a D-Bus string and a unit's setting may hold.
bool isCleanText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++p;
      continue;
    }
    int more;
    std::uint32_t code;
    if ((c & 0xe0) == 0xc0) {
      more = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs more bytes after it: a text that ends in 0xc3 has end - p == 1 and more
    // == 1, and is refused before p[1] is read.
    if (end - p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      // Each following byte adds six bits: 0xc3 0xa9 starts with code 3 and ends with 3 * 64 +
      // 0x29 = 0xe9.
      code = (code << 6) | (p[i] & 0x3f);
    }
    // The least code that needs this many following bytes. 0xc0 0xaf decodes to 0x2f, below 0x80,
    // so a slash cannot come in as a longer form.
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[more] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    if (code >= 0x80 && code < 0xa0) return false;  // the C1 controls
    p += more + 1;
  }
  return true;
}

// 64-bit FNV-1a. The product wraps modulo 2^64 as the hash intends, and the bytes are taken
// unsigned so that those above 0x7f hash alike on every platform.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Spelled out as ranges so that the locale has no say. '-' is missing because it stands for a
// slash: "a-b" is written a\x2db, apart from "a/b".
bool keptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

// One byte as it stands in an escaped name.
std::string escapedByte(unsigned char c, bool first) {
  if (c == '/') return "-";
  if (keptAsIs(c) && !(first && c == '.')) return std::string(1, char(c));
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", c);
  return hex;
}

// The escaped text, cut at the last whole escape within budget bytes.
std::string escapeWithin(std::string_view text, std::size_t budget) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string piece = escapedByte(static_cast<unsigned char>(text[i]), i == 0);
    // Stops instead of skipping, so the result stays a prefix: "a b" within 4 bytes gives "a",
    // since \x20 would make 5.
    if (out.size() + piece.size() > budget) break;
    out += piece;
  }
  return out;
}

std::string_view fileNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string encodeUnitLaunchRequest(const UnitLaunchRequest& request) {
  std::string out(kVersionField);
  out.push_back('\0');
  for (const Field& field : kFields) {
    const std::string* value = nullptr;
    if (field.text != nullptr) {
      value = &(request.*field.text);
      // An empty text field is left out and decodes as empty again. An optional one that is set
      // but empty is sent, as "lang=", to keep it apart from an absent one.
      if (value->empty()) continue;
    } else if ((request.*field.optional).has_value()) {
      value = &*(request.*field.optional);
    }
    if (value == nullptr) continue;
    out.append(field.name).append("=").append(*value).push_back('\0');
  }
  if (request.newInstance) out.append(kNewInstanceField).append("=1").push_back('\0');
  return out;
}

std::optional<UnitLaunchRequest> decodeUnitLaunchRequest(std::string_view bytes) {
  // The closing NUL demanded here is what lets the loop below find an end for every entry.
  if (bytes.size() > kUnitLaunchRequestMax || bytes.empty() || bytes.back() != '\0') return std::nullopt;
  // Compared with its NUL, so that a longer version such as "trvk-launch=12" does not pass as this
  // one.
  if (bytes.substr(0, kVersionField.size() + 1) != std::string(kVersionField) + '\0') return std::nullopt;
  bytes.remove_prefix(kVersionField.size() + 1);
  UnitLaunchRequest request;
  unsigned seen = 0;
  // The first bit past those of the table: with six rows it is 1 << 6.
  constexpr unsigned kNewBit = 1u << (sizeof kFields / sizeof kFields[0]);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    const std::string_view entry = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    // The first '=' splits the entry, so a value may hold more of them: "path=/a=b" has the value
    // "/a=b".
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (!isCleanText(value)) return std::nullopt;
    if (name == kNewInstanceField) {
      if ((seen & kNewBit) != 0 || value != "1") return std::nullopt;
      seen |= kNewBit;
      request.newInstance = true;
      continue;
    }
    bool known = false;
    for (std::size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i) {
      const Field& field = kFields[i];
      if (field.name != name) continue;
      if ((seen & (1u << i)) != 0) return std::nullopt;
      seen |= 1u << i;
      if (field.isPath && (value.empty() || value.front() != '/')) return std::nullopt;
      if (field.text != nullptr) {
        request.*field.text = std::string(value);
      } else {
        request.*field.optional = std::string(value);
      }
      known = true;
    }
    if (!known) return std::nullopt;
  }
  // The loop refuses a path field with an empty value, so an empty member here means that the
  // field never came.
  if (request.bundlePath.empty() || request.runtimeDir.empty()) return std::nullopt;
  return request;
}

std::string escapeUnitPath(std::string_view path) {
  // Repeated slashes count as one, as in systemd's path_simplify.
  std::string simple;
  for (char c : path) {
    if (c == '/' && !simple.empty() && simple.back() == '/') continue;
    simple.push_back(c);
  }
  // A view into simple. Trimming comes before escaping so that the first byte of the name is the
  // one the rule for '.' looks at: "//srv//my app/" becomes srv-my\x20app, and "/.x" becomes
  // \x2ex.
  std::string_view trimmed = simple;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return "-";
  return escapeWithin(trimmed, std::string::npos);
}

std::string applicationUnitName(std::string_view bundlePath, int n) {
  const std::string suffix = "-" + std::to_string(n) + ".service";
  const std::string prefix = kAppUnitPrefix;
  std::string whole = prefix + escapeUnitPath(bundlePath) + suffix;
  if (whole.size() <= kUnitNameMax) return whole;
  char hash[20];
  std::snprintf(hash, sizeof hash, "h%016llx-", static_cast<unsigned long long>(fnv1a(bundlePath)));
  // What is left for the file name: for n = 1 that is 255 - 9 - 18 - 10 = 218 bytes. The number
  // stays whole in the suffix, so each try still has a name of its own.
  const std::size_t budget = kUnitNameMax - prefix.size() - std::strlen(hash) - suffix.size();
  return prefix + hash + escapeWithin(fileNameOf(bundlePath), budget) + suffix;
}

UnitPlan unitPlanFor(const UnitLaunchRequest& request, const std::string& execPath,
                     const std::string& workingDir, const std::string& user, const std::string& group,
                     const std::string& home) {
  UnitPlan plan;
  plan.description = "trvk application " + request.bundlePath;
  plan.user = user;
  plan.group = group;
  plan.execPath = execPath;
  plan.workingDir = workingDir;
  plan.syslogIdentifier = std::string(fileNameOf(request.bundlePath));
  // The environment the forked launch gives (launch_services.h), in its order.
  plan.environment.push_back("PATH=" + request.path);
  // An empty home leaves HOME out, while PATH above is set even when it is empty.
  if (!home.empty()) plan.environment.push_back("HOME=" + home);
  if (request.lang) {
    plan.environment.push_back("LANG=" + *request.lang);
  } else {
    // Leaving LANG out of the environment would not be enough, as the manager could still pass its
    // own.
    plan.unsetEnvironment.push_back("LANG");
  }
  if (request.lcAll) {
    plan.environment.push_back("LC_ALL=" + *request.lcAll);
  } else {
    plan.unsetEnvironment.push_back("LC_ALL");
  }
  plan.environment.push_back(std::string(kRuntimeDirVariable) + "=" + request.runtimeDir);
  plan.environment.push_back(std::string(kBundlePathVariable) + "=" + request.bundlePath);
  plan.environment.push_back(std::string(kDumpFolderVariable) + "=" + request.dumpDir);
  if (request.newInstance) plan.environment.push_back(std::string(kNewInstanceVariable) + "=1");
  plan.logExtraFields.push_back(std::string(kBundlePathJournalField) + "=" + request.bundlePath);
  return plan;
}

std::string encodeUnitLaunchReply(OSStatus result, pid_t pid, std::string_view unitName) {
  std::int32_t head[2] = {std::int32_t(result), std::int32_t(pid)};
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  // Cut to the length the decoder takes at most, as it refuses a longer reply whole.
  out.append(unitName.substr(0, kUnitNameMax));
  return out;
}

bool decodeUnitLaunchReply(std::string_view bytes, OSStatus* result, pid_t* pid, std::string* unitName) {
  std::int32_t head[2];
  if (bytes.size() < sizeof head || bytes.size() > sizeof head + kUnitNameMax) return false;
  // Copied out because the bytes need not be aligned for an int32.
  std::memcpy(head, bytes.data(), sizeof head);
  *result = head[0];
  *pid = head[1];
  *unitName = std::string(bytes.substr(sizeof head));
  // A success has to name a process, so noErr with pid 0 is no reply. The outputs are already
  // written by then; the caller must go by the return value.
  return *result != noErr || *pid > 0;
}

}  // namespace trvk
