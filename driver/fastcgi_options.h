// The FastCGI responder's command line and the settings it takes from its
// own environment: which socket to serve, how many workers, and the body
// budget.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "driver/fastcgi_server.h"

namespace trvk {

// What trvk --help prints, and a usage error after its reason.
extern const char kFastCgiUsage[];

struct FastCgiOptions {
  std::optional<std::string> listen;  // --listen's socket; absent: a socket passed in
  int workers = kDefaultFastCgiWorkers;                // 1 to kMaxFastCgiWorkers
  std::size_t bodyBudget = kDefaultFastCgiBodyBudget;  // bytes, above 0
  bool help = false;
};

// Reads argv[1..argc) and, before them, $TRVK_FCGI_WORKERS and
// $TRVK_FCGI_BODY_BUDGET from env (an environ-like array; environ in the
// program), which the options override. false with *why set for a usage
// error.
bool parseFastCgiOptions(int argc, char* const* argv, char* const* env, FastCgiOptions* options,
                         std::string* why);

}  // namespace trvk
