/* pairs: runs several CGI-style commands in turn, round after round
 * (A B C A B C ...), and reports each one's median wall time and the median
 * of its per-round ratio to the first command. Running them interleaved keeps
 * drift in the machine's load from favouring whichever ran first.
 *
 *   pairs [-n rounds] [-w warmup] [-e envfile] [-i stdinfile] -- cmd1 args ; cmd2 ... ;
 *
 * Commands are separated by a lone ";". Each runs with exactly the
 * environment in envfile (one NAME=value a line; empty when none is given),
 * with stdinfile (or /dev/null) as standard input, and with standard output
 * drained through a pipe the way a web server reads it. A command whose
 * first word is @FILE runs with the environment in FILE instead. The bytes
 * each command wrote and its peak resident set (wait4) are reported too.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 8, kMaxRounds = 100000, kMaxEnv = 512, kDrainChunk = 1 << 20 };

static char** envOf[kMaxCommands];
static char drain[kDrainChunk];

static int compareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* values, int n) {
  qsort(values, (size_t)n, sizeof *values, compareDoubles);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static char** readEnvFile(const char* path) {
  char** envp = calloc(kMaxEnv + 1, sizeof(char*));
  FILE* f = fopen(path, "r");
  if (!f) { perror(path); exit(2); }
  char line[65536];
  int n = 0;
  while (n < kMaxEnv && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    if (line[0]) envp[n++] = strdup(line);
  }
  envp[n] = NULL;
  fclose(f);
  return envp;
}

/* One run: wall time in seconds, bytes written, peak RSS in KiB, and the
 * child's user plus system time. */
static int runOnce(char** argv, char** envp, const char* input, double* seconds, long long* bytes,
                   long* maxrssKb, double* cpuSeconds) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = open(input ? input : "/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  close(out[1]);
  long long total = 0;
  for (;;) {
    ssize_t got = read(out[0], drain, sizeof drain);
    if (got > 0) { total += got; continue; }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
  clock_gettime(CLOCK_MONOTONIC, &t1);
  *seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  *bytes = total;
  *maxrssKb = usage.ru_maxrss;
  *cpuSeconds = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int main(int argc, char** argv) {
  int rounds = 300, warmup = 20;
  const char* input = NULL;
  static char* noEnv[1] = {NULL};
  char** env = noEnv;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (i + 1 >= argc) break;
    if (!strcmp(argv[i], "-n")) rounds = atoi(argv[++i]);
    else if (!strcmp(argv[i], "-w")) warmup = atoi(argv[++i]);
    else if (!strcmp(argv[i], "-e")) env = readEnvFile(argv[++i]);
    else if (!strcmp(argv[i], "-i")) input = argv[++i];
    else { fprintf(stderr, "pairs: unknown option %s\n", argv[i]); return 2; }
  }
  if (rounds < 1 || rounds > kMaxRounds || i >= argc) {
    fprintf(stderr, "usage: pairs [-n rounds] [-w warmup] [-e envfile] [-i stdin] -- cmd ; cmd\n");
    return 2;
  }
  char** commands[kMaxCommands];
  int count = 0;
  ++i;
  while (i < argc && count < kMaxCommands) {
    envOf[count] = env;
    if (argv[i][0] == '@') envOf[count] = readEnvFile(argv[i++] + 1);
    commands[count++] = &argv[i];
    while (i < argc && strcmp(argv[i], ";") != 0) ++i;
    if (i < argc) argv[i++] = NULL;
  }
  double* times[kMaxCommands];
  double* ratios[kMaxCommands];
  double* cpu[kMaxCommands];
  long long bytes[kMaxCommands];
  long rss[kMaxCommands] = {0};
  for (int c = 0; c < count; ++c) {
    times[c] = calloc((size_t)rounds, sizeof(double));
    ratios[c] = calloc((size_t)rounds, sizeof(double));
    cpu[c] = calloc((size_t)rounds, sizeof(double));
  }
  for (int r = -warmup; r < rounds; ++r) {
    double t[kMaxCommands];
    for (int c = 0; c < count; ++c) {
      long kb = 0;
      double used = 0;
      if (runOnce(commands[c], envOf[c], input, &t[c], &bytes[c], &kb, &used) != 0) {
        fprintf(stderr, "pairs: %s failed\n", commands[c][0]);
        return 1;
      }
      if (r >= 0) {
        times[c][r] = t[c];
        cpu[c][r] = used;
        if (kb > rss[c]) rss[c] = kb;
      }
    }
    if (r >= 0)
      for (int c = 0; c < count; ++c) ratios[c][r] = t[c] / t[0];
  }
  printf("%-40s %10s %8s %8s %12s %10s\n", "command", "median_us", "ratio", "cpu_us", "out_bytes",
         "maxrss_kb");
  for (int c = 0; c < count; ++c) {
    printf("%-40.40s %10.1f %8.3f %8.1f %12lld %10ld\n", commands[c][0],
           median(times[c], rounds) * 1e6, median(ratios[c], rounds), median(cpu[c], rounds) * 1e6,
           bytes[c], rss[c]);
  }
  return 0;
}
