/* body_floor: the least a bridge that passes a body out of band can do for
 * a large POST answered with its own body, without the application's round
 * trip: the body from standard input into a sealed memory file by the
 * kernel, a fixed header, and the file out to standard output by the
 * kernel. Linked statically; bench/large_body.sh times it beside trvk. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

static int copyAll(int to, int from, off_t* at, size_t count) {
  while (count > 0) {
    ssize_t n = sendfile(to, from, at, count);
    if (n <= 0) return -1;
    count -= (size_t)n;
  }
  return 0;
}

int main(void) {
  const char* length = getenv("CONTENT_LENGTH");
  size_t size = length ? strtoull(length, NULL, 10) : 0;
  int file = memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file < 0 || copyAll(file, 0, NULL, size) != 0) return 1;
  if (fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return 1;
  fcntl(1, F_SETPIPE_SZ, 1 << 20);
  char header[128];
  int n = snprintf(header, sizeof header,
                   "HTTP/1.0 200 OK\nContent-type: text/plain\nContent-Length: %zu\n\n", size);
  if (write(1, header, (size_t)n) != n) return 1;
  off_t at = 0;
  return copyAll(1, file, &at, size) == 0 ? 0 : 1;
}
