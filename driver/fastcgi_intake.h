// The FastCGI responder's connections: one intake thread (poll,
// non-blocking sockets) accepts them and reads each request's
// BEGIN_REQUEST, PARAMS and STDIN within a deadline for each phase and the
// body budget; a request read whole goes to a pool of workers, which serve
// it (fastcgi_answer.h) and give the connection back; the intake then reads
// a kept one (FCGI_KEEP_CONN) for its next request, as a new connection,
// and closes any other after the web server has closed its side.
#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>

#include "driver/fastcgi_listen.h"
#include "driver/fastcgi_options.h"
#include "platform/services.h"

namespace trvk {

// Serves the connections of listener with options.workers workers until
// stopRequested is set (by a signal that waitMask lets in while the intake
// waits), then until every request taken is answered and every connection
// closed. The most bytes of request bodies held at once; nullopt, with the
// reason written, when the intake cannot be set up.
std::optional<std::size_t> serveFastCgiConnections(const FastCgiListener& listener,
                                                   const FastCgiOptions& options,
                                                   const Services& services,
                                                   const sigset_t& waitMask,
                                                   const volatile sig_atomic_t& stopRequested);

}  // namespace trvk
