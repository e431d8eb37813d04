// Loaded into the built pictitle with LD_PRELOAD by the tests of the rename
// step. The process sends itself the signal numbered PICTITLE_SHIM_SIGNAL
// the moment a new name is reserved (an exclusive create or a mknod of a
// regular file succeeds) or, with PICTITLE_SHIM_SIGNAL_AT=rename, the
// moment a rename succeeds.
// With PICTITLE_SHIM_FAT set it also answers as a FAT volume does: no
// refusing rename (EINVAL) and no hard links (EPERM), so that the run
// reserves its name on any file system.
// With PICTITLE_SHIM_DROP_CACHES_AT=NAME, the first look at NAME that
// follows symbolic links (the check before the rename) is preceded by the
// kernel dropping its cached inodes and directory entries.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

enum class Moment { kReserve, kRename };

void signalAsAsked(Moment moment) {
  const char* at = std::getenv("PICTITLE_SHIM_SIGNAL_AT");
  const Moment asked = at != nullptr && std::strcmp(at, "rename") == 0
                           ? Moment::kRename
                           : Moment::kReserve;
  if (const char* number = std::getenv("PICTITLE_SHIM_SIGNAL");
      number != nullptr && moment == asked) {
    kill(getpid(), std::atoi(number));
  }
}

void dropCachesBeforeLookingAt(const char* path, int flags) {
  static bool dropped = false;
  const char* name = std::getenv("PICTITLE_SHIM_DROP_CACHES_AT");
  if (dropped || name == nullptr || flags != 0 ||
      std::strcmp(path, name) != 0) {
    return;
  }
  dropped = true;
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, "2", 1);
  close(fd);
}

int openAtThenSignal(const char* symbol, int dirfd, const char* path, int flags,
                     mode_t mode) {
  const auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol));
  const int fd = real(dirfd, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    signalAsAsked(Moment::kReserve);
  }
  return fd;
}

mode_t modeArgument(int flags, std::va_list args) {
  return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, unsigned))
                                : 0;
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openAtThenSignal("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openAtThenSignal("openat64", dirfd, path, flags, mode);
}

int mknodat(int dirfd, const char* path, mode_t mode, dev_t device) noexcept {
  using MknodAt = int (*)(int, const char*, mode_t, dev_t);
  const auto real = reinterpret_cast<MknodAt>(dlsym(RTLD_NEXT, "mknodat"));
  const int result = real(dirfd, path, mode, device);
  if (result == 0 && S_ISREG(mode)) signalAsAsked(Moment::kReserve);
  return result;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd,
              const char* newpath, unsigned int flags) noexcept {
  using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned);
  if (std::getenv("PICTITLE_SHIM_FAT") != nullptr && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  const auto real = reinterpret_cast<RenameAt2>(dlsym(RTLD_NEXT, "renameat2"));
  const int result = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (result == 0) signalAsAsked(Moment::kRename);
  return result;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd,
             const char* newpath) noexcept {
  using RenameAt = int (*)(int, const char*, int, const char*);
  const auto real = reinterpret_cast<RenameAt>(dlsym(RTLD_NEXT, "renameat"));
  const int result = real(olddirfd, oldpath, newdirfd, newpath);
  if (result == 0) signalAsAsked(Moment::kRename);
  return result;
}

int fstatat(int dirfd, const char* path, struct stat* status,
            int flags) noexcept {
  using FstatAt = int (*)(int, const char*, struct stat*, int);
  dropCachesBeforeLookingAt(path, flags);
  const auto real = reinterpret_cast<FstatAt>(dlsym(RTLD_NEXT, "fstatat"));
  return real(dirfd, path, status, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* status,
              int flags) noexcept {
  using FstatAt64 = int (*)(int, const char*, struct stat64*, int);
  dropCachesBeforeLookingAt(path, flags);
  const auto real = reinterpret_cast<FstatAt64>(dlsym(RTLD_NEXT, "fstatat64"));
  return real(dirfd, path, status, flags);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
           int flags) noexcept {
  using LinkAt = int (*)(int, const char*, int, const char*, int);
  if (std::getenv("PICTITLE_SHIM_FAT") != nullptr) {
    errno = EPERM;
    return -1;
  }
  const auto real = reinterpret_cast<LinkAt>(dlsym(RTLD_NEXT, "linkat"));
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

}  // extern "C"
