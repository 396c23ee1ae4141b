/*
 * Builds the registry's names from serial numbers and bundle paths, and reads serial numbers back
 * out of them. The path builders all spell their numbers through hexName, and parseName accepts
 * only that spelling, so a name and its number convert both ways without loss. The index folder
 * depends on the exact bytes of the bundle path, so making and removing an index name must use the
 * same path text.
 */
#include "platform/registry_names.h"

#include "platform/process_manager.h"

namespace trvk {

std::uint64_t bundlePathHash(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (char c : path) {
    // Without the cast, a byte such as 0xff would be sign-extended where char is signed and would
    // flip the hash's upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

namespace registry {

std::string hexName(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(kHexDigits, '0');
  // Filled from the right: i = 0 puts the lowest four bits last, so 16 gives "0000000000000010".
  for (std::size_t i = 0; i < kHexDigits; ++i)
    name[kHexDigits - 1 - i] = kDigits[(value >> (4 * i)) & 0xF];
  return name;
}

bool parseHex(std::string_view digits, std::uint64_t* value) {
  // Exactly 16 digits of four bits fill the 64-bit value, so the shifts below lose nothing.
  if (digits.size() != kHexDigits) return false;
  std::uint64_t parsed = 0;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    char c = digits[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else {
      return false;
    }
    parsed = (parsed << 4) | digit;
  }
  *value = parsed;
  return true;
}

bool parseName(std::string_view name, std::string_view suffix, std::uint64_t* serial) {
  // The size is compared first because substr throws when the name is shorter than 16 characters.
  if (name.size() != kHexDigits + suffix.size() || name.substr(kHexDigits) != suffix) return false;
  return parseHex(name.substr(0, kHexDigits), serial);
}

std::string entryPath(const std::string& apps, std::uint64_t serial) {
  return apps + "/" + hexName(serial) + ".reg";
}
std::string pendingPath(const std::string& apps, std::uint64_t serial) {
  return apps + "/" + hexName(serial) + ".tmp";
}
std::string socketPathOf(const std::string& apps, std::uint64_t serial) {
  return apps + "/" + hexName(serial) + ".sock";
}
std::string indexFolderOf(const std::string& apps) { return apps + "/" + kIndexFolder; }
std::string hashFolderOf(const std::string& apps, std::string_view bundlePath) {
  return indexFolderOf(apps) + "/" + hexName(bundlePathHash(bundlePath));
}
std::string indexPathOf(const std::string& apps, std::uint64_t serial,
                        std::string_view bundlePath) {
  return hashFolderOf(apps, bundlePath) + "/" + hexName(serial);
}

std::string appsFolderOf(const RegisteredProcess& entry) {
  const std::string& socket = entry.socketPath;
  // "/run/trvk/apps/0000000100000010.sock" gives "/run/trvk/apps".
  return socket.substr(0, socket.rfind('/'));
}

std::string indexPathOf(const RegisteredProcess& entry) {
  return indexPathOf(appsFolderOf(entry), serialOf(entry.psn), entry.bundlePath);
}

}  // namespace registry
}  // namespace trvk
