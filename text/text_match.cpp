#include "text/text_match.h"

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
  if (at(pattern, 0) == 0) return 0;
  for (std::size_t p = 0; at(text, p) != 0; ++p) {
    std::size_t k = 0;
    while (at(pattern, k) != 0 && fold(at(text, p + k)) == fold(at(pattern, k))) ++k;
    if (at(pattern, k) == 0) return p;
  }
  return std::nullopt;
}

}  // namespace trvk
