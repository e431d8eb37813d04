#include "pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace pictitle::testing {

TerminalResult runInTerminal(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& environment,
    const std::filesystem::path& workingDirectory, OnTerminal which,
    std::chrono::seconds limit, unsigned short columns) {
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

  std::vector<std::string> envStrings;
  for (const auto& [name, value] : environment) {
    envStrings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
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
    execve(argp[0], argp.data(), envp.data());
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{master, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.terminal, piped};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // Linux reports EIO on the master once every slave end is closed.
        // The master stays open until the child has ended: closing it
        // hangs the terminal up, which sends the child SIGHUP.
        if (fds[i].fd != master) close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (fds[1].fd >= 0) close(fds[1].fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(master);
  if (killed) ADD_FAILURE() << argv[0] << " did not finish in time";
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace pictitle::testing
