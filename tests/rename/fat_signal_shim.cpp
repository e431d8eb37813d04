// Loaded into the built pictitle with LD_PRELOAD by the tests of a stopped
// run: the moment a new name is reserved (an exclusive create or a mknod of
// a regular file succeeds), the process sends itself the signal numbered
// PICTITLE_SHIM_SIGNAL.
// With PICTITLE_SHIM_FAT set it also answers as a FAT volume does: no
// refusing rename (EINVAL) and no hard links (EPERM), so that the run
// reserves its name on any file system.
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

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

void signalAsAsked() {
  if (const char* number = std::getenv("PICTITLE_SHIM_SIGNAL")) {
    kill(getpid(), std::atoi(number));
  }
}

int openAtThenSignal(const char* symbol, int dirfd, const char* path, int flags,
                     mode_t mode) {
  const auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol));
  const int fd = real(dirfd, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    signalAsAsked();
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
  if (result == 0 && S_ISREG(mode)) signalAsAsked();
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
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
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
