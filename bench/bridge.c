/* bridge: the least a CGI program that hands the request to a resident
 * application can do, the floor of trvk's design. It reads a recorded event
 * frame (bench/event_frame.cpp), connects to the application's socket, sends
 * the frame, reads the reply frame whole and writes a fixed response. No
 * config file, registry, credential check, environment or reply relay.
 *
 *   bridge SOCKET FRAMEFILE
 */
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static char frame[1 << 16];
static char reply[1 << 16];

int main(int argc, char** argv) {
  if (argc != 3 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 2;
  int file = open(argv[2], O_RDONLY | O_CLOEXEC);
  ssize_t length = file < 0 ? -1 : read(file, frame, sizeof frame);
  if (length <= 0) return 2;
  close(file);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strcpy(address.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  if (send(fd, frame, (size_t)length, MSG_NOSIGNAL) != length) return 1;
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
    if (n <= 0) return 1;
    have += (size_t)n;
    if (have >= 12) {
      const unsigned char* h = (const unsigned char*)reply;
      size_t body = (size_t)h[8] << 24 | (size_t)h[9] << 16 | (size_t)h[10] << 8 | h[11];
      if (have >= 12 + body) break;
    }
  }
  static const char response[] = "HTTP/1.0 200 OK\nContent-type: text/plain\nContent-Length: 2\n\nok";
  return write(1, response, sizeof response - 1) == sizeof response - 1 ? 0 : 1;
}
