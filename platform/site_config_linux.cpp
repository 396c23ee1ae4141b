/*
 * Finds, checks and parses the site file. readSiteConfig opens the file, checks owner, mode and
 * size on the open descriptor, reads the text and hands it to parseSiteConfig, which splits it
 * into lines and fills a SiteConfig. The first fault ends the parse, and its line number goes into
 * the message the caller gets.
 */
#include "platform/site_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/app_log.h"
#include "platform/fd.h"

namespace trvk {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // '\r' is dropped at the end only, so a file with CRLF line ends reads the same.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::string_view unquoted(std::string_view value) {
  // The size test keeps a lone quote, which is its own first and last character, from counting as
  // a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

std::string* fieldFor(std::string_view name, SiteConfig* config) {
  if (name == "TRVK_RUNTIME_DIR") return &config->runtimeDir;
  if (name == "TRVK_DUMP_DIR") return &config->dumpDir;
  if (name == kLogFolderVariable) return &config->logDir;
  return nullptr;
}

bool isName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

}  // namespace

bool parseSiteConfig(std::string_view text, SiteConfig* config, std::string* why) {
  *config = SiteConfig{};
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // The last line may lack its '\n'. Without this case npos + 1 would wrap to 0 and the loop
    // would never end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    const auto fault = [&](const char* what) {
      *why = "line " + std::to_string(number) + " " + what;
      return false;
    };
    // Measured before trimming, so blanks and comment lines count too: 1023 characters pass, 1024
    // do not.
    if (raw.size() > kMaxSiteConfigLine) return fault("is longer than 1023 characters");
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    // Blanks are not allowed in a name, so "TRVK_LOG_DIR =/x" is refused.
    if (equals == std::string_view::npos || !isName(line.substr(0, equals)))
      return fault("is no NAME=VALUE");
    std::string* field = fieldFor(line.substr(0, equals), config);
    if (field == nullptr) continue;
    const std::string_view value = unquoted(line.substr(equals + 1));
    if (value.empty() || value.front() != '/') return fault("names no absolute path");
    // A later line for the same name wins. After a fault the fields already set remain, so *config
    // counts only when the result is true.
    field->assign(value);
  }
  return true;
}

std::string siteConfigPath() {
  const char* value = std::getenv(kSiteConfigVariable);
  if (value != nullptr && value[0] == '/') return value;
  return kSiteConfigPath;
}

SiteConfigResult readSiteConfig(const std::string& path, SiteConfig* config, std::string* why) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
  // then refuses it.
  const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return SiteConfigResult::kAbsent;
    *why = "the site file " + path + " cannot be read: " + std::strerror(errno);
    return SiteConfigResult::kRefused;
  }
  struct stat info {};
  // fstat looks at the opened file, so what is checked is what is read, even if the path is
  // renamed meanwhile.
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_uid != 0 && info.st_uid != geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "the site file " + path +
           " is no regular file of root's (or of this user's) closed to writing by others";
    return SiteConfigResult::kRefused;
  }
  if (info.st_size > off_t(kMaxSiteConfigBytes)) {
    *why = "the site file " + path + " holds more than 32768 bytes";
    return SiteConfigResult::kRefused;
  }
  // The size from fstat bounds the read, even if the file grows.
  std::string text(std::size_t(info.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += std::size_t(n);
  }
  // Cuts the zero bytes left over when the file turned out shorter.
  text.resize(have);
  std::string fault;
  if (!parseSiteConfig(text, config, &fault)) {
    *why = "the site file " + path + ": " + fault;
    return SiteConfigResult::kRefused;
  }
  return SiteConfigResult::kRead;
}

}  // namespace trvk
