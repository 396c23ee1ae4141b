#include "text/arg_lookup.h"

#include <algorithm>
#include <cstddef>

#include "text/text_match.h"

namespace trvk {
namespace {

// The part of a view that a C text would hold: up to its first NUL.
std::string_view cText(std::string_view text) { return text.substr(0, text.find('\0')); }

// Whether the C text in text ends at i.
bool endsAt(std::string_view text, std::size_t i) { return i >= text.size() || text[i] == '\0'; }

// Where the name stands next, from pos on, and the offset right behind it:
// at pos itself, or behind an '&'. Absent when it stands nowhere further on.
std::optional<std::size_t> findName(std::string_view text, std::string_view name,
                                    std::string_view pattern, std::size_t pos) {
  const int k = static_cast<int>(name.size());
  if (strncmpL(name, text.substr(pos), k) == 0) return pos + name.size();
  const std::optional<std::size_t> match = strstrL(text.substr(pos), pattern);
  if (!match) return std::nullopt;
  return pos + *match + pattern.size();
}

}  // namespace

int getArgValue(std::optional<std::string_view> text, std::string_view name, std::string* dest,
                int limit) {
  if (!text) return 1;
  // Read as a C text: the first NUL ends it. The searches stop there
  // themselves, so a body of many megabytes is not read once more for it.
  const std::string_view args = *text;
  name = cText(name).substr(0, kMaxArgNameLength);
  // An empty name would match everywhere without ever moving on.
  if (name.empty()) return 1;
  std::string pattern(1, '&');
  pattern.append(name);

  std::size_t pos = 0;
  for (;;) {
    const std::optional<std::size_t> after = findName(args, name, pattern, pos);
    if (!after) return 1;
    if (endsAt(args, *after) || args[*after] == '&') {
      if (dest) dest->clear();
      return 0;
    }
    if (args[*after] == '=') {
      const std::string_view rest =
          args.substr(*after + 1).substr(0, static_cast<std::size_t>(std::max(limit, 0)));
      const std::size_t length = findByteOrEnd(rest, 0, '&', '&');
      if (dest) dest->assign(rest.substr(0, length));
      return 0;
    }
    // Only the beginning of a longer name: look further on.
    pos = *after;
  }
}

}  // namespace trvk
