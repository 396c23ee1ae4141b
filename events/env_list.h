// The environment list: the whole CGI environment as one text, entries joined
// by "%%", every query entry carrying the request's current query text.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/services.h"

namespace trvk {

// Builds the list from env (a NULL-terminated array like environ) into a new
// buffer held by *owner, allocated through services; *list views its text,
// which the buffer follows with a NUL. false when the buffer cannot be
// allocated; the caller logs that.
bool buildEnvList(char* const* env, std::optional<std::string_view> queryText,
                  const Services& services, std::unique_ptr<char[]>* owner,
                  std::string_view* list);

}  // namespace trvk
