#include "pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "process.hpp"

namespace pictitle::testing {
namespace {

struct Signal {
  std::string awaited;
  int number = 0;
};

// Reads the terminal `master` into `shown` until it holds `awaited`; false
// when the terminal ended or `deadline` passed first.
bool awaitShown(int master, const std::string& awaited, std::string& shown,
                std::chrono::steady_clock::time_point deadline) {
  while (shown.find(awaited) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{master, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

TerminalResult runWith(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& workingDirectory,
                       OnTerminal which, std::chrono::seconds limit,
                       unsigned short columns,
                       const std::optional<Signal>& signal) {
  TerminalResult result;
  termios raw{};
  cfmakeraw(&raw);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, &raw, &size) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return result;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    close(master);
    close(slave);
    return result;
  }

  ExecArguments exec(argv, environment);
  const std::string directory = workingDirectory.string();
  const int outFd = which == OnTerminal::kErr ? pipeFds[1] : slave;
  const int errFd = which == OnTerminal::kOut ? pipeFds[1] : slave;

  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || devNull < 0 ||
        dup2(devNull, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
        chdir(directory.c_str()) != 0) {
      _exit(127);
    }
    execve(exec.argv()[0], exec.argv(), exec.envp());
    _exit(127);
  }
  close(slave);
  close(pipeFds[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(master);
    close(pipeFds[0]);
    return result;
  }

  std::string* piped = which == OnTerminal::kErr ? &result.out : &result.err;
  if (signal) {
    if (awaitShown(master, signal->awaited, result.terminal,
                   std::chrono::steady_clock::now() + limit)) {
      kill(pid, signal->number);
    } else {
      ADD_FAILURE() << argv[0] << " never showed " << signal->awaited;
    }
  }
  result.exitStatus =
      collectUntilExit(pid, {master, pipeFds[0]}, {&result.terminal, piped},
                       limit, master, argv[0]);
  return result;
}

}  // namespace

TerminalResult runInTerminal(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& environment,
    const std::filesystem::path& workingDirectory, OnTerminal which,
    std::chrono::seconds limit, unsigned short columns) {
  return runWith(argv, environment, workingDirectory, which, limit, columns,
                 std::nullopt);
}

TerminalResult signalInTerminal(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& environment,
    const std::filesystem::path& workingDirectory, const std::string& awaited,
    int signal, std::chrono::seconds limit) {
  return runWith(argv, environment, workingDirectory, OnTerminal::kBoth, limit,
                 200, Signal{awaited, signal});
}

}  // namespace pictitle::testing
