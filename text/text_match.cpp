#include "text/text_match.h"

#include <algorithm>
#include <cstdint>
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

std::size_t findByteOrEnd(std::string_view text, std::size_t from, unsigned char a,
                          unsigned char b) {
  // The body of a POST is searched for form arguments, and it may be many
  // megabytes: 32 bytes a step, for both bytes and the NUL at once, so that
  // the text is read once and not once for its end and again for each
  // candidate.
  using Block = unsigned char __attribute__((vector_size(16)));
  Block va, vb, zero;
  for (int i = 0; i < 16; ++i) {
    va[i] = a;
    vb[i] = b;
    zero[i] = 0;
  }
  const char* const base = text.data();
  const std::size_t n = text.size();
  while (from <= n && n - from >= 32) {
    Block x, y;
    std::memcpy(&x, base + from, sizeof x);
    std::memcpy(&y, base + from + 16, sizeof y);
    const auto hit = (x == va) | (x == vb) | (x == zero) | (y == va) | (y == vb) | (y == zero);
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
    from += 32;
  }
  for (; from < n; ++from) {
    const auto c = static_cast<unsigned char>(base[from]);
    if (c == a || c == b || c == 0) return from;
  }
  return n;
}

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

  const unsigned char first = static_cast<unsigned char>(pattern[0]);
  const unsigned char lower = static_cast<unsigned char>(fold(first));
  const unsigned char upper = lower >= 'a' && lower <= 'z' ? lower - ('a' - 'A') : lower;
  for (std::size_t p = 0;; ++p) {
    p = findByteOrEnd(text, p, lower, upper);
    if (p == text.size() || text[p] == '\0') return std::nullopt;
    if (text.size() - p < pattern.size()) return std::nullopt;
    // A NUL inside ends the text there, and the pattern holds none.
    std::size_t k = 1;
    while (k < pattern.size() && fold(static_cast<unsigned char>(text[p + k])) ==
                                     fold(static_cast<unsigned char>(pattern[k]))) {
      ++k;
    }
    if (k == pattern.size()) return p;
  }
}

}  // namespace trvk
