/*
 * Checks that the filter's output does not depend on how the response is cut up: each response in
 * a table is fed at several piece sizes and must give the same bytes.
 */
#include "driver/fastcgi_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trvk {
namespace {

// The view pass returns points into the filter's own buffer, which the next call clears, so each
// result is copied into out before the next piece is fed.
std::string filtered(std::string_view response, std::size_t pieceSize) {
  StatusLineFilter filter;
  std::string out;
  for (std::size_t at = 0; at < response.size(); at += pieceSize) {
    out += filter.pass(response.substr(at, pieceSize));
  }
  out += filter.finish();
  return out;
}

TEST(StatusLineFilterTest, DropsTheStatusLineInPiecesOfAnySize) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::string_view response;
    std::string_view sent;
  } cases[] = {
      {"error response", "HTTP/1.1 404 Not Found\nStatus: 404 Not Found\n\nmsg",
       "Status: 404 Not Found\n\nmsg"},
      {"CR LF line ends", "HTTP/1.0 200 OK\r\nStatus: 200 OK\r\n\r\nb", "Status: 200 OK\r\n\r\nb"},
      {"only the first line", "HTTP/1.0 200 OK\nX: HTTP/1.0\n\nHTTP/1.0 x\n",
       "X: HTTP/1.0\n\nHTTP/1.0 x\n"},
      {"NUL bytes in the body", "HTTP/1.0 200 OK\n\na\0b"sv, "\na\0b"sv},
      {"no HTTP start passes whole", "Status: 200 OK\n\nbody", "Status: 200 OK\n\nbody"},
      {"a near miss passes whole", "HTTX/1.0 200\n\n", "HTTX/1.0 200\n\n"},
      {"shorter than HTTP", "HT", "HT"},
      {"empty", "", ""},
      {"status line without an end", "HTTP/1.0 200 OK", ""},
  };
  for (const auto& c : cases) {
    // Sizes 1, 2 and 3 split the four bytes of "HTTP" over several calls, 5 decides and starts
    // skipping within one call, and 4096 holds each response whole.
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5),
                              std::size_t(4096)}) {
      EXPECT_EQ(filtered(c.response, piece), c.sent) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace trvk
