// What trvkctl's commands share, inside the tool: each command's entry
// point, as the command table (trvkctl.cpp) calls it, and the checks and
// readers more than one of them needs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace trvk::ctl {

// Reads the site file when $TRVK_RUNTIME_DIR is unset (trvkctl_site.cpp):
// its folders become $TRVK_RUNTIME_DIR, and $TRVK_DUMP_DIR and
// $TRVK_LOG_DIR where those are unset, and root then runs as the owner of
// the site's runtime folder. A command that creates the runtime folder
// (send) is refused to root when the site's does not exist yet. false,
// said on err, when the command cannot go on.
bool takeSiteSettings(bool creates, std::FILE* err);

// Every command but help works in the runtime folder; one that is not
// trusted is named with its reason before anything is tried in it.
// When present is given, nothing is created: *present tells that there is
// a registry to read (a command that only looks, such as list, then shows
// none without making a folder).
bool runtimeFolderTrusted(std::FILE* err, bool* present = nullptr);

// trvk is handed an absolute PATH_TRANSLATED, and registrations hold
// absolute bundle paths: a relative path is taken from the current folder.
std::string absolutePath(const std::string& path);

// `send` (trvkctl_send.cpp): args are those after the command's name.
int sendCommand(const std::vector<std::string_view>& args, std::FILE* in, std::FILE* out,
                std::FILE* err);

}  // namespace trvk::ctl
