#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace pictitle {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileState fileStateOf(const struct stat& status) {
#if defined(__APPLE__)
  const struct timespec& modified = status.st_mtimespec;
#else
  const struct timespec& modified = status.st_mtim;
#endif
  return {{status.st_dev, status.st_ino},
          static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(modified.tv_sec),
          static_cast<std::int64_t>(modified.tv_nsec)};
}

std::expected<OpenFile, Error> openRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  OpenFile file;
  file.descriptor = FileDescriptor(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.descriptor.valid()) {
    return std::unexpected(osError("open", path, errno));
  }
  const int fd = file.descriptor.get();
  if (::fstat(fd, &file.status) != 0) {
    return std::unexpected(osError("read", path, errno));
  }
  if (S_ISDIR(file.status.st_mode)) {
    return std::unexpected(osError("read", path, EISDIR));
  }
  if (!S_ISREG(file.status.st_mode)) {
    return std::unexpected(osError("read", path, "not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(osError("read", path, errno));
  }
  return file;
}

std::expected<std::string, Error> readWholeFile(const std::string& path,
                                                std::size_t maxSize) {
  auto file = openRegularFile(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = file->descriptor.get();

  // One byte beyond the limit tells a file of exactly maxSize bytes from a
  // larger one.
  const std::size_t readLimit =
      maxSize == std::numeric_limits<std::size_t>::max() ? maxSize
                                                         : maxSize + 1;
  std::string data;
  if (file->status.st_size > 0) {
    // One more byte than the size, so that the read that sees the end of a
    // file of unchanged size needs no second allocation.
    const auto size = static_cast<std::uint64_t>(file->status.st_size);
    data.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, readLimit)));
  }

  constexpr std::size_t kMinimumChunk = 64 * 1024;
  std::size_t used = 0;
  while (used < readLimit) {
    if (used == data.size()) {
      data.resize(
          std::min(std::max(data.capacity(), used + kMinimumChunk), readLimit));
    }
    const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", path, errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > maxSize) return std::unexpected(osError("read", path, EFBIG));
  data.resize(used);
  return data;
}

}  // namespace pictitle
