// Small POSIX file helpers shared by the modules: an owned descriptor, an
// open that admits only regular files, and a whole-file read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace pictitle {

// Owns one file descriptor and closes it on destruction. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An entry's identity: two paths name the same thing when these agree.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What tells one look at a file from a later one: the file itself and its
// size and modification time, so that a file replaced, truncated or written
// in between compares unequal.
struct FileState {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const FileState&) const = default;
};

[[nodiscard]] FileState fileStateOf(const struct stat& status);

// A regular file open for reading, with its status as of the open.
struct OpenFile {
  FileDescriptor descriptor;
  struct stat status {};
};

// Opens `path` (used exactly as given, a final symbolic link followed) for
// reading. The open itself never waits: a FIFO without a writer or a device
// is opened without blocking and then refused. Errors: "open PATH: REASON"
// when it cannot be opened, "read PATH: is a directory" for a directory,
// "read PATH: not a regular file" for anything else that is not a regular
// file (a FIFO, a socket, a device such as /dev/zero). The returned
// descriptor reads blocking, as usual.
[[nodiscard]] std::expected<OpenFile, Error> openRegularFile(
    const std::string& path);

// The most readWholeFile reads unless told otherwise: far beyond any
// configuration file, small enough to hold in memory.
inline constexpr std::size_t kMaxWholeFileSize = std::size_t{16} << 20;

// Reads the whole regular file at `path` (as openRegularFile opens it) in
// one buffer sized from the file's status. Errors: those of
// openRegularFile; "read PATH: REASON" when it cannot be read; "read PATH:
// file too large" when it holds more than `maxSize` bytes, found out
// without reading more than maxSize + 1 bytes.
[[nodiscard]] std::expected<std::string, Error> readWholeFile(
    const std::string& path, std::size_t maxSize = kMaxWholeFileSize);

}  // namespace pictitle
