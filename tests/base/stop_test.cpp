#include "base/stop.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

// Where the undos of a child write what they did.
volatile sig_atomic_t undoFd = -1;

template <char kLetter>
void writeLetter() {
  const char letter = kLetter;
  (void)!::write(undoFd, &letter, 1);
}

struct Stopped {
  int status = 0;
  std::string written;  // by the child's undos and its own steps
};

// In a child with the stop handlers installed: `steps` done, then _exit(0).
Stopped runChild(const std::function<void()>& steps) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    undoFd = pipeFds[1];
    installStopHandlers();
    steps();
    _exit(0);
  }
  ::close(pipeFds[1]);
  Stopped stopped;
  char buffer[64];
  ssize_t got = 0;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    stopped.written.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  ::waitpid(pid, &stopped.status, 0);
  return stopped;
}

void say(const char* text) { (void)!::write(undoFd, text, std::strlen(text)); }

TEST(StopHandlers, RunTheUndosInTheirOrderOnceEachThenEndByTheSignal) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));

    const Stopped stopped = runChild([signal] {
      if (!registerStopUndo(writeLetter<'a'>) ||
          !registerStopUndo(writeLetter<'b'>) ||
          !registerStopUndo(writeLetter<'a'>) ||
          !registerStopUndo(writeLetter<'c'>) ||
          !registerStopUndo(writeLetter<'d'>) ||
          registerStopUndo(writeLetter<'e'>)) {
        say("unexpected room");
      }
      ::raise(signal);
      say("not ended");
    });

    ASSERT_TRUE(WIFSIGNALED(stopped.status)) << "status " << stopped.status;
    EXPECT_EQ(WTERMSIG(stopped.status), signal);
    EXPECT_EQ(stopped.written, "abcd");
  }
}

// A stop while the signals are held acts once the hold ends, and not before.
TEST(StopHandlers, WaitWhileTheSignalsAreHeld) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));

    const Stopped stopped = runChild([signal] {
      (void)registerStopUndo(writeLetter<'u'>);
      {
        const StopSignalsHeld held;
        ::raise(signal);
        say("step done;");
      }
      say("not ended");
    });

    ASSERT_TRUE(WIFSIGNALED(stopped.status)) << "status " << stopped.status;
    EXPECT_EQ(WTERMSIG(stopped.status), signal);
    EXPECT_EQ(stopped.written, "step done;u");
  }
}

// A signal ignored when the process started (as nohup and a shell's
// background jobs leave SIGHUP and SIGINT) stays ignored.
TEST(StopHandlers, LeaveAnIgnoredSignalIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);

  const Stopped stopped = runChild([] {
    (void)registerStopUndo(writeLetter<'u'>);
    ::raise(SIGHUP);
    say("went on");
  });

  ::sigaction(SIGHUP, &previous, nullptr);
  ASSERT_TRUE(WIFEXITED(stopped.status)) << "status " << stopped.status;
  EXPECT_EQ(WEXITSTATUS(stopped.status), 0);
  EXPECT_EQ(stopped.written, "went on");
}

}  // namespace
}  // namespace pictitle
