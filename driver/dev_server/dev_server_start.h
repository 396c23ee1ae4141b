// "trvk serve": how trvk starts the development server, the program
// trvk-serve installed beside it (dev_server.h).
#pragma once

namespace trvk {

// Whether the command line asks for the development server: "serve" as the
// first argument of a trvk that no web server started. A CGI request never
// does: a web server passes the words of a query without '=' as arguments
// (RFC 3875, 4.4), so "?serve" must stay a request.
bool asksForDevServer(int argc, char** argv);

// Replaces this process with trvk-serve from trvk's own folder, with
// argv[2..] as its arguments. Returns only when that fails: 1, having said
// why on standard error.
int startDevServer(int argc, char** argv);

}  // namespace trvk
