// Joining text, and reading a number from it.
//
// Joining text without a std::string(...) around every piece:
//
//   cat("item ", id, " of ", count)            // "item 3 of 7"
//   cat(applicationPath(request), "/items/", p.get("id"))
//
// Each argument is text (anything a std::string_view is made from: a
// literal, a std::string, a string_view), a char, a bool ("true", "false"),
// an integer in decimal or a floating-point number in its shortest form that
// reads back the same (std::to_chars). Nothing is escaped: put a client's
// text in a page through escapeHtml.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace trvk::sdk {
namespace text_detail {

inline void append(std::string& out, std::string_view text) { out.append(text); }
// Before bool, which a pointer would otherwise convert to.
inline void append(std::string& out, const char* text) { out.append(text); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }

template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append(std::string& out, T number) {
  char buffer[64];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (r.ec == std::errc()) out.append(buffer, r.ptr);
}

}  // namespace text_detail

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (text_detail::append(out, parts), ...);
  return out;
}

// text as a number of that type when the whole text is one (decimal, as
// std::from_chars reads it: no blanks, no '+', no "0x"); none otherwise, or
// when it is out of range. A floating-point number may be "inf" or "nan".
template <class T>
  requires std::is_arithmetic_v<T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace trvk::sdk
