// echo: answers every request with a JSON picture of the event it received.
//
// The answer is a complete HTTP response,
//
//   HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n
//   {"class": "WWW\u00bd", "id": "sdoc", "pid": 4242, "params": [["envt", "TEXT", "..."], ...]}
//
// with every parameter in the order trvk put it; each string's characters
// U+0000 to U+00FF stand for the bytes of the same number (sdk/event_json.h).
// Copy the executable into a web folder as Echo.acgi to keep one instance
// running, or call it through echo.trvk for a new instance per request.
#include <unistd.h>

#include "sdk/event_json.h"
#include "sdk/trvk_app.h"

int main() {
  using trvk::sdk::Request;
  using trvk::sdk::Response;
  return trvk::sdk::runApplication([](const Request& request) {
    return Response::status(200, "OK")
        .header("Content-Type", "application/json")
        .body(trvk::sdk::describeEvent(request, long(getpid())));
  });
}
