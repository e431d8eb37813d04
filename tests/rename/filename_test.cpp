#include "rename/filename.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pictitle {
namespace {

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
