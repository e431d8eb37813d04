#include "base/name.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

TEST(ExtensionOf, SplitsAtTheLastDotUnlessASlashFollows) {
  struct Row {
    std::string name, extension, stem;
  } const rows[] = {
      {"photo.JPG", ".JPG", "photo"},
      {"archive.tar.gz", ".gz", "archive.tar"},
      {".jpg", ".jpg", ""},
      {"x.", ".", "x"},
      {"dir.d/file", "", "dir.d/file"},
      {"dir.d/file.png", ".png", "dir.d/file"},
      {"noext", "", "noext"},
      {"", "", ""},
      {"version 1.2 final", ".2 final", "version 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extensionOf(row.name), row.extension);
    EXPECT_EQ(stemOf(row.name), row.stem);
  }
}

}  // namespace
}  // namespace pictitle
