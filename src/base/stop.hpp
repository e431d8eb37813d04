// What a run stopped by SIGINT, SIGTERM or SIGHUP does before it ends: the
// undos that the modules register, and a way to make a step finish before
// a stop acts. Every function here is safe to call at any time, also before
// installStopHandlers.
#pragma once

#include <signal.h>

namespace pictitle {

// Makes SIGINT, SIGTERM and SIGHUP first run the registered undos, in the
// order registered, then end the process as that signal would have ended
// it. A signal that the process was started with ignored (as by nohup)
// stays ignored.
void installStopHandlers();

// Something a stop must undo. It runs in a signal handler: it makes only
// async-signal-safe calls and reads only state of its own module that is a
// volatile sig_atomic_t or is written with the stop signals held.
using StopUndo = void (*)();

inline constexpr int kMaxStopUndos = 4;

// Adds `undo` to what a stop runs; adding it again changes nothing. Returns
// false when kMaxStopUndos others are registered already.
[[nodiscard]] bool registerStopUndo(StopUndo undo);

// Holds SIGINT, SIGTERM and SIGHUP back in this thread while it lives; a
// signal that arrives meanwhile acts when it ends.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
  StopSignalsHeld(StopSignalsHeld&&) = delete;
  StopSignalsHeld& operator=(StopSignalsHeld&&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace pictitle
