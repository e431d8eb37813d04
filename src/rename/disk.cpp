#include "rename/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>  // fstatfs
#elif defined(__APPLE__)
#include <sys/mount.h>  // fstatfs
#endif

#include <cerrno>
#include <climits>  // PATH_MAX
#include <cstddef>
#include <cstdio>  // renameat2, renameatx_np
#include <cstring>

namespace pictitle {

namespace {

// A C string ends at the first NUL; such a name would name something else.
bool holdsNul(const std::string& name) {
  return name.find('\0') != std::string::npos;
}

int errnoUnless(bool ok) { return ok ? 0 : errno; }

// The reason a create in `directory` failed with `err`. fusefat answers a
// create that needs a new cluster for the directory on a full volume with
// EPERM (Debian 12) or EACCES (Debian 13): where the volume has no free
// block left, that is said as what it is.
int createFailure(int directory, int err) {
  if (err != EPERM && err != EACCES) return err;
  const FileDescriptor here(
      ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statvfs volume;
  if (here.valid() && ::fstatvfs(here.get(), &volume) == 0 &&
      volume.f_bfree == 0) {
    return ENOSPC;
  }
  return err;
}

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
  return errnoUnless(::unlinkat(directory_, name.c_str(), 0) == 0);
}

std::expected<FileState, int> RealDiskInterface::createExclusive(
    const std::string& name) {
  if (holdsNul(name)) return std::unexpected(EINVAL);
  struct stat status;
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
    return fileStateOf(status);
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP &&
      errno != EINVAL) {
    return std::unexpected(createFailure(directory_, errno));
  }
#endif
  const FileDescriptor file(::openat(
      directory_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(createFailure(directory_, errno));
  if (::fstat(file.get(), &status) != 0) {
    const int err = errno;
    // Made a moment ago by this call and not yet known to anyone: remove it.
    (void)::unlinkat(directory_, name.c_str(), 0);
    return std::unexpected(err);
  }
  return fileStateOf(status);
}

int RealDiskInterface::rename(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
  return errnoUnless(
      ::renameat(directory_, from.c_str(), directory_, to.c_str()) == 0);
}

bool RealDiskInterface::keepsInodeNumbers(const std::string& path) const {
  if (holdsNul(path)) return true;
    // statfs takes no directory descriptor, so the path is opened: on Linux
    // only as a location (O_PATH), which opens no file.
#if defined(__linux__)
  constexpr int kLocationOnly = O_PATH;
#else
  constexpr int kLocationOnly = O_RDONLY | O_NONBLOCK | O_NOCTTY;
#endif
  const FileDescriptor file(
      ::openat(directory_, path.c_str(), kLocationOnly | O_CLOEXEC));
  struct statfs volume;
  if (!file.valid() || ::fstatfs(file.get(), &volume) != 0) return true;
#if defined(__linux__)
  constexpr decltype(volume.f_type) kFuseSuperMagic = 0x65735546;
  return volume.f_type != kFuseSuperMagic;
#elif defined(__APPLE__)
  // macFUSE and its forerunner name their volumes "macfuse" and "osxfuse".
  return std::strstr(volume.f_fstypename, "fuse") == nullptr;
#else
  return true;
#endif
}

}  // namespace pictitle
