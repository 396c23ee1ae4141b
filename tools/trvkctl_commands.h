// What trvkctl's commands share, inside the tool: each command's entry
// point, as the command table (trvkctl.cpp) calls it, and the checks and
// readers more than one of them needs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace trvk::ctl {

// Every command but help works in the runtime folder; one that is not
// trusted is named with its reason before anything is tried in it.
bool runtimeFolderTrusted(std::FILE* err);

// trvk is handed an absolute PATH_TRANSLATED, and registrations hold
// absolute bundle paths: a relative path is taken from the current folder.
std::string absolutePath(const std::string& path);

// `send` (trvkctl_send.cpp): args are those after the command's name.
int sendCommand(const std::vector<std::string_view>& args, std::FILE* in, std::FILE* out,
                std::FILE* err);

}  // namespace trvk::ctl
