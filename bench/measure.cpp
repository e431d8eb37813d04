// Runs one command and reports its wall time in microseconds and its peak
// resident set size in KiB, appended as a line "WALL_US MAXRSS_KIB" to the
// file named by the first argument. The command inherits the
// environment, standard input and output; the exit status is the
// command's.
//
// Usage: measure REPORT_FILE COMMAND [ARG...]
// Build: g++ -O2 -std=c++20 -o measure measure.cpp
//
// The clock starts right before posix_spawn and stops when wait4 returns,
// so the figure holds the command's own start-up and exit and nothing of a
// shell's; ru_maxrss is the command's own peak (Linux reports it in KiB).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: measure REPORT_FILE COMMAND [ARG...]\n");
    return 2;
  }
  timespec start{}, stop{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = 0;
  if (const int rc =
          posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ);
      rc != 0) {
    std::fprintf(stderr, "measure: %s: %s\n", argv[2], std::strerror(rc));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return 127;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &stop);
  const long long micros = (stop.tv_sec - start.tv_sec) * 1000000LL +
                           (stop.tv_nsec - start.tv_nsec) / 1000;
  if (std::FILE* report = std::fopen(argv[1], "a")) {
    std::fprintf(report, "%lld %ld\n", micros, usage.ru_maxrss);
    std::fclose(report);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
