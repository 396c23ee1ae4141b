// The intake on arbitrary CGI variables and bodies, then target resolution on
// what it left. The input is one flag byte (bit i set: variable i is set),
// then the values of REQUEST_METHOD, QUERY_STRING, CONTENT_LENGTH and
// PATH_TRANSLATED, each ended by a NUL, then the body.
//
// Paths are taken inside a folder of the fuzzer's own (the working folder
// while an input runs, and the prefix of an absolute path), so that a path
// the fuzzer makes up can never open a device or a pipe on this machine; the
// folder holds config files and an applet-like file for the chain to find.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "core/request_state.h"
#include "diag/dump_log.h"
#include "driver/cgi_intake.h"
#include "fuzz/fuzz_check.h"
#include "platform/services.h"
#include "target/target_resolution.h"
#include "text/text_match.h"

using trvk::fuzz::require;

namespace {

constexpr const char* kVariables[] = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH",
                                      "PATH_TRANSLATED"};
// Larger allocations are refused as if memory were short: a CONTENT_LENGTH
// of 2 GB must take the failure path, not the fuzzer's memory.
constexpr std::size_t kMaxAllocation = 1 << 20;

std::string folder;
int folderFd = -1;
int startFd = -1;  // the working folder the fuzzer was started in
std::string dumpPath;
trvk::Services services;

std::unique_ptr<char[]> allocateBounded(trvk::Allocation, std::size_t size) {
  if (size > kMaxAllocation) return nullptr;
  return std::unique_ptr<char[]>(new char[size]);
}

// A large body's memory file is bounded the same way.
trvk::OSErr createMemoryFileBounded(std::size_t size, std::unique_ptr<trvk::MemoryFile>* out) {
  if (size > kMaxAllocation) return trvk::memFullErr;
  return trvk::MemoryFile::create(size, out);
}

void removeFolder() {
  std::system(("rm -rf '" + folder + "'").c_str());
  unlink(dumpPath.c_str());
}

// The path the fuzzer chose, confined to the folder; empty when it climbs.
bool confine(std::string_view path, std::string* confined) {
  if (path.find("..") != std::string_view::npos) return false;
  *confined = path.starts_with('/') ? folder + std::string(path) : std::string(path);
  return true;
}

void checkIntake(const trvk::RequestState& state, std::string_view body, const char* length,
                 const std::string& path) {
  if (length == nullptr) {
    require(state.bodyText == trvk::kNoStdinBuffer, "no CONTENT_LENGTH: the placeholder");
  } else {
    const std::size_t n = std::size_t(trvk::contentLengthValue(length));
    require(state.bodyText && *state.bodyText == body.substr(0, n), "the body as it came, cut at n");
    require(state.bodyText->size() <= n, "at most CONTENT_LENGTH bytes");
  }
  require(state.appPathText() == path, "the path text as set");
  require(state.appPathSize == (path.empty() ? trvk::kPathSpare : path.size()) + trvk::kPathSpare,
          "the path buffer's size");
  const bool get = trvk::strcmpL("GET", state.method.value_or("")) == 0;
  require(state.argText == (get ? state.queryText : state.bodyText), "argText follows the method");
}

void checkResolved(const trvk::RequestState& state) {
  require(std::memchr(state.appPath.get(), '\0', state.appPathSize) != nullptr,
          "path ends inside its buffer");
  require(state.newInstance == !trvk::strstrL(state.appPathText(), ".acgi").has_value(),
          "newInstance follows .acgi");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/trvk-fuzz-intake-XXXXXX";
  require(mkdtemp(pattern) != nullptr, "folder made");
  folder = pattern;
  folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  startFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(folderFd >= 0 && startFd >= 0, "folders open");
  std::ofstream(folder + "/site.cfg") << "trvk\nappName=Tool.acgi&noReopen\nmode=1\nbody\n";
  std::ofstream(folder + "/DummyPath") << "trvk\nappName=x\n";
  std::ofstream(folder + "/Tool.acgi") << "not a program\n";
  // Entries go to a dump folder inside the private one, not the machine's.
  setenv(trvk::kDumpFolderVariable, (folder + "/dump").c_str(), 1);
  dumpPath = trvk::dumpFolderPath() + "/dump_" + std::to_string(long(getpid())) + ".txt";
  services = trvk::systemServices();
  services.allocate = allocateBounded;
  services.createMemoryFile = createMemoryFileBounded;
  std::atexit(removeFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  std::string_view rest = trvk::fuzz::asText(data + 1, size - 1);
  std::string values[4];
  for (int i = 0; i < 4; ++i) values[i] = std::string(trvk::fuzz::takeUntil(&rest, '\0'));
  const std::string_view body = rest;

  std::string path;
  if ((flags & 8) != 0 && !confine(values[3], &path)) return 0;
  if ((flags & 8) != 0) values[3] = path;
  for (int i = 0; i < 4; ++i) {
    if ((flags >> i) & 1) {
      setenv(kVariables[i], values[i].c_str(), 1);
    } else {
      unsetenv(kVariables[i]);
    }
  }
  if ((flags & 8) == 0) path = trvk::kDummyPath;

  std::string bodyCopy(body);
  std::FILE* in = fmemopen(bodyCopy.data(), bodyCopy.size(), "r");
  require(in != nullptr, "body stream opens");
  trvk::RequestState state;
  const trvk::StepResult failed = trvk::readCgiRequest(state, services, environ, in);
  std::fclose(in);
  if (failed) {
    require(failed->message == trvk::kMsgPostArgs || failed->message == trvk::kMsgPathTranslated,
            "the intake fails only for a buffer");
  } else {
    checkIntake(state, body, (flags & 4) != 0 ? values[2].c_str() : nullptr, path);
    // Relative paths resolve in the folder, and the fuzzer's own relative
    // paths (its corpus folders) in the folder it started in.
    require(fchdir(folderFd) == 0, "into the folder");
    trvk::resolveTarget(state, services);
    require(fchdir(startFd) == 0, "back to the start folder");
    checkResolved(state);
  }
  // Refused paths leave dump-log entries; keep the file from growing with
  // every run.
  if (truncate(dumpPath.c_str(), 0) != 0) {
    // No refused path this time: there is no file to keep small.
  }
  return 0;
}
