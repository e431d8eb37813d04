#include "base/platform.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

namespace pictitle {
namespace {

// In a child process, since the limits cannot be raised again.
TEST(KeepMemoryOutOfCoreFiles, SetsTheCoreLimitToZeroAndForbidsDumps) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    keepMemoryOutOfCoreFiles();
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) ::_exit(2);
    if (limit.rlim_cur != 0 || limit.rlim_max != 0) ::_exit(3);
#if defined(__linux__)
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(4);
#endif
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pictitle
