// body_app: a resident application for the benchmarks. It answers a POST with
// its body, unchanged (to the path's extra part "/length": the body's
// length), and anything else with a fixed two-byte text, so that
// what is measured is trvk's path and not the application's work. Both go
// out wrapped by trvk, the smallest answer an application can give, as the
// figures in docs/performance.md were taken. A large body, which arrives in
// a sealed memory file, goes back as that same file: nothing is copied.
// A file "<bundle path>.workers" beside it holding N gives it N workers
// (bench/common.sh writes it from $BODY_WORKERS).
#include <cstdlib>
#include <fstream>
#include <string>

#include "sdk/trvk_app.h"

int main() {
  trvk::sdk::AppOptions options;
  std::ifstream workers(trvk::sdk::chooseBundlePath(options) + ".workers");
  std::string count;
  if (std::getline(workers, count)) options.workers = std::atoi(count.c_str());
  return trvk::sdk::runApplication([](const trvk::sdk::Request& request) {
    if (request.method() == "POST") {
      auto file = request.bodyFile();
      if (request.pathInfo().ends_with("/length")) {
        // Only the body's length back: the upload alone is measured.
        return trvk::sdk::Reply::wrapped(std::to_string(file ? file->size() : request.body().size()));
      }
      if (file) return trvk::sdk::Reply::wrappedFile(std::move(file));
      return trvk::sdk::Reply::wrapped(std::string(request.body()));
    }
    return trvk::sdk::Reply::wrapped("ok");
  }, options);
}
