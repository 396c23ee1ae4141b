// Looking up one form argument in a text of the form name=value&name=value.
// Nothing is decoded: '+' and percent escapes stay as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trvk {

// Longer names are cut to this many characters.
inline constexpr int kMaxArgNameLength = 1000;

// 0 when the argument name stands in text (read up to its first NUL), 1 when
// it does not or text is absent. With dest, its value (at most limit
// characters; empty for a name without '=') is stored there; dest is left
// untouched when the result is 1. Names compare without regard to case; the
// first occurrence wins.
int getArgValue(std::optional<std::string_view> text, std::string_view name, std::string* dest,
                int limit);

}  // namespace trvk
