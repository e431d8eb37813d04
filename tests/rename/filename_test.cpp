#include "rename/filename.hpp"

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

TEST(ImageExtensionRegex, AdmitsTheFourExtensionsInAnyCaseAtTheVeryEnd) {
  struct Row {
    std::string argument;
    bool admitted;
  } const rows[] = {
      {"photo.jpg", true},
      {"photo.JPEG", true},
      {"photo.Gif", true},
      {"shots/x.png", true},
      {".png", true},
      {"/abs/dir.d/p.jPeG", true},
      {"photo.jpg.txt", false},
      {"photo.jpgx", false},
      {"photo.tiff", false},
      {"photo.jpg ", false},
      {"photo.jpg\n", false},
      {"photojpg", false},
      {"photo.jpg/", false},
      {"", false},
      {std::string("a\0.jpg", 6), true},
      {"x\xff.gif", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    EXPECT_EQ(hasImageExtension(row.argument), row.admitted);
  }
}

}  // namespace
}  // namespace pictitle
