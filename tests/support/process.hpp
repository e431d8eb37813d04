// Runs a program as a child process with its own environment and working
// directory and collects what it wrote.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pictitle::testing {

struct ProcessResult {
  int exitStatus = -1;  // the exit status, or -1 when killed by a signal
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
};

// Runs `argv` (argv[0] is the program's path) with exactly `environment` as
// its environment, in `workingDirectory`, with standard input closed. A
// child still running after `limit` is killed and the test fails.
[[nodiscard]] ProcessResult runProcess(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& environment,
    const std::filesystem::path& workingDirectory,
    std::chrono::seconds limit = std::chrono::seconds(60));

// The parts that every runner of a child shares.

// `argv` and `environment` as the null-ended arrays that execve takes.
class ExecArguments {
 public:
  ExecArguments(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& environment);
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;
  ExecArguments(ExecArguments&&) = delete;
  ExecArguments& operator=(ExecArguments&&) = delete;
  ~ExecArguments() = default;

  [[nodiscard]] char* const* argv() { return argp_.data(); }
  [[nodiscard]] char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argp_;
  std::vector<char*> envp_;
};

// Reads each of `fds` to its end into its sink until `limit` has passed,
// then kills `pid` (and the test fails, naming `program`), waits for it and
// closes the descriptors. A descriptor is closed at its end, except
// `keepOpen` (a terminal's master: closing it before the child has ended
// hangs the terminal up, which sends the child SIGHUP). Returns the exit
// status, or -1 when the child was killed by a signal.
[[nodiscard]] int collectUntilExit(pid_t pid, std::array<int, 2> fds,
                                   std::array<std::string*, 2> sinks,
                                   std::chrono::seconds limit, int keepOpen,
                                   const std::string& program);

}  // namespace pictitle::testing
