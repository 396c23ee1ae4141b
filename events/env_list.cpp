#include "events/env_list.h"

#include <algorithm>
#include <cstring>

#include "events/request_keywords.h"

namespace trvk {
namespace {

constexpr std::string_view kSeparator = request_keywords::kEnvSeparator;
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

// Calls visit(head, tail) for each entry of the list, in order; the entry's
// text is head followed by tail. An ordinary entry is its own text (tail
// empty), a query entry "QUERY_STRING=" and the query text, and when no entry
// was a query entry and there is a query text, one such entry comes last.
// Both lists and both their passes (measure, fill) walk the environment
// through this one function, so they cannot disagree on what an entry is.
//
// A query entry while the query text is absent is written as "QUERY_STRING="
// with an empty value: the application then sees the same (empty) query in
// the list as in 'kfor', never a stale value the server set before a config
// file replaced it.
template <typename Visit>
void forEachEntry(char* const* env, std::optional<std::string_view> queryText, Visit visit) {
  const std::string_view query = queryValue(queryText);
  bool sawQueryEntry = false;
  for (char* const* entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    if (isQueryEntry(*entry)) {
      sawQueryEntry = true;
      visit(kQueryEntryHead, query);
    } else {
      visit(std::string_view(*entry), std::string_view());
    }
  }
  if (!sawQueryEntry && queryText.has_value()) visit(kQueryEntryHead, query);
}

}  // namespace

// The measure counts a separator for every entry, one more than is written;
// the spare two bytes hold the NUL behind a non-empty list.
bool buildEnvList(char* const* env, std::optional<std::string_view> queryText,
                  const Services& services, std::unique_ptr<char[]>* owner,
                  std::string_view* list) {
  std::size_t measured = 0;
  forEachEntry(env, queryText, [&](std::string_view head, std::string_view tail) {
    measured += head.size() + tail.size() + kSeparator.size();
  });

  std::unique_ptr<char[]> buffer = services.allocate(Allocation::kEnvironmentList, measured == 0 ? 1 : measured);
  if (!buffer) return false;

  char* at = buffer.get();
  bool first = true;
  forEachEntry(env, queryText, [&](std::string_view head, std::string_view tail) {
    if (!first) at = put(at, kSeparator);
    first = false;
    at = put(put(at, head), tail);
  });
  *at = '\0';

  *list = std::string_view(buffer.get(), std::size_t(at - buffer.get()));
  *owner = std::move(buffer);
  return true;
}

bool buildEnvEntries(char* const* env, std::optional<std::string_view> queryText,
                     const Services& services, std::unique_ptr<char[]>* owner,
                     std::string_view* list) {
  std::size_t measured = 0;
  forEachEntry(env, queryText, [&](std::string_view head, std::string_view tail) {
    measured += head.size() + tail.size() + 1;
  });

  // An empty list still needs a buffer for its view to point into.
  std::unique_ptr<char[]> buffer = services.allocate(Allocation::kEnvironmentEntries, measured == 0 ? 1 : measured);
  if (!buffer) return false;

  char* at = buffer.get();
  forEachEntry(env, queryText, [&](std::string_view head, std::string_view tail) {
    at = put(put(at, head), tail);
    *at++ = '\0';
  });

  *list = std::string_view(buffer.get(), std::size_t(at - buffer.get()));
  *owner = std::move(buffer);
  return true;
}

}  // namespace trvk
