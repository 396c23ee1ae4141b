// The environment list: the whole CGI environment as one text, every query
// entry carrying the request's current query text. Two spellings of the same
// entries: 'envt' joins them by "%%" (what peers have always parsed, and
// ambiguous when a value holds "%%"), 'env0' ends each with a NUL, which no
// environment string can hold.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/services.h"

namespace trvk {

// Builds the "%%"-joined list from env (a NULL-terminated array like
// environ) into a new buffer held by *owner, allocated through services;
// *list views its text, which the buffer follows with a NUL. false when the
// buffer cannot be allocated; the caller logs that.
bool buildEnvList(char* const* env, std::optional<std::string_view> queryText,
                  const Services& services, std::unique_ptr<char[]>* owner,
                  std::string_view* list);

// The same entries, in the same order and with the same query entries, each
// followed by one NUL byte; an empty environment gives an empty text. Built
// like buildEnvList into *owner, *list viewing all of it (the NULs included).
bool buildEnvEntries(char* const* env, std::optional<std::string_view> queryText,
                     const Services& services, std::unique_ptr<char[]>* owner,
                     std::string_view* list);

}  // namespace trvk
