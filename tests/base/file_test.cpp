#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pictitle {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, ReadsARegularFileWholeAndThroughALink) {
  const testing::TempDir dir;
  const std::string bytes("a\0b\xff", 4);
  const fs::path file = dir.write("x.yaml", bytes);
  fs::create_symlink(file, dir.path() / "link.yaml");

  for (const fs::path& path : {file, dir.path() / "link.yaml"}) {
    SCOPED_TRACE(path.string());
    const auto text = readWholeFile(path.string());
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, bytes);
  }
}

// None of these may block or be read without end; each is refused before a
// byte is read.
TEST(ReadWholeFile, RefusesWhatIsNotARegularFile) {
  const testing::TempDir dir;
  const std::string fifo = (dir.path() / "fifo.jpg").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = (dir.path() / "dir.jpg").string();
  fs::create_directory(directory);
  const std::string zero = (dir.path() / "zero.jpg").string();
  fs::create_symlink("/dev/zero", zero);
  const std::string missing = (dir.path() / "missing.jpg").string();

  struct Row {
    std::string path, message;
  } const rows[] = {
      {fifo, "read " + fifo + ": not a regular file"},
      {zero, "read " + zero + ": not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {directory, "read " + directory + ": is a directory"},
      {missing, "open " + missing + ": no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto text = readWholeFile(row.path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), row.message);
    const auto file = openRegularFile(row.path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message(), row.message);
  }
}

TEST(OpenRegularFile, GivesADescriptorThatReadsBlockingAndItsStatus) {
  const testing::TempDir dir;
  const fs::path path = dir.write("x.jpg", "12345");
  const auto file = openRegularFile(path.string());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->status.st_size, 5);
  EXPECT_TRUE(S_ISREG(file->status.st_mode));
  const int flags = ::fcntl(file->descriptor.get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  char buffer[8];
  EXPECT_EQ(::read(file->descriptor.get(), buffer, sizeof buffer), 5);
}

TEST(ReadWholeFile, FailsOnAFileLargerThanTheBound) {
  const testing::TempDir dir;
  const std::string path = dir.write("x.yaml", "0123456789").string();
  struct Row {
    std::size_t maxSize;
    bool ok;
  } const rows[] = {{10, true}, {11, true}, {9, false}, {0, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxSize);
    const auto text = readWholeFile(path, row.maxSize);
    if (row.ok) {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(*text, "0123456789");
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message(), "read " + path + ": file too large");
    }
  }
  const std::string empty = dir.write("empty.yaml", "").string();
  const auto text = readWholeFile(empty, 0);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace pictitle
