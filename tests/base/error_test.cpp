#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

TEST(OsError, ReadsOperationPathAndReason) {
  EXPECT_EQ(osError("open", "/x/y.yaml", ENOENT).message(),
            "open /x/y.yaml: no such file or directory");
  EXPECT_EQ(osError("read", "x.jpg", "not a regular file").message(),
            "read x.jpg: not a regular file");
}

}  // namespace
}  // namespace pictitle
