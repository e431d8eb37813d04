// Runs a program with a pseudo-terminal as its standard output, standard
// error or both, to see what a user at a terminal would see.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pictitle::testing {

// Which of the child's output streams is the terminal; the other is a pipe.
enum class OnTerminal { kOut, kErr, kBoth };

struct TerminalResult {
  int exitStatus = -1;   // the exit status, or -1 when killed by a signal
  std::string terminal;  // every byte written to the terminal, as written
  std::string out;       // standard output when it is a pipe
  std::string err;       // standard error when it is a pipe
};

// Runs `argv` (argv[0] is the program's path) with exactly `environment`,
// in `workingDirectory`, standard input closed, and the streams `which`
// names on a new pseudo-terminal `columns` wide. The terminal is in raw
// mode, so its bytes arrive unchanged (no CR added before LF). A child
// still running after `limit` is killed and the test fails.
[[nodiscard]] TerminalResult runInTerminal(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& environment,
    const std::filesystem::path& workingDirectory, OnTerminal which,
    std::chrono::seconds limit = std::chrono::seconds(60),
    unsigned short columns = 200);

// As runInTerminal, with both streams on the terminal, and once the
// terminal has shown `awaited` the child is sent `signal` (meanwhile only
// the terminal is read). A child that ends first fails the test.
[[nodiscard]] TerminalResult signalInTerminal(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& environment,
    const std::filesystem::path& workingDirectory, const std::string& awaited,
    int signal, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace pictitle::testing
