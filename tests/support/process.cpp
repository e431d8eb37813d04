#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace pictitle::testing {

ExecArguments::ExecArguments(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& environment) {
  strings_ = argv;
  for (const auto& [name, value] : environment) {
    strings_.push_back(name + "=" + value);
  }
  for (std::size_t i = 0; i < strings_.size(); ++i) {
    (i < argv.size() ? argp_ : envp_).push_back(strings_[i].data());
  }
  argp_.push_back(nullptr);
  envp_.push_back(nullptr);
}

int collectUntilExit(pid_t pid, std::array<int, 2> fds,
                     std::array<std::string*, 2> sinks,
                     std::chrono::seconds limit, int keepOpen,
                     const std::string& program) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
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
    const int ready = poll(polled, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(polled[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // Linux reports EIO on a terminal's master once every slave end is
        // closed.
        if (polled[i].fd != keepOpen) close(polled[i].fd);
        polled[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& entry : polled) {
    if (entry.fd >= 0 && entry.fd != keepOpen) close(entry.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (keepOpen >= 0) close(keepOpen);
  if (killed) ADD_FAILURE() << program << " did not finish in time";
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         const std::filesystem::path& workingDirectory,
                         std::chrono::seconds limit) {
  ProcessResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }

  ExecArguments exec(argv, environment);
  const std::string directory = workingDirectory.string();

  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 ||
        dup2(errPipe[1], 2) < 0 || chdir(directory.c_str()) != 0) {
      _exit(127);
    }
    execve(exec.argv()[0], exec.argv(), exec.envp());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  result.exitStatus =
      collectUntilExit(pid, {outPipe[0], errPipe[0]},
                       {&result.out, &result.err}, limit, -1, argv[0]);
  return result;
}

}  // namespace pictitle::testing
