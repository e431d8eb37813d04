#include "base/error.hpp"

#include <cerrno>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

TEST(OsError, ReadsOperationPathAndReason) {
  EXPECT_EQ(osError("open", "/x/y.yaml", ENOENT).message(),
            "open /x/y.yaml: no such file or directory");
  EXPECT_EQ(osError("read", "x.jpg", "not a regular file").message(),
            "read x.jpg: not a regular file");
}

TEST(CatchingExceptions, TurnsWhatEscapesAStepIntoItsError) {
  using Result = std::expected<int, Error>;
  struct Row {
    const char* name;
    Result (*step)();
    std::string message;  // empty: the step's own value 7
  } const rows[] = {
      {"value", [] { return Result(7); }, ""},
      {"own error", [] { return Result(std::unexpected(Error("own"))); },
       "own"},
      {"failed allocation", []() -> Result { throw std::bad_alloc(); },
       "out of memory"},
      {"other exception",
       []() -> Result { throw std::length_error("basic_string::_M_create"); },
       "basic_string::_M_create"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result result = catchingExceptions(row.step);
    if (row.message.empty()) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, 7);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), row.message);
    }
  }
}

}  // namespace
}  // namespace pictitle
