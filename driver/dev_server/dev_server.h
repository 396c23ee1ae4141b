// trvk serve: the development server. One command serves a folder over
// HTTP on the loopback address, with no web server, web-server user or
// folder made beforehand: each path that holds ".acgi" or ".trvk" runs
// through the same request steps as a CGI or FastCGI request (serveRequest,
// with the CGI environment built from the HTTP request and the body handed
// over), any other path is a file under the folder. HTTP itself is
// libmicrohttpd's, a thread for each connection, since a request's steps
// block while its application answers.
//
// The server runs as its own program, trvk-serve beside trvk, which trvk
// serve starts: the library and its TLS dependencies would otherwise be
// linked into the static trvk a web server starts for every request.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/services.h"

namespace trvk {

// The largest request body taken, as the deploy configurations allow
// (nginx's client_max_body_size 200m): a larger one is answered 413.
inline constexpr std::size_t kDevServerBodyLimit = std::size_t(200) << 20;
// Connections served at once, a thread each, and how long one may be idle.
inline constexpr unsigned kDevServerConnections = 64;
inline constexpr unsigned kDevServerIdleSeconds = 60;
// The memory a connection may use for its request's head (the request line
// and the headers): a larger head is answered 431.
inline constexpr std::size_t kDevServerHeadMemory = 64 << 10;
// How long the applications have to quit when the server stops.
inline constexpr std::chrono::milliseconds kDevServerQuitGrace{2000};

// Serves until SIGINT or SIGTERM: then stops listening, ends the
// applications it launched and removes the folders it made; 0. 2 for a
// usage error (a non-loopback address without --allow-remote among them),
// 1 when the folder or the socket cannot be had. argv[1..] are the
// arguments behind "serve".
int runDevServer(int argc, char** argv, const Services& services);

}  // namespace trvk
