// The config-file reader on arbitrary files, then the branch that applies one
// to a request. The texts read stay within their line and body limits, the
// mark decides alone whether the file counts, and applying it keeps the path
// inside its buffer and puts the file's texts in front of the request's.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/request_state.h"
#include "fuzz/fuzz_check.h"
#include "platform/fd.h"
#include "platform/services.h"
#include "target/config_file.h"

using trvk::fuzz::require;

namespace {

// One file, rewritten for every input, in a folder of its own.
std::string folder;
std::string filePath;

// Neither text is empty: every string ends with an empty one, so the ends_with checks in
// checkApplied would then prove nothing.
constexpr std::string_view kQuery = "page=2";
constexpr std::string_view kBody = "x=1";

void writeInput(std::string_view bytes) {
  // O_TRUNC matters when a short input follows a longer one: without it the old tail would stay in
  // the file and the comparisons with bytes would fail.
  const int fd = open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "input file opens");
  require(trvk::writeAll(fd, bytes), "input file written");
  close(fd);
}

// Each text is read as a C string, so what is checked ends at its first NUL. An empty text passes
// the searches, since find locates an empty string at 0.
void checkTexts(std::string_view bytes, const trvk::ConfigTexts& texts) {
  const std::string_view args(texts.configArgs.get());
  const std::string_view query(texts.configQuery.get());
  const std::string_view body(texts.configBody.get());
  require(args.size() <= std::size_t(trvk::kConfigLineLength), "argument line within its limit");
  require(query.size() <= std::size_t(trvk::kConfigLineLength), "query line within its limit");
  require(body.size() <= std::size_t(trvk::kConfigBodyLength), "body within its limit");
  require(args.find('\n') == std::string_view::npos && query.find('\n') == std::string_view::npos,
          "lines without their line feed");
  require(bytes.find(args) != std::string_view::npos, "argument line comes from the file");
  require(bytes.find(query) != std::string_view::npos, "query line comes from the file");
  // An input holding a NUL has its body checked for length only; the two lines must be found in
  // the file either way.
  if (bytes.find('\0') == std::string_view::npos) {
    require(bytes.find(body) != std::string_view::npos, "body comes from the file");
  }
}

// Stores the whole allocation's size, spare room included, and hands the buffer to the caller.
// Bytes behind the copied NUL are left uninitialised.
std::unique_ptr<char[]> pathBuffer(std::size_t* size) {
  *size = filePath.size() + trvk::kPathSpare;
  std::unique_ptr<char[]> buffer(new char[*size]);
  std::memcpy(buffer.get(), filePath.c_str(), filePath.size() + 1);
  return buffer;
}

void checkApplied(const trvk::ConfigTexts& texts) {
  trvk::RequestState state;
  state.appPath = pathBuffer(&state.appPathSize);
  state.queryText = kQuery;
  state.bodyText = kBody;
  state.argText = kQuery;
  bool branchFlag = false;
  require(trvk::applyConfigFile(state, filePath.size(), trvk::systemServices(), &branchFlag),
          "a config file is applied");
  // The search is bounded by appPathSize and comes before the path is read as text, so a lost
  // terminator is reported here.
  require(std::memchr(state.appPath.get(), '\0', state.appPathSize) != nullptr,
          "path ends inside its buffer");
  const std::string_view path = state.appPathText();
  // The added slash keeps out a sibling whose name merely begins alike: with folder /tmp/a,
  // /tmp/ab/x fails.
  require(path.substr(0, folder.size() + 1) == folder + "/", "path stays in the file's folder");
  require(state.argText == kQuery, "argText is never replaced");

  const std::string_view query(texts.configQuery.get());
  const std::string_view body(texts.configBody.get());
  // Front and end are compared separately, leaving open what joins them: for a file query of a=1,
  // both a=1page=2 and a=1&page=2 pass.
  require(state.queryText && state.queryText->substr(0, query.size()) == query &&
              state.queryText->ends_with(kQuery),
          "query: the file's text in front of the request's");
  require(state.bodyText && state.bodyText->substr(0, body.size()) == body &&
              state.bodyText->ends_with(kBody),
          "body: the file's text in front of the request's");
}

// The file goes first because rmdir removes only an empty folder. After a failed require nothing
// is removed, as abort skips atexit handlers.
void removeFolder() {
  unlink(filePath.c_str());
  rmdir(folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char pattern[] = "/tmp/trvk-fuzz-config-XXXXXX";
  require(mkdtemp(pattern) != nullptr, "folder made");
  folder = pattern;
  filePath = folder + "/site.cfg";
  std::atexit(removeFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = trvk::fuzz::asText(data, size);
  writeInput(bytes);

  trvk::ConfigTexts texts;
  const int isConfig = trvk::checkForConfigFile(filePath.c_str(), trvk::systemServices(), &texts);
  // substr shortens itself to what is there, so an empty input or trv expects 0, while trvk alone
  // already expects 1.
  require(isConfig == (bytes.substr(0, 4) == "trvk" ? 1 : 0), "the mark alone decides");
  if (isConfig == 1) {
    checkTexts(bytes, texts);
    checkApplied(texts);
  }
  return 0;
}
