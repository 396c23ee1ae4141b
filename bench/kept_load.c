/* kept_load: the application side alone, without trvk's responder: each of
 * CONNECTIONS threads keeps one connection to the application's socket and
 * sends a recorded event frame (bench/event_frame.cpp) again as soon as the
 * reply to the last has been read whole, for SECONDS. Prints the requests
 * answered per second. As bench/bridge.c, it checks nothing of the peer.
 *
 *   kept_load SOCKET FRAMEFILE CONNECTIONS SECONDS
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static char frame[1 << 16];
static ssize_t frameLength;
static struct sockaddr_un address = {.sun_family = AF_UNIX};
static atomic_long answered;
static atomic_int stop;

static void* client(void* unused) {
  (void)unused;
  static _Thread_local char reply[1 << 16];
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("kept_load: connect");
    exit(1);
  }
  while (!atomic_load(&stop)) {
    if (send(fd, frame, (size_t)frameLength, MSG_NOSIGNAL) != frameLength) {
      perror("kept_load: send");
      exit(1);
    }
    size_t have = 0;
    for (;;) {
      ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
      if (n <= 0) {
        fprintf(stderr, "kept_load: the application closed the connection\n");
        exit(1);
      }
      have += (size_t)n;
      if (have >= 12) {
        const unsigned char* h = (const unsigned char*)reply;
        size_t body = (size_t)h[8] << 24 | (size_t)h[9] << 16 | (size_t)h[10] << 8 | h[11];
        if (have >= 12 + body) break;
      }
    }
    atomic_fetch_add(&answered, 1);
  }
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5 || strlen(argv[1]) >= sizeof address.sun_path) {
    fprintf(stderr, "usage: kept_load SOCKET FRAMEFILE CONNECTIONS SECONDS\n");
    return 2;
  }
  strcpy(address.sun_path, argv[1]);
  int file = open(argv[2], O_RDONLY | O_CLOEXEC);
  frameLength = file < 0 ? -1 : read(file, frame, sizeof frame);
  if (frameLength <= 0) return 2;
  close(file);
  int connections = atoi(argv[3]);
  double seconds = atof(argv[4]);
  if (connections < 1 || connections > 1024 || seconds <= 0) return 2;
  pthread_t threads[1024];
  struct timespec began, ended;
  clock_gettime(CLOCK_MONOTONIC, &began);
  for (int i = 0; i < connections; ++i) pthread_create(&threads[i], NULL, client, NULL);
  struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
  atomic_store(&stop, 1);
  long total = atomic_load(&answered);
  clock_gettime(CLOCK_MONOTONIC, &ended);
  for (int i = 0; i < connections; ++i) pthread_join(threads[i], NULL);
  double took = (double)(ended.tv_sec - began.tv_sec) + (double)(ended.tv_nsec - began.tv_nsec) / 1e9;
  printf("%.0f\n", (double)total / took);
  return 0;
}
