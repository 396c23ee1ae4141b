// The streamed-download benchmark's application: "?mb=N&mode=stream"
// answers N MiB in parts of 64 KiB (Reply::stream), "?mb=N&mode=whole"
// the same bytes as one reply, as an application answers without streams.
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/trvk_app.h"
#include "sdk/trvk_stream.h"

namespace {

using trvk::sdk::Reply;
using trvk::sdk::Request;
using trvk::sdk::Response;

// Finds the first pair whose name matches exactly and returns its text undecoded, or an empty
// string. For "mode" in "mb=8&mode=stream", "mb=8" is skipped and "stream" returned.
std::string field(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    // The last pair has no '&', so the whole rest is dropped; npos + 1 would wrap to 0 and the
    // loop would never end.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
  }
  return "";
}

}  // namespace

int main() {
  trvk::sdk::AppOptions options;
  options.streams = true;
  options.workers = 2;
  const std::string block(64 * 1024, 'x');
  return trvk::sdk::runApplication(
      [&block](const Request& request) -> Reply {
        // A missing or non-numeric mb becomes 0, which gives an empty body.
        const long megabytes = std::atol(field(request.query(), "mb").c_str());
        // The announced length must match what both modes send: 16 blocks of 65536 bytes are
        // 1048576, which is 1 << 20.
        const Response head = Response::status(200)
                                  .header("Content-Type", "application/octet-stream")
                                  .header("Content-Length", std::to_string(megabytes << 20));
        if (field(request.query(), "mode") == "whole") {
          std::string all;
          all.reserve(std::size_t(megabytes) << 20);
          for (long i = 0; i < megabytes * 16; ++i) all += block;
          return Reply::response(Response(head).body(all));
        }
        // megabytes is copied because this lambda leaves the handler inside the Reply; block can
        // stay a reference, since main holds it until runApplication returns.
        return Reply::stream(head, [megabytes, &block](trvk::PartWriter& out) {
          for (long i = 0; i < megabytes * 16; ++i)
            if (!out.write(block) || !out.flush()) return;
        });
      },
      options);
}
