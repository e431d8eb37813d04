// What a run stopped by a signal undoes before it ends: the empty file that
// reserves a new name, and a progress line left on a terminal. The state is
// kept where a signal handler may read it; every function here is safe to
// call at any time, also before installStopHandlers.
#pragma once

#include <sys/types.h>

namespace pictitle {

// Makes SIGINT, SIGTERM and SIGHUP first undo what is noted below, then
// end the process as that signal would have ended it.
void installStopHandlers();

// The reservation at `name`, relative to the directory `dirFd`, made by
// this run as the empty file with this device and inode. A handler removes
// it only while it is still that empty file. `name` must stay valid until
// forgetReservation.
void noteReservation(int dirFd, const char* name, dev_t device, ino_t inode);
void forgetReservation();

// A progress line stands unfinished on the terminal `fd`: a handler erases
// it. forgetProgressLine once the line is erased or ended.
void noteProgressLine(int fd);
void forgetProgressLine();

}  // namespace pictitle
