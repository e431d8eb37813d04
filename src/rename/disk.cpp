#include "rename/disk.hpp"

#include <fcntl.h>
#include <sys/file.h>  // flock
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>  // PATH_MAX
#include <cstddef>
#include <cstdio>  // renameat2, renameatx_np
#include <ctime>   // nanosleep
#include <utility>

#include "base/stop.hpp"

namespace pictitle {

namespace {

// A C string ends at the first NUL; such a name would name something else.
bool holdsNul(const std::string& name) {
  return name.find('\0') != std::string::npos;
}

int errnoUnless(bool ok) { return ok ? 0 : errno; }

}  // namespace

int RealDiskInterface::statEntry(const std::string& name) const {
  if (holdsNul(name)) return EINVAL;
  struct stat status;
  return errnoUnless(
      ::fstatat(directory_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0);
}

std::expected<FileState, int> RealDiskInterface::identify(
    const std::string& path) const {
  if (holdsNul(path)) return std::unexpected(EINVAL);
  struct stat status;
  if (::fstatat(directory_, path.c_str(), &status, 0) != 0) {
    return std::unexpected(errno);
  }
  return fileStateOf(status);
}

std::expected<std::string, int> RealDiskInterface::readLink(
    const std::string& name) const {
  if (holdsNul(name)) return std::unexpected(EINVAL);
  char target[PATH_MAX];
  const ssize_t length =
      ::readlinkat(directory_, name.c_str(), target, sizeof target);
  if (length < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(length) == sizeof target) {
    return std::unexpected(ENAMETOOLONG);
  }
  return std::string(target, static_cast<std::size_t>(length));
}

int RealDiskInterface::renameNoReplace(const std::string& from,
                                       const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
#if defined(__linux__)
  return errnoUnless(::renameat2(directory_, from.c_str(), directory_,
                                 to.c_str(), RENAME_NOREPLACE) == 0);
#elif defined(__APPLE__)
  return errnoUnless(::renameatx_np(directory_, from.c_str(), directory_,
                                    to.c_str(), RENAME_EXCL) == 0);
#else
  return ENOSYS;
#endif
}

int RealDiskInterface::link(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
  return errnoUnless(
      ::linkat(directory_, from.c_str(), directory_, to.c_str(), 0) == 0);
}

int RealDiskInterface::unlink(const std::string& name) {
  if (holdsNul(name)) return EINVAL;
  const StopSignalsHeld held;
  const int err = errnoUnless(::unlinkat(directory_, name.c_str(), 0) == 0);
  // Only a reservation is ever removed while one is noted.
  if (err == 0) forgetReservation();
  return err;
}

void RealDiskInterface::takeDirectoryLock() {
  if (directoryLockTried_) return;
  directoryLockTried_ = true;
  FileDescriptor directory(
      ::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return;
  // Bounded, so that a run stopped while it holds the lock (Ctrl-Z) holds
  // the others back for a while only; then they go on without it, as the
  // lock only shortens the window and is not what keeps an entry safe.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    const struct timespec pause = {0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
  directoryLock_ = std::move(directory);
}

std::expected<FileState, int> RealDiskInterface::createExclusive(
    const std::string& name) {
  if (holdsNul(name)) return std::unexpected(EINVAL);
  // Runs in one directory reserve and rename there one at a time: the wait
  // for another run's turn comes before the reservation, not between it and
  // the rename, where a run killed outright leaves its reservation behind.
  // The stop signals are not held yet, so that they end the wait too.
  takeDirectoryLock();
  const StopSignalsHeld held;
  struct stat status;
  // Known to the stop handlers from here on, while still this run's own.
  const auto reserved = [&] {
    const FileState made = fileStateOf(status);
    noteReservation(directory_, name.c_str(), made);
    return made;
  };
#if defined(__linux__)
  // A regular file made without opening it: a FUSE file system tells the
  // close of a file apart from the close call and may still count the file
  // open when the rename onto it arrives, and then hides the replaced file
  // under a name of its own (.fuse_hidden...) until that late close. A
  // file system that cannot make files this way is asked by the open below.
  if (::mknodat(directory_, name.c_str(), S_IFREG | 0600, 0) == 0) {
    if (::fstatat(directory_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
        0) {
      const int err = errno;
      (void)::unlinkat(directory_, name.c_str(), 0);
      return std::unexpected(err);
    }
    return reserved();
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP &&
      errno != EINVAL) {
    return std::unexpected(errno);
  }
#endif
  const FileDescriptor file(::openat(
      directory_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(errno);
  if (::fstat(file.get(), &status) != 0) {
    const int err = errno;
    // Made a moment ago by this call and not yet known to anyone: remove it.
    (void)::unlinkat(directory_, name.c_str(), 0);
    return std::unexpected(err);
  }
  return reserved();
}

int RealDiskInterface::rename(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
  const StopSignalsHeld held;
  const int err = errnoUnless(
      ::renameat(directory_, from.c_str(), directory_, to.c_str()) == 0);
  // The reservation, if any, now holds the image.
  if (err == 0) forgetReservation();
  return err;
}

}  // namespace pictitle
