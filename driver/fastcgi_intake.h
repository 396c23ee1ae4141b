// The FastCGI responder's connections, driven by readiness: one epoll set
// shared by the serving threads, every connection in it once
// (EPOLLONESHOT), each thread waiting in epoll_wait. The thread woken for a
// connection reads what has come (not blocking), and once a request is
// whole serves it itself (fastcgi_answer.h), writes the answer and puts the
// connection back in the set: a kept one (FCGI_KEEP_CONN) for its next
// request, any other until the web server has closed its side. No request
// passes from one thread to another, and a connection that waits costs no
// thread. The process's own thread sweeps the connections for their
// deadlines and takes the stop signals.
#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>

#include "driver/fastcgi_listen.h"
#include "driver/fastcgi_options.h"
#include "platform/services.h"

namespace trvk {

// Serves the connections of listener with options.workers threads until
// stopRequested is set (by a signal that waitMask lets in while the sweep
// waits), then until every request taken is answered and every connection
// closed. The most bytes of request bodies held at once; nullopt, with the
// reason written, when the responder cannot be set up.
std::optional<std::size_t> serveFastCgiConnections(const FastCgiListener& listener,
                                                   const FastCgiOptions& options,
                                                   const Services& services,
                                                   const sigset_t& waitMask,
                                                   const volatile sig_atomic_t& stopRequested);

}  // namespace trvk
