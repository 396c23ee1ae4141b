// The values of one request, held by the driver for that request and handed
// to each step. A CGI process serves one request, so there the state lasts
// as long as the process; the FastCGI responder makes one for each request
// it reads off a connection.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mac_types.h"
#include "platform/memory_file.h"
#include "platform/process_manager.h"

namespace trvk {

class ConnectionPool;

// The body text when CONTENT_LENGTH is not set.
inline constexpr std::string_view kNoStdinBuffer = "no stdin buffer";
// The path text when PATH_TRANSLATED is not set.
inline constexpr char kDummyPath[] = "DummyPath";
// Spare bytes behind the path text, room for target resolution's rewrites.
inline constexpr std::size_t kPathSpare = 1024;

// A body that a resident server has read whole already (a FastCGI
// request's STDIN): its bytes, in a memory file when large, and how many.
struct GivenBody {
  std::string bytes;
  std::unique_ptr<MemoryFile> file;  // writable, of at least length bytes
  std::size_t length = 0;
};

struct RequestState {
  // REQUEST_METHOD and QUERY_STRING, in place; absent when not set.
  // queryText is replaced by the merged text of a config file.
  std::optional<std::string_view> method;
  std::optional<std::string_view> queryText;

  // The request body as bytes (NUL bytes included), the placeholder
  // kNoStdinBuffer, or the merged text of a config file.
  std::optional<std::string_view> bodyText;

  // Set when CONTENT_LENGTH is above 0: the request sent a body, whatever
  // its method, and 'post' carries it.
  bool bodySent = false;

  // The text searched for "appName" and "noReopen": queryText for GET, else
  // bodyText, chosen before any merge and never replaced.
  std::optional<std::string_view> argText;

  // The path buffer: appPathSize bytes holding a NUL-terminated path text
  // with kPathSpare bytes behind it.
  std::unique_ptr<char[]> appPath;
  std::size_t appPathSize = 0;

  // The launch mode.
  bool newInstance = false;
  bool reuseRunning = false;

  // Set when the request chose an application path that leaves its folder;
  // such a path is never launched.
  bool pathRefused = false;

  // Set when the request path names a named pipe, a socket or a device, or
  // trvk's own program: it is neither read nor launched, and its name is
  // kept for the dump log.
  bool specialItem = false;

  // The version of the file at appPath as target resolution's look at it
  // found it, when appPath is the request path and names a regular file: the
  // launch step holds a running instance's executable to it instead of
  // looking again.
  std::optional<ExecutableFile> appPathLooked;

  ProcessSerialNumber psn;
  // The entry of psn's process when the launch step found it running: the
  // send takes it instead of reading it again.
  std::optional<RegisteredProcess> found;

  // Set by a resident server: its connection to the web server, whose
  // hang-up ends the wait for the application's answer (SendRoute).
  int hangUpWatch = -1;
  // Set by a resident server: the connections it keeps open to the
  // applications, for the send to take one and keep its own (SendRoute).
  ConnectionPool* connections = nullptr;
  // Set where the answer may go out in parts as they come (a CGI request,
  // and the FastCGI responder's, whose output writes records at each flush):
  // an application whose entry offers streams is asked for a streamed
  // answer, and each part is written and flushed as it arrives.
  bool relaysParts = false;

  // The owner of bodyText while it is an allocated text (the body read from
  // standard input or the merged body); released after the 'post' parameter.
  std::unique_ptr<char[]> bodyBuffer;
  // Or, for a large body, the memory file it was read into (writable until
  // the 'post' parameter seals and takes it).
  std::unique_ptr<MemoryFile> bodyFile;
  // Set by a resident server that read the body itself: the intake takes
  // it in place of reading the request's stream.
  std::optional<GivenBody> givenBody;
  // Texts that live as long as the request's state.
  std::vector<std::unique_ptr<char[]>> keep;

  std::size_t appPathLength() const { return appPath ? std::strlen(appPath.get()) : 0; }
  std::string_view appPathText() const {
    return appPath ? std::string_view(appPath.get()) : std::string_view();
  }
};

}  // namespace trvk
