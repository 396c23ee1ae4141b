/*
 * Turns session values into a signed cookie and back, and reads and creates the key files this
 * needs. signSession encodes the values, adds the time and signs both, while unsignSession checks
 * length, shape, age and signature before it decodes anything. Both build the signature with the
 * same helper, so a change there makes cookies already sent read as empty. Session holds the
 * opened values in memory and notes whether they were changed.
 */
#include "sdk/trvk_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sodium.h>

#include "sdk/ascii_text.h"
#include "sdk/trvk_text.h"

namespace trvk::sdk {
namespace {

// A character's position is its six-bit value, for encoding and decoding alike, so the order must
// not change.
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A cookie from a clock this far ahead is still taken.
constexpr long long kClockSkewSeconds = 60;

// Collects bits and emits a character for every six. The single byte "M" is 01001101: 010011 gives
// "T", and the two bits left are filled up to 010000, which gives "Q".
std::string base64Url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    // Bits already written may stay above the low count bits. The mask removes them, and at most
    // twelve bits are pending at once.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kBase64Url[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(kBase64Url[(bits << (6 - count)) & 0x3F]);
  return out;
}

// false for a byte outside the alphabet or a length no encoding has.
bool unbase64Url(std::string_view text, std::string* out) {
  // One character beyond a multiple of four holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t value = kBase64Url.find(c);
    if (value == std::string_view::npos) return false;
    bits = (bits << 6) | std::uint32_t(value);
    count += 6;
    // Up to four bits can be left after the last character, and they are dropped. On a false
    // return, out may already hold the bytes decoded before the bad character.
    if (count >= 8) {
      count -= 8;
      out->push_back(char((bits >> count) & 0xFF));
    }
  }
  return true;
}

std::string signature(std::string_view key, std::string_view name, std::string_view payload,
                      std::string_view issued) {
  // The NULs keep the fields apart, so moving a character from one to the next changes the
  // message. Including the name means a cookie signed under one name fails under another.
  const std::string message = cat("trvk.session", '\0', name, '\0', payload, '\0', issued);
  crypto_auth_hmacsha256_state state;
  unsigned char digest[crypto_auth_hmacsha256_BYTES];
  // The init, update and final calls take a key of any length, which the single-call
  // crypto_auth_hmacsha256 does not.
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, digest);
  return base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hex(std::int64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

}  // namespace

// *error is written on failure alone, so the caller should pass it in empty. Having no key at all
// is no error here: the list is empty and signSession reports it.
std::vector<std::string> readSessionKeys(const std::vector<std::string>& keys,
                                         const std::string& keyFile, std::string* error) {
  std::vector<std::string> out = keys;
  if (!keyFile.empty()) {
    std::ifstream in(keyFile, std::ios::binary);
    if (!in) {
      *error = cat("the session key file ", keyFile, " cannot be read: ", std::strerror(errno));
      return {};
    }
    std::string line;
    while (std::getline(in, line)) {
      // getline leaves the CR of a CRLF line ending, which would otherwise risk becoming part of
      // the key.
      if (line.ends_with('\r')) line.pop_back();
      const std::string_view key = ascii::trimBlanks(line);
      if (!key.empty()) out.emplace_back(key);
    }
  }
  // One short key refuses the whole list, including keys given directly.
  for (const std::string& key : out) {
    if (key.size() < kMinSessionKeyBytes) {
      *error = cat("a session key holds ", key.size(), " bytes, fewer than ", kMinSessionKeyBytes);
      return {};
    }
  }
  return out;
}

