// Runs a program as a child process with its own environment and working
// directory and collects what it wrote.
#pragma once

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

}  // namespace pictitle::testing
