#include "driver/cgi_intake.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "diag/dump_entries.h"
#include "platform/large_buffer.h"
#include "text/env_lookup.h"
#include "text/text_match.h"

namespace trvk {
namespace {

// The largest CONTENT_LENGTH taken: the length is an int, as atoi gives it,
// and a larger number stops here instead of wrapping round to a small one.
constexpr long long kMaxContentLength = INT_MAX;
// The pipe size asked for around a large body (the most an unprivileged
// process may set by default).
constexpr int kLargePipeSize = 1 << 20;

// Reads up to count bytes as they come, NUL bytes included. stdio is asked
// for exactly what is still missing, so nothing behind the body is taken from
// the stream on the caller's behalf.
std::size_t readBody(char* buffer, std::size_t count, std::FILE* in) {
  std::size_t got = 0;
  while (got < count) {
    const std::size_t n = std::fread(buffer + got, 1, count - got, in);
    if (n == 0) break;  // the end of the stream, or an error that looks like it
    got += n;
  }
  return got;
}

// Reads the body when CONTENT_LENGTH is set; else leaves the placeholder.
StepResult readRequestBody(RequestState& state, const Services& services, char* const* env,
                           std::FILE* in) {
  state.bodyText = kNoStdinBuffer;
  const std::optional<std::string_view> contentLength = lookupVariable(env, "CONTENT_LENGTH");
  if (!contentLength) return std::nullopt;

  const std::size_t n = static_cast<std::size_t>(contentLengthValue(contentLength->data()));
  state.bodySent = n > 0;
  if (state.givenBody) {
    // Read already: at most CONTENT_LENGTH bytes of it count, as from a stream.
    GivenBody& given = *state.givenBody;
    const std::size_t got = std::min(n, given.length);
    if (given.file) {
      given.file->writable()[got] = '\0';
      state.bodyText = std::string_view(given.file->writable(), got);
      state.bodyFile = std::move(given.file);
    } else {
      given.bytes.resize(std::min(got, given.bytes.size()));
      state.bodyText = std::string_view(given.bytes.data(), given.bytes.size());
    }
    return std::nullopt;
  }
  // A large body goes straight into a memory file, which the 'post'
  // parameter then carries to the application without a copy.
  std::unique_ptr<MemoryFile> file;
  const int fd = ::fileno(in);
  if (n >= kMemoryFileThreshold && fd >= 0) {
    // A larger pipe lets the web server write more of the body at a time;
    // where the kernel refuses, it stays as it is.
    ::fcntl(fd, F_SETPIPE_SZ, kLargePipeSize);
  }
  std::size_t got = 0;
  // Standard input has not been read from before this: stdio holds none of
  // its bytes, and the kernel may copy them straight into the file.
  const OSErr copied = n >= kMemoryFileThreshold && fd >= 0 && services.createMemoryFileFrom != nullptr
                           ? services.createMemoryFileFrom(fd, n, &file, &got)
                           : paramErr;
  if (copied != noErr && copied != paramErr) {
    // Part of the body was taken and the file failed: nothing can read it again.
    writeToDump(dump_entry::kInputBuffer);
    return Failure{kMsgPostArgs, kStatusInternalError};
  }
  if (copied == noErr) {
    file->writable()[got] = '\0';
    state.bodyText = std::string_view(file->writable(), got);
    state.bodyFile = std::move(file);
    return std::nullopt;
  }
  if (n >= kMemoryFileThreshold && services.createMemoryFile != nullptr &&
      services.createMemoryFile(n, &file) == noErr) {
    got = readBody(file->writable(), n, in);
    file->writable()[got] = '\0';
    state.bodyText = std::string_view(file->writable(), got);
    state.bodyFile = std::move(file);
    return std::nullopt;
  }
  std::unique_ptr<char[]> buffer = services.allocate(Allocation::kRequestBody, n + 1);
  if (!buffer) {
    writeToDump(dump_entry::kInputBuffer);
    return Failure{kMsgPostArgs, kStatusInternalError};
  }
  adviseLargeBuffer(buffer.get(), n + 1);
  got = readBody(buffer.get(), n, in);
  // The NUL lets the body still be read as a C text, up to its first NUL.
  buffer[got] = '\0';
  state.bodyText = std::string_view(buffer.get(), got);
  state.bodyBuffer = std::move(buffer);
  return std::nullopt;
}

StepResult copyPathTranslated(RequestState& state, const Services& services, char* const* env) {
  const std::string_view path = lookupVariable(env, "PATH_TRANSLATED").value_or(kDummyPath);
  // An empty path still gets spare room twice over for the rewrites.
  const std::size_t m = path.empty() ? kPathSpare : path.size();
  std::unique_ptr<char[]> buffer = services.allocate(Allocation::kTranslatedPath, m + kPathSpare);
  if (!buffer) {
    writeToDump(dump_entry::kMallocError);
    return Failure{kMsgPathTranslated, kStatusInternalError};
  }
  std::memcpy(buffer.get(), path.data(), path.size());
  buffer[path.size()] = '\0';
  state.appPath = std::move(buffer);
  state.appPathSize = m + kPathSpare;
  return std::nullopt;
}

}  // namespace

int contentLengthValue(const char* text) {
  if (!text) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value >= kMaxContentLength) {
      value = kMaxContentLength;
      break;
    }
  }
  // A negative length has no buffer size that makes sense; it is read as an
  // empty body rather than failing the request, the way a missing or
  // malformed number is.
  if (negative) return 0;
  return static_cast<int>(value);
}

StepResult readCgiRequest(RequestState& state, const Services& services, char* const* env,
                          std::FILE* in) {
  state.method = lookupVariable(env, "REQUEST_METHOD");
  state.queryText = lookupVariable(env, "QUERY_STRING");
  if (StepResult failed = readRequestBody(state, services, env, in)) return failed;
  if (StepResult failed = copyPathTranslated(state, services, env)) return failed;
  // An absent method is an empty text, which is not "GET".
  state.argText = strcmpL("GET", state.method.value_or("")) == 0 ? state.queryText : state.bodyText;
  return std::nullopt;
}

}  // namespace trvk
