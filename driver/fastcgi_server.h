// The resident FastCGI responder: one process that serves many requests at
// once, each through the same steps a CGI request runs, with the request's
// FastCGI parameters as its environment, its FCGI_STDIN as the body and its
// FCGI_STDOUT as the response.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/services.h"

namespace trvk {

inline constexpr int kDefaultFastCgiWorkers = 64;
// A thread each. A worker holds a few descriptors at a time (its connection,
// an application's socket, a launch's pipes), so the whole pool stays within
// the usual limit of 1024 open descriptors.
inline constexpr int kMaxFastCgiWorkers = 256;
inline constexpr char kFastCgiWorkersVariable[] = "TRVK_FCGI_WORKERS";

// Whether the process was started as a CGI program: with GATEWAY_INTERFACE
// set, or else without an option (argv[1] beginning with "--"), without a
// systemd socket for this process, and with a standard input that is no
// listening socket. Costs one getsockopt on descriptor 0.
bool startedAsCgi(int argc, char** argv);

// Serves FastCGI until SIGTERM or SIGINT: then stops accepting, lets the
// requests in flight finish and returns 0. 2 for a usage error, 1 when the
// socket cannot be had.
int runFastCgi(int argc, char** argv, const Services& services);

// A read of the FastCGI library's from descriptor fd. While a worker's
// library reads a request's params from its connection, the bytes go
// through the worker's params budget (driver/fastcgi_params_budget.h): a read
// that would pass the limit fails with E2BIG, and the library gives up the
// request before it has taken them. Every other read is the library's own.
int readWithinParamsBudget(int fd, char* buffer, std::size_t length);

// The response as a FastCGI web server takes it: a CGI response, whose status
// travels in its Status header. Drops the first line of a response that
// begins with "HTTP" (the status line every trvk response starts with; trvk
// repeats its status in a Status header whenever the line holds one, and a
// response without that header, a wrapped answer, is a 200 either way) and
// passes every other byte as it comes. Fed in pieces of any size.
class StatusLineFilter {
 public:
  // The bytes of piece that go to the web server.
  std::string_view pass(std::string_view piece);
  // What is still held back at the end of the response.
  std::string_view finish();

 private:
  enum class Stage { deciding, skipping, passing };
  Stage stage = Stage::deciding;
  std::string held;  // at most the first four bytes, while deciding
  std::string out;
};

}  // namespace trvk
