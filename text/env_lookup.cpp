/*
 * Walks the array in order and stops at the first entry that starts with the name and has '='
 * right after it, so QUERY skips QUERY_STRING=x.
 */
#include "text/env_lookup.h"

#include <cstring>

namespace trvk {

std::optional<std::string_view> lookupVariable(char* const* env, std::string_view name) {
  if (env == nullptr || name.empty() || name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  for (char* const* entry = env; *entry != nullptr; ++entry) {
    const char* text = *entry;
    if (std::strncmp(text, name.data(), name.size()) == 0 && text[name.size()] == '=') {
      return std::string_view(text + name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace trvk
