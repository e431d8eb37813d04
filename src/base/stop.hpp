// What a run stopped by a signal undoes before it ends: the empty file that
// reserves a new name, and a progress line left on a terminal. The state is
// kept where a signal handler may read it; every function here is safe to
// call at any time, also before installStopHandlers.
#pragma once

#include <signal.h>

#include "base/file.hpp"

namespace pictitle {

// Makes SIGINT, SIGTERM and SIGHUP first undo what is noted below, then
// end the process as that signal would have ended it. A signal that the
// process was started with ignored (as by nohup) stays ignored.
void installStopHandlers();

// The reservation at `name`, relative to the directory `dirFd`, made by
// this run as the empty file in the state `made`. A handler removes it only
// while it is still that empty file (isTheEmptyFileMade). `name` is copied;
// a name too long to keep (over 4095 bytes) is not noted.
void noteReservation(int dirFd, const char* name, const FileState& made);
void forgetReservation();

// A progress line stands unfinished on the terminal `fd`: a handler erases
// it. forgetProgressLine once the line is erased or ended.
void noteProgressLine(int fd);
void forgetProgressLine();

// Holds SIGINT, SIGTERM and SIGHUP back in this thread while it lives, so
// that a step and the note of what it made happen as one; a signal that
// arrives meanwhile is handled when it ends.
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
