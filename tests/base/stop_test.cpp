#include "base/stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pictitle {
namespace {

namespace fs = std::filesystem;

// What a child noted before it was stopped, and what it then did.
struct StopCase {
  const char* name;
  std::function<void(const fs::path& reservation)> meanwhile;
  bool forget;
  bool removed;
};

// In a child: the reservation `name` in `dir` and a progress line on
// `progress` noted, `meanwhile` done, then `signal` raised. Returns the
// child's wait status.
int stopChild(const fs::path& dir, const StopCase& row, int progress,
              int signal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    installStopHandlers();
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat status;
    if (dirFd < 0 || ::fstatat(dirFd, "beach.jpg", &status, 0) != 0) _exit(2);
    noteReservation(dirFd, "beach.jpg", fileStateOf(status));
    noteProgressLine(progress);
    row.meanwhile(dir / "beach.jpg");
    if (row.forget) {
      forgetReservation();
      forgetProgressLine();
    }
    ::raise(signal);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(StopHandlers, RemoveOnlyTheirOwnEmptyReservationAndEndByTheSignal) {
  const StopCase cases[] = {
      {"still the empty file made", [](const fs::path&) {}, false, true},
      {"written to since",
       [](const fs::path& path) { std::ofstream(path) << "image"; }, false,
       false},
      {"replaced by another empty file, made at another time",
       [](const fs::path& path) {
         const auto made = fs::last_write_time(path);
         fs::rename(path, path.parent_path() / "aside.jpg");
         std::ofstream{path};
         fs::last_write_time(path, made + std::chrono::seconds(1));
       },
       false, false},
      {"forgotten: the rename has ended it", [](const fs::path&) {}, true,
       false},
  };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& row : cases) {
      SCOPED_TRACE(std::string(strsignal(signal)) + ": " + row.name);
      const testing::TempDir dir;
      dir.write("beach.jpg", "");
      int pipeFds[2];
      ASSERT_EQ(::pipe(pipeFds), 0);

      const int status = stopChild(dir.path(), row, pipeFds[1], signal);

      ::close(pipeFds[1]);
      char erased[16];
      const ssize_t got = ::read(pipeFds[0], erased, sizeof erased);
      ::close(pipeFds[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), signal);
      EXPECT_EQ(fs::exists(dir.path() / "beach.jpg"), !row.removed);
      // The progress line is erased as the printer erases it.
      EXPECT_EQ(
          std::string(erased, got > 0 ? static_cast<std::size_t>(got) : 0),
          row.forget ? "" : "\r\x1b[K");
    }
  }
}

// A signal ignored when the process started (as nohup and a shell's
// background jobs leave SIGHUP and SIGINT) stays ignored.
TEST(StopHandlers, LeaveAnIgnoredSignalIgnored) {
  const testing::TempDir dir;
  dir.write("beach.jpg", "");
  const StopCase row{"ignored", [](const fs::path&) {}, false, false};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
  const int devNull = ::open("/dev/null", O_WRONLY);

  const int status = stopChild(dir.path(), row, devNull, SIGHUP);

  ::close(devNull);
  ::sigaction(SIGHUP, &previous, nullptr);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(dir.path() / "beach.jpg"));
}

}  // namespace
}  // namespace pictitle
