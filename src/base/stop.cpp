#include "base/stop.hpp"

namespace pictitle {

// Not yet carried out: the handlers come with the rename chain's
// reservation bookkeeping.
void installStopHandlers() {}
void noteReservation(int, const char*, dev_t, ino_t) {}
void forgetReservation() {}
void noteProgressLine(int) {}
void forgetProgressLine() {}

}  // namespace pictitle
