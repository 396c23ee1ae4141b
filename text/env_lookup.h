// The one way the request steps read a variable of the request's
// environment. A CGI request's environment is the process's own (environ);
// a FastCGI request's is the parameters its record stream carried, so no
// step may ask getenv.
#pragma once

#include <optional>
#include <string_view>

namespace trvk {

// The value of name in env, a NULL-terminated array of "NAME=value" texts
// like environ: what follows "name=" in the first entry that begins so, as
// getenv reads environ. The view points into env's entry, so it ends at a
// NUL and lives as long as env. Absent when no entry names it, when env is
// null, or when name is empty or holds '='.
std::optional<std::string_view> lookupVariable(char* const* env, std::string_view name);

}  // namespace trvk
