#include "base/platform.hpp"

#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pictitle {

void keepMemoryOutOfCoreFiles() {
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  const struct rlimit none { 0, 0 };
  (void)::setrlimit(RLIMIT_CORE, &none);
}

void returnLargeFreesToTheSystem() {
#if defined(__GLIBC__)
  // By default glibc raises its mmap threshold after the first large free
  // and from then on keeps freed memory in the heap.
  (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

}  // namespace pictitle
