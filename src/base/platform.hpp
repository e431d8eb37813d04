// The process's own protection on each platform.
#pragma once

namespace pictitle {

// Keeps the memory of this process, which holds the API key, out of core
// files: the core size limit set to zero (soft and hard) everywhere, and on
// Linux the process marked as not dumpable, which also stops other
// processes of the same user from attaching to it or reading its memory.
// Best effort: a refusal by the system is ignored.
void keepMemoryOutOfCoreFiles();

// Makes buffers of 4 MiB and more (a long reply, the lines made from it)
// come from the system and go back to it when freed, so that the copies a
// long reply passes through do not add up in the peak. Where the C library
// already does so (or offers no such setting), does nothing.
void returnLargeFreesToTheSystem();

}  // namespace pictitle
