// What the development server prints on the terminal: a line for each
// request (its time, method, target, status and how long it took); for a
// request the steps failed, the dump-log entries it left; after each
// request, the lines the applications added to their logs meanwhile (what
// they write on standard error: an SDK's traceback, a handler's own
// messages); and how an application that ended badly ended. Every text
// from a client or an application is written with its control bytes
// escaped, so that none reaches the terminal as a command.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/dev_server/dev_server_children.h"

namespace trvk {

// The most of an application's log one request prints, and of a line.
inline constexpr std::size_t kMaxLogBytesPerRequest = 16384;
inline constexpr std::size_t kMaxPrintedLine = 2000;

// "[HH:MM:SS] GET /Api.acgi/items?x=1 200 3.1 ms", without the line feed.
std::string requestLine(std::string_view clock, std::string_view method, std::string_view target,
                        unsigned status, std::chrono::microseconds took);

class Terminal {
 public:
  // logs: the runtime folder's logs/, read from where each file ends now.
  Terminal(std::FILE* out, std::string logs);

  // The request's line; entries (each ended by a line feed) below it, and
  // then the applications' new log lines.
  void request(std::string_view method, std::string_view target, unsigned status,
               std::chrono::microseconds took, std::string_view entries);
  void ending(const ChildEnding& ending);
  void note(std::string_view text);

 private:
  void printNewLogLines();

  std::FILE* out_;
  std::string logs_;
  std::mutex mutex_;
  std::map<std::string, long long> printedUpTo_;  // log file name: bytes printed
};

}  // namespace trvk
