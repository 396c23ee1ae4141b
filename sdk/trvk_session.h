// A session kept in a signed cookie: session(request), an object of JSON
// values, under a Router with a secret key (sdk/trvk_router.h).
//
//   Router router({.secretKeyFile = "/etc/trvk/shop.key"});
//   router.post("/login", [&](const Request& request) {
//     session(request).set("user", form(request).data.fields.value("name"));
//     return redirect(router.urlFor("home"));
//   });
//
// The cookie holds the values themselves, readable by the client but not
// changeable, in the Python SDK's format, so one site may mix the two:
//
//   payload "." issued "." signature
//   payload    base64url (no '=') of the values as compact JSON, ASCII only
//   issued     the time it was signed, seconds since 1970 in lowercase hex
//   signature  base64url (no '=') of HMAC-SHA256(key,
//              "trvk.session" NUL name NUL payload NUL issued)
//
// under the first of the router's keys; every key is accepted, so a key is
// rotated by putting a new one in front. A cookie whose signature no key
// gives, older than its age limit (or from more than a minute ahead), longer
// than kMaxSessionCookieBytes or no such cookie at all reads as an empty
// session. HMAC-SHA256, the comparison in constant time and the random keys are
// libsodium's (Debian's libsodium-dev).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/trvk_app.h"

namespace trvk::sdk {

// Browsers keep a cookie of 4096 bytes with its name and attributes.
inline constexpr std::size_t kMaxSessionCookieBytes = 4000;
// A key shorter than this could be guessed.
inline constexpr std::size_t kMinSessionKeyBytes = 16;
inline constexpr long long kDefaultSessionMaxAge = 31LL * 24 * 3600;

// The keys, first the one that signs: keys as given, then each non-empty
// line of keyFile (blanks around it dropped) when keyFile is not empty. An
// error (in *error) for a file that cannot be read or a key under
// kMinSessionKeyBytes.
std::vector<std::string> readSessionKeys(const std::vector<std::string>& keys,
                                         const std::string& keyFile, std::string* error);

// The cookie value for values (an object) under keys[0], signed at now
// (seconds since 1970); "" with *error when there is no key.
std::string signSession(const nlohmann::json& values, const std::vector<std::string>& keys,
                        std::string_view name, std::int64_t now, std::string* error);
// The values of a cookie one of keys signed, at most maxAge seconds before
// now; null when it is no such cookie.
nlohmann::json unsignSession(std::string_view cookie, const std::vector<std::string>& keys,
                             std::string_view name, long long maxAge, std::int64_t now);

// Whether a and b are the same text, compared in a time that does not show
// where they differ (a password, a token); only their lengths may show.
bool sameSecret(std::string_view a, std::string_view b);

// Writes a new random key (32 bytes in hex and a line break) to a new file
// at path, mode 0600; an error text, "" when written.
std::string newSessionKeyFile(const std::string& path);

// The session's values. Any change marks it modified: it is then sent again.
class Session {
 public:
  Session() = default;
  Session(nlohmann::json values, bool hadCookie);

  // The value under key, null when there is none.
  const nlohmann::json& get(std::string_view key) const;
  // The text under key, fallback when there is none or it is no text.
  std::string value(std::string_view key, std::string_view fallback = {}) const;
  bool contains(std::string_view key) const;
  void set(std::string_view key, nlohmann::json value);
  void remove(std::string_view key);
  void clear();
  bool empty() const { return values_.empty(); }
  const nlohmann::json& values() const { return values_; }

  // After a change made through values() by other means.
  void markModified() { modified_ = true; }
  bool modified() const { return modified_; }
  bool hadCookie() const { return hadCookie_; }

 private:
  nlohmann::json values_ = nlohmann::json::object();
  bool modified_ = false;
  bool hadCookie_ = false;
};

// The session of the request a Router is answering (opened from its cookie
// on first use). Called for a request no Router answers, or under a router
// without a usable key, it ends the handler as a failure (500), logged.
Session& session(const Request& request);

}  // namespace trvk::sdk
