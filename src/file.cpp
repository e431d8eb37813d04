#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

std::expected<std::string, Error> readWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(osError("open", path, errno));

  std::string data;
  struct stat status {};
  if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size > 0) {
    // One more byte than the size, so that the read that sees the end of a
    // file of unchanged size needs no second allocation.
    data.reserve(static_cast<std::size_t>(status.st_size) + 1);
  }

  constexpr std::size_t kMinimumChunk = 64 * 1024;
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      data.resize(std::max(data.capacity(), used + kMinimumChunk));
    }
    const ssize_t got =
        ::read(fd.get(), data.data() + used, data.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", path, errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  data.resize(used);
  return data;
}

}  // namespace pictitle
