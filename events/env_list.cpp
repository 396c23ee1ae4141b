#include "events/env_list.h"

#include <algorithm>
#include <cstring>

namespace trvk {
namespace {

constexpr std::string_view kSeparator = "%%";
constexpr std::string_view kQueryName = "QUERY_STRING";
constexpr std::string_view kQueryEntryHead = "QUERY_STRING=";

// A prefix test, so QUERY_STRING_UNESCAPED=... and a bare QUERY_STRING are
// query entries too; query_string=... is not.
bool isQueryEntry(const char* entry) {
  return std::strncmp(entry, kQueryName.data(), kQueryName.size()) == 0;
}

// The query text as the C text it stands for: up to its first NUL.
std::string_view queryValue(std::optional<std::string_view> queryText) {
  if (!queryText) return {};
  return queryText->substr(0, std::min(queryText->size(), queryText->find('\0')));
}

char* put(char* at, std::string_view text) {
  // An absent query text is an empty view with no data: memcpy must not see
  // its null pointer even for zero bytes.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

// A query entry while the query text is absent is written as "QUERY_STRING="
// with an empty value: the application then sees the same (empty) query in
// 'envt' as in 'kfor', never a stale value the server set before a config
// file replaced it.
bool buildEnvList(char* const* env, std::optional<std::string_view> queryText,
                  const Services& services, std::unique_ptr<char[]>* owner,
                  std::string_view* list) {
  const std::string_view query = queryValue(queryText);
  const std::size_t queryEntrySize = kQueryEntryHead.size() + query.size();

  std::size_t measured = 0;
  std::size_t entries = 0;
  bool sawQueryEntry = false;
  for (char* const* entry = env; entry != nullptr && *entry != nullptr; ++entry, ++entries) {
    if (isQueryEntry(*entry)) {
      sawQueryEntry = true;
      measured += queryEntrySize + kSeparator.size();
    } else {
      measured += std::strlen(*entry) + kSeparator.size();
    }
  }
  const bool append = !sawQueryEntry && queryText.has_value();
  if (append) measured += queryEntrySize + kSeparator.size();

  std::unique_ptr<char[]> buffer = services.allocate(measured == 0 ? 1 : measured);
  if (!buffer) return false;

  char* at = buffer.get();
  for (std::size_t index = 0; index < entries; ++index) {
    if (index != 0) at = put(at, kSeparator);
    if (isQueryEntry(env[index])) {
      at = put(put(at, kQueryEntryHead), query);
    } else {
      at = put(at, env[index]);
    }
  }
  if (append) {
    if (entries != 0) at = put(at, kSeparator);
    at = put(put(at, kQueryEntryHead), query);
  }
  *at = '\0';

  *list = std::string_view(buffer.get(), std::size_t(at - buffer.get()));
  *owner = std::move(buffer);
  return true;
}

}  // namespace trvk
