// Case-insensitive variants of strcmp, strncmp and strstr. Only the ASCII
// letters fold; every other byte stands for itself. The end of a view counts
// as the NUL that ends a C text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace trvk {

// 0 when a and b match and end together; else the folded byte of a minus that
// of b at the first difference, both taken as 0 to 255.
int strcmpL(std::string_view a, std::string_view b);

// As strcmpL over at most the first n positions; 0 when n is 0.
int strncmpL(std::string_view a, std::string_view b, int n);

// The first position from `from` on that holds a, b or a NUL; text.size()
// when there is none.
std::size_t findByteOrEnd(std::string_view text, std::size_t from, unsigned char a,
                          unsigned char b);

// Where the first match of pattern begins in text; 0 for an empty pattern.
std::optional<std::size_t> strstrL(std::string_view text, std::string_view pattern);

}  // namespace trvk
