// Small POSIX file helpers shared by the modules: an owned descriptor and a
// whole-file read.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "error.hpp"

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

// Reads the whole file at `path` (used exactly as given) in one buffer sized
// from the file's status. Errors: "open PATH: REASON" when the file cannot be
// opened, "read PATH: REASON" when it cannot be read (a directory, say).
[[nodiscard]] std::expected<std::string, Error> readWholeFile(
    const std::string& path);

}  // namespace pictitle
