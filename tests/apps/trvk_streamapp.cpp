// The application of the stream tests: it offers streams and answers in
// parts as the query asks ("mode=ticks&n=20&gap=100": n parts "tick <i>",
// gap milliseconds apart; "mode=forever&gap=50": parts until the client
// goes; "mode=closed": how many streams ended because the client went).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "sdk/trvk_app.h"
#include "sdk/trvk_stream.h"

namespace {

using trvk::PartWriter;
using trvk::sdk::Reply;
using trvk::sdk::Request;
using trvk::sdk::Response;

std::atomic<int> closedStreams{0};

// The value of name in a query of name=value pairs, "" when absent.
std::string field(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
  }
  return "";
}

Reply answer(const Request& request) {
  const std::string mode = field(request.query(), "mode");
  const int count = std::atoi(field(request.query(), "n").c_str());
  const auto gap = std::chrono::milliseconds(std::atoi(field(request.query(), "gap").c_str()));
  const Response head = Response::status(200).header("Content-Type", "text/plain");
  if (mode == "ticks") {
    return Reply::stream(head, [count, gap](PartWriter& out) {
      for (int i = 0; i < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(gap);
        if (!out.write("tick " + std::to_string(i) + "\n") || !out.flush()) return;
      }
    });
  }
  if (mode == "forever") {
    return Reply::stream(head, [gap](PartWriter& out) {
      for (int i = 0;; ++i) {
        if (!out.write("tick " + std::to_string(i) + "\n") || !out.flush()) {
          ++closedStreams;
          return;
        }
        std::this_thread::sleep_for(gap);
      }
    });
  }
  if (mode == "closed") return Reply::page(std::to_string(closedStreams.load()));
  return Reply::page("plain answer");
}

}  // namespace

int main() {
  trvk::sdk::AppOptions options;
  options.streams = true;
  options.workers = 4;
  trvk::sdk::Application app(answer, options);
  return app.run();
}