std::string signSession(const nlohmann::json& values, const std::vector<std::string>& keys,
                        std::string_view name, std::int64_t now, std::string* error) {
  if (keys.empty()) {
    *error = "the session has no key: give the Router secretKeys or secretKeyFile";
    return {};
  }
  const std::string payload =
      base64Url(values.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  const std::string issued = hex(now);
  // None of the three parts can contain a dot, so unsignSession can split at them.
  return cat(payload, '.', issued, '.', signature(keys.front(), name, payload, issued));
}

nlohmann::json unsignSession(std::string_view cookie, const std::vector<std::string>& keys,
                             std::string_view name, long long maxAge, std::int64_t now) {
  if (keys.empty() || cookie.size() > kMaxSessionCookieBytes) return nullptr;
  const std::size_t first = cookie.find('.');
  // Without a first dot the search is skipped, as npos + 1 would wrap to 0.
  const std::size_t second = first == std::string_view::npos ? first : cookie.find('.', first + 1);
  if (second == std::string_view::npos || cookie.find('.', second + 1) != std::string_view::npos) {
    return nullptr;
  }
  const std::string_view payload = cookie.substr(0, first);
  const std::string_view issued = cookie.substr(first + 1, second - first - 1);
  const std::string_view given = cookie.substr(second + 1);
  // Fifteen hex digits are 60 bits, so stoll below can neither overflow nor meet text it would
  // throw on.
  if (issued.empty() || issued.size() > 15 ||
      issued.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return nullptr;
  }
  // Negative when the cookie was issued ahead of now. At now = 1000, "424" (1060) gives -60 and is
  // taken, while "425" gives -61 and is refused.
  const long long age = now - std::stoll(std::string(issued), nullptr, 16);
  if (age < -kClockSkewSeconds || age > maxAge) return nullptr;
  bool signedByOne = false;
  // Goes on after a match, so the work does not depend on which key signed.
  for (const std::string& key : keys) {
    const std::string wanted = signature(key, name, payload, issued);
    // sodium_memcmp reads the same number of bytes from both sides, so the sizes must be compared
    // first.
    if (!wanted.empty() && wanted.size() == given.size() &&
        sodium_memcmp(wanted.data(), given.data(), wanted.size()) == 0) {
      signedByOne = true;
    }
  }
  std::string json;
  if (!signedByOne || !unbase64Url(payload, &json)) return nullptr;
  // With exceptions off, broken JSON gives a discarded value, which is no object and so ends as
  // null.
  nlohmann::json values = nlohmann::json::parse(json, nullptr, false);
  return values.is_object() ? values : nlohmann::json(nullptr);
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string newSessionKeyFile(const std::string& path) {
  unsigned char key[32];
  // Must come before the random bytes are drawn. It returns 1 when the library is already started,
  // so only a negative result is a failure.
  if (sodium_init() < 0) return "libsodium cannot start";
  randombytes_buf(key, sizeof key);
  std::string text;
  // High half first: 0x3f becomes "3f". readSessionKeys does not decode this, so the key in use is
  // the 64 characters of text.
  for (const unsigned char b : key) text += cat("0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]);
  text.push_back('\n');
  // O_EXCL makes an existing path an error, so a key already there is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return cat("cannot create ", path, ": ", std::strerror(errno));
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return written ? std::string() : cat("cannot write ", path);
}

// Anything but an object, such as the null from unsignSession, becomes an empty session.
Session::Session(nlohmann::json values, bool hadCookie)
    : values_(values.is_object() ? std::move(values) : nlohmann::json::object()), hadCookie_(hadCookie) {}

// Returns a reference into the session, valid until that key is removed or the session cleared. A
// missing key refers to one shared null.
const nlohmann::json& Session::get(std::string_view key) const {
  static const nlohmann::json kNull;
  const auto it = values_.find(key);
  return it == values_.end() ? kNull : *it;
}

std::string Session::value(std::string_view key, std::string_view fallback) const {
  const nlohmann::json& v = get(key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

bool Session::contains(std::string_view key) const { return values_.contains(key); }

// Marks the session modified even when the new value equals the old, whereas remove does so only
// if the key existed.
void Session::set(std::string_view key, nlohmann::json value) {
  values_[std::string(key)] = std::move(value);
  modified_ = true;
}

void Session::remove(std::string_view key) {
  if (values_.erase(std::string(key)) > 0) modified_ = true;
}

void Session::clear() {
  values_ = nlohmann::json::object();
  modified_ = true;
}

}  // namespace trvk::sdk
