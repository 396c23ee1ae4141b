#include "text/text_match.h"

#include <algorithm>
#include <cstring>

namespace trvk {
namespace {

// The byte at i, or the NUL that ends a C text when i lies past the view.
unsigned char at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// Folds the ASCII letters only, as tolower does in the C locale; bytes from
// 0x80 up stand for themselves whatever locale a caller may have set.
int fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

int strcmpL(std::string_view a, std::string_view b) {
  for (std::size_t i = 0;; ++i) {
    const int ca = fold(at(a, i));
    const int cb = fold(at(b, i));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

int strncmpL(std::string_view a, std::string_view b, int n) {
  for (std::size_t i = 0; n > 0 && i < static_cast<std::size_t>(n); ++i) {
    const int ca = fold(at(a, i));
    const int cb = fold(at(b, i));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

std::optional<std::size_t> strstrL(std::string_view text, std::string_view pattern) {
  // Both end at their first NUL, as C texts do.
  pattern = pattern.substr(0, std::min(pattern.size(), pattern.find('\0')));
  if (pattern.empty()) return 0;
  text = text.substr(0, std::min(text.size(), text.find('\0')));
  if (text.size() < pattern.size()) return std::nullopt;

  // The body of a POST is searched for form arguments, and it may be many
  // megabytes: find the candidates for the first byte with memchr (both of
  // its cases) rather than comparing byte by byte.
  const unsigned char first = static_cast<unsigned char>(pattern[0]);
  const unsigned char lower = static_cast<unsigned char>(fold(first));
  const unsigned char upper = lower >= 'a' && lower <= 'z' ? lower - ('a' - 'A') : lower;
  const std::size_t last = text.size() - pattern.size();  // the last possible start
  const char* const base = text.data();
  const auto next = [&](unsigned char c, std::size_t from) -> std::size_t {
    if (from > last) return std::string_view::npos;
    const void* hit = std::memchr(base + from, c, last - from + 1);
    return hit ? std::size_t(static_cast<const char*>(hit) - base) : std::string_view::npos;
  };
  std::size_t nextLower = next(lower, 0);
  std::size_t nextUpper = upper == lower ? std::string_view::npos : next(upper, 0);
  for (;;) {
    const std::size_t p = std::min(nextLower, nextUpper);
    if (p == std::string_view::npos) return std::nullopt;
    std::size_t k = 1;
    while (k < pattern.size() && fold(static_cast<unsigned char>(text[p + k])) ==
                                     fold(static_cast<unsigned char>(pattern[k]))) {
      ++k;
    }
    if (k == pattern.size()) return p;
    if (p == nextLower) nextLower = next(lower, p + 1);
    if (p == nextUpper) nextUpper = next(upper, p + 1);
  }
}

}  // namespace trvk
