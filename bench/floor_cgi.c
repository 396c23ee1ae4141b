/* floor_cgi: the least a CGI program can do, a fixed response and exit.
 * Linked statically, it is the floor that the per-request benchmarks compare
 * trvk against. */
#include <unistd.h>

static const char kResponse[] =
    "HTTP/1.0 200 OK\nContent-type: text/plain\nContent-Length: 3\n\nok\n";

int main(void) {
  return write(1, kResponse, sizeof kResponse - 1) == (ssize_t)(sizeof kResponse - 1) ? 0 : 1;
}
