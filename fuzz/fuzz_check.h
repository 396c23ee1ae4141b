// What the fuzz targets share: stopping on a broken promise, and reading the
// fuzzer's bytes as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace trvk::fuzz {

// A broken invariant is a finding: stop with a message the fuzzer keeps
// beside the input that caused it.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The part of bytes before the first separator, and bytes moved past it; the
// whole of bytes (and bytes emptied) when there is none.
inline std::string_view takeUntil(std::string_view* bytes, char separator) {
  const std::size_t at = bytes->find(separator);
  const std::string_view head = bytes->substr(0, at);
  bytes->remove_prefix(at == std::string_view::npos ? bytes->size() : at + 1);
  return head;
}

// How many lines of text begin with what (at its start, or behind a line
// feed).
inline std::size_t countLinesStartingWith(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') ++n;
  }
  return n;
}

// Whether needle's bytes stand in haystack in order, not necessarily
// side by side.
inline bool isSubsequence(std::string_view needle, std::string_view haystack) {
  std::size_t i = 0;
  for (char c : haystack) {
    if (i < needle.size() && needle[i] == c) ++i;
  }
  return i == needle.size();
}

}  // namespace trvk::fuzz
