#include "base/stop.hpp"

#include <pthread.h>

namespace pictitle {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handlers: an entry is written, and the count raised, with
// the stop signals held, so a handler never sees one half written.
StopUndo undos[kMaxStopUndos] = {};
volatile sig_atomic_t undoCount = 0;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// Only calls that are safe in a signal handler.
void undoAndStop(int signal) {
  const int count = undoCount;
  for (int i = 0; i < count; ++i) undos[i]();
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

bool registerStopUndo(StopUndo undo) {
  const StopSignalsHeld held;
  const int count = undoCount;
  for (int i = 0; i < count; ++i) {
    if (undos[i] == undo) return true;
  }
  if (count == kMaxStopUndos) return false;
  undos[count] = undo;
  undoCount = count + 1;
  return true;
}

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace pictitle
