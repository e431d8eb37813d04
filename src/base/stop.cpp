#include "base/stop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pictitle {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handlers: each is written with the stop signals held, so a
// handler never sees one half written.
struct Reservation {
  int dirFd = AT_FDCWD;
  FileState made;
  char name[4096] = "";
};
Reservation reservation;
volatile sig_atomic_t reservationNoted = 0;
volatile sig_atomic_t progressFd = -1;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// Only calls that are safe in a signal handler.
void undoAndStop(int signal) {
  const int fd = progressFd;
  if (fd >= 0) {
    // What the printer writes to erase its line.
    (void)!::write(fd, "\r\x1b[K", 4);
  }
  if (reservationNoted != 0) {
    struct stat status;
    if (::fstatat(reservation.dirFd, reservation.name, &status,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) &&
        isTheEmptyFileMade(fileStateOf(status), reservation.made)) {
      (void)::unlinkat(reservation.dirFd, reservation.name, 0);
    }
  }
  // End as the signal would have ended the process: its default action,
  // delivered once the handler's mask no longer holds it back.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  (void)::raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

void installStopHandlers() {
  for (const int signal : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 ||
        current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction handler {};
    handler.sa_handler = undoAndStop;
    // One handler at a time: a second signal waits for the first.
    handler.sa_mask = stopSignals();
    ::sigaction(signal, &handler, nullptr);
  }
}

void noteReservation(int dirFd, const char* name, const FileState& made) {
  const std::size_t length = std::strlen(name);
  if (length >= sizeof reservation.name) return;
  const StopSignalsHeld held;
  reservationNoted = 0;
  reservation.dirFd = dirFd;
  reservation.made = made;
  std::memcpy(reservation.name, name, length + 1);
  reservationNoted = 1;
}

void forgetReservation() { reservationNoted = 0; }

void noteProgressLine(int fd) { progressFd = fd; }

void forgetProgressLine() { progressFd = -1; }

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace pictitle
