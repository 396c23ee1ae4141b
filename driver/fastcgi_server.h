// The resident FastCGI responder: one process that serves many requests at
// once, each through the same steps a CGI request runs, with the request's
// FastCGI parameters as its environment, its FCGI_STDIN as the body and its
// FCGI_STDOUT as the response. Its settings are here; runFastCgi's steps
// are fastcgi_options.h, fastcgi_listen.h, fastcgi_intake.h and
// fastcgi_answer.h.
#pragma once

#include <cstddef>

#include "platform/services.h"

namespace trvk {

inline constexpr int kDefaultFastCgiWorkers = 64;
// The serving threads, the most requests served at once: each waits in
// epoll_wait for any connection and serves the requests it reads itself;
// connections that wait for their next bytes hold none. A worker holds a
// few descriptors at a time while it serves (an application's socket, a
// launch's pipes), so the whole pool stays within the usual limit of 1024
// open descriptors.
inline constexpr int kMaxFastCgiWorkers = 256;
inline constexpr char kFastCgiWorkersVariable[] = "TRVK_FCGI_WORKERS";

// The request bodies held in memory at once, by the requests being read and
// the requests being served: past it, a body waits (its connection is not
// read) until the bodies before it are served. A body larger than the whole
// budget is read once no other holds any.
inline constexpr std::size_t kDefaultFastCgiBodyBudget = std::size_t(256) << 20;
inline constexpr char kFastCgiBodyBudgetVariable[] = "TRVK_FCGI_BODY_BUDGET";

// The peers a responder on a TCP socket takes connections from: IP
// addresses separated by commas. A TCP socket is served only when it is a
// loopback address and this is given.
inline constexpr char kFastCgiPeersVariable[] = "FCGI_WEB_SERVER_ADDRS";

// The deadlines of a connection. From the connection to the end of its
// params; the body then has kFastCgiBodyGraceSeconds plus a second for
// every kFastCgiMinBytesPerSecond bytes it holds (a web server relays a slow
// upload as it comes); the answer, written to the web server, the same, and
// never kFastCgiBodyGraceSeconds without a byte taken;
// after the answer a kept connection (FCGI_KEEP_CONN) has the deadline of a
// new one for its next request, and any other is closed when the web
// server has closed its side or after kFastCgiDrainSeconds, whatever it
// still sends.
inline constexpr int kFastCgiParamsSeconds = 30;
inline constexpr int kFastCgiBodyGraceSeconds = 30;
inline constexpr std::size_t kFastCgiMinBytesPerSecond = 1024;
inline constexpr int kFastCgiDrainSeconds = 2;

// Whether the process was started as a CGI program: with GATEWAY_INTERFACE
// set, or else without an option (argv[1] beginning with "--"), without a
// systemd socket for this process, and with a standard input that is no
// listening socket. Costs one getsockopt on descriptor 0.
bool startedAsCgi(int argc, char** argv);

// Serves FastCGI until SIGTERM or SIGINT: then stops accepting, lets the
// requests in flight finish and returns 0. 2 for a usage error, 1 when the
// socket cannot be had.
int runFastCgi(int argc, char** argv, const Services& services);

}  // namespace trvk
