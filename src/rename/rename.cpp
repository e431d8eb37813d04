#include "rename/rename.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>  // PATH_MAX
#include <cstddef>
#include <cstdint>
#include <cstdio>  // renameat2, renameatx_np
#include <utility>

#include "base/file.hpp"
#include "base/text.hpp"
#include "rename/filename.hpp"

namespace pictitle {

namespace {

// The nine characters that separate paths or that common file systems
// refuse, and NUL, which would cut the name short where the system reads it.
bool isReplaced(unsigned char byte) {
  switch (byte) {
    case '\0':
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The byte read as an ISO 8859-1 code: is that character a letter? Above
// 0xBF only the multiplication and division signs are not.
bool isLatin1Letter(unsigned char byte) {
  return (byte >= 0x41 && byte <= 0x5A) || (byte >= 0x61 && byte <= 0x7A) ||
         byte == 0xAA || byte == 0xB5 || byte == 0xBA ||
         (byte >= 0xC0 && byte != 0xD7 && byte != 0xF7);
}

// A C string ends at the first NUL; such a name would name something else.
bool holdsNul(std::string_view name) {
  return name.find('\0') != std::string_view::npos;
}

int errnoUnless(bool ok) { return ok ? 0 : errno; }

// The answers of a kernel or file system that lacks the refusing rename.
bool lacksNoReplace(int err) {
#if EOPNOTSUPP != ENOTSUP  // one value on Linux, two on macOS
  if (err == EOPNOTSUPP) return true;
#endif
  return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

// The answers of a file system without hard links: EPERM from Linux's FAT
// drivers, ENOTSUP from macOS's, ENOSYS from some FUSE file systems.
bool lacksHardLinks(int err) {
#if EOPNOTSUPP != ENOTSUP
  if (err == EOPNOTSUPP) return true;
#endif
  return err == EPERM || err == ENOSYS || err == ENOTSUP;
}

// `filename` itself for counter 0, else STEM_COUNTEREXT.
std::string candidateName(std::string_view filename, int counter) {
  if (counter == 0) return std::string(filename);
  std::string name(stemOf(filename));
  name += '_';
  name += decimal(counter);
  name += extensionOf(filename);
  return name;
}

struct Candidate {
  std::string name;
  int counter;
};

// The first candidate from `counter` on that the query does not show as
// taken. An answer other than "exists" or "no such entry" ends the search
// too: such answers tend to repeat for every later name, and the rename
// never replaces, so it is safe to let the rename decide.
Candidate searchFrom(std::string_view filename, int counter,
                     const DiskInterface& disk, RenameLimits limits) {
  for (;; ++counter) {
    std::string name = candidateName(filename, counter);
    if (counter >= limits.maxCounter || disk.statEntry(name) != 0) {
      return {std::move(name), counter};
    }
  }
}

enum class Moved {
  kYes,
  kTaken,
  kNo,
  kNoButUnderBothNames,
  kNoButReservationLeft,
  kNoButNameLeftAlone,
};

struct MoveResult {
  Moved moved;
  int err = 0;  // the reason, for the kNo... results
};

// What the file system has shown it lacks: the file system stays the same
// from one candidate to the next, so a missing move is not asked for again.
struct Lacking {
  bool noReplace = false;
  bool hardLinks = false;
};

// Moves `from` to `to` by the first move of the chain that the file system
// offers; none of them replaces an entry that this run did not make.
MoveResult moveWithoutReplacing(DiskInterface& disk, const std::string& from,
                                const std::string& to, Lacking& lacking) {
  int err = 0;
  if (!lacking.noReplace) {
    err = disk.renameNoReplace(from, to);
    if (err == 0) return {Moved::kYes};
    if (err == EEXIST) return {Moved::kTaken};
    if (!lacksNoReplace(err)) return {Moved::kNo, err};
    lacking.noReplace = true;
  }

  // A plain rename would replace an entry made since the query; a hard
  // link refuses a taken name as the missing rename would have.
  if (!lacking.hardLinks) {
    err = disk.link(from, to);
    if (err == 0) {
      const int unlinkErr = disk.unlink(from);
      if (unlinkErr == 0) return {Moved::kYes};
      // Undo the link so that the image stands under its old name only.
      if (disk.unlink(to) == 0) return {Moved::kNo, unlinkErr};
      return {Moved::kNoButUnderBothNames, unlinkErr};
    }
    if (err == EEXIST) return {Moved::kTaken};
    if (!lacksHardLinks(err)) return {Moved::kNo, err};
    lacking.hardLinks = true;
  }

  // Neither (FAT, exFAT, some FUSE and network file systems): claim the name
  // with an exclusive create, which every file system makes atomic, then
  // rename onto that claim; the rename replaces only the empty file made
  // here. Another run's claim, empty as it is, is taken like any entry.
  const auto reserved = disk.createExclusive(to);
  if (!reserved) {
    if (reserved.error() == EEXIST) return {Moved::kTaken};
    return {Moved::kNo, reserved.error()};
  }
  err = disk.rename(from, to);
  if (err == 0) return {Moved::kYes};
  // Remove the claim only while it is still the empty file made above: a
  // rename reported as failed may still have happened (a network file system
  // retrying it), and then `to` holds the image. Emptiness too, as a file
  // made in its place may reuse its inode number.
  const auto now = disk.identify(to);
  if (!now) {
    if (now.error() == ENOENT) return {Moved::kNo, err};
    return {Moved::kNoButNameLeftAlone, err};
  }
  if (now->identity != *reserved || now->size != 0) {
    return {Moved::kNoButNameLeftAlone, err};
  }
  if (disk.unlink(to) != 0) return {Moved::kNoButReservationLeft, err};
  return {Moved::kNo, err};
}

// "rename OLD NEW: REASON", and what the failed move left behind.
Error moveError(const std::string& oldFilename, const std::string& name,
                const MoveResult& result) {
  std::string reason = systemReason(result.err);
  switch (result.moved) {
    case Moved::kNoButUnderBothNames:
      reason += "; the image now stands under both names, ";
      reason += oldFilename;
      reason += " and ";
      reason += name;
      break;
    case Moved::kNoButReservationLeft:
      reason += "; the empty file made to reserve ";
      reason += name;
      reason += " is left behind";
      break;
    case Moved::kNoButNameLeftAlone:
      reason += "; ";
      reason += name;
      reason +=
          " was left alone, as it could not be shown to be the empty file "
          "made to reserve the name";
      break;
    default:
      break;
  }
  return osError("rename " + oldFilename, name, reason);
}

}  // namespace

std::string sanitizeFilename(std::string_view filename) {
  const std::string_view stem = stemOf(filename);
  std::string result;
  result.reserve(filename.size() + 2);
  for (const char c : stem) {
    const auto byte = static_cast<unsigned char>(c);
    // Dropping before replacing is the same: the nine are no letters, and
    // neither is the underscore that replaces them.
    if (result.empty() && !isLatin1Letter(byte)) continue;
    result += isReplaced(byte) ? '_' : c;
  }
  if (result.empty()) result = "A_";
  result += extensionOf(filename);
  return result;
}

int RealDiskInterface::statEntry(const std::string& name) const {
  if (holdsNul(name)) return EINVAL;
  struct stat status;
  return errnoUnless(
      ::fstatat(directory_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0);
}

std::expected<DiskInterface::FileStatus, int> RealDiskInterface::identify(
    const std::string& path) const {
  if (holdsNul(path)) return std::unexpected(EINVAL);
  struct stat status;
  if (::fstatat(directory_, path.c_str(), &status, 0) != 0) {
    return std::unexpected(errno);
  }
  return FileStatus{{status.st_dev, status.st_ino},
                    static_cast<std::uint64_t>(status.st_size)};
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

std::expected<DiskInterface::FileIdentity, int>
RealDiskInterface::createExclusive(const std::string& name) {
  if (holdsNul(name)) return std::unexpected(EINVAL);
  const FileDescriptor file(::openat(
      directory_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(errno);
  struct stat status;
  if (::fstat(file.get(), &status) != 0) {
    const int err = errno;
    // Made a moment ago by this call and not yet known to anyone: remove it.
    (void)::unlinkat(directory_, name.c_str(), 0);
    return std::unexpected(err);
  }
  return FileIdentity{status.st_dev, status.st_ino};
}

int RealDiskInterface::rename(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
  return errnoUnless(
      ::renameat(directory_, from.c_str(), directory_, to.c_str()) == 0);
}

std::string makeUniqueFilename(std::string_view filename) {
  return makeUniqueFilename(filename, RealDiskInterface());
}

std::string makeUniqueFilename(std::string_view filename,
                               const DiskInterface& disk, RenameLimits limits) {
  return searchFrom(filename, 0, disk, limits).name;
}

std::expected<void, Error> checkLinkKeepsItsTarget(
    const std::string& oldFilename, const DiskInterface& disk) {
  const std::size_t slash = oldFilename.rfind('/');
  if (slash == std::string::npos) return {};  // already in the working dir
  const auto target = disk.readLink(oldFilename);
  if (!target || target->starts_with('/')) return {};
  const std::string directory =
      slash == 0 ? std::string("/") : oldFilename.substr(0, slash);
  const auto from = disk.identify(directory);
  const auto here = disk.identify(".");
  if (from && here && from->identity == here->identity) return {};
  return std::unexpected(
      Error("rename " + oldFilename +
            ": symbolic link with a relative target would no longer point "
            "at the image from the working directory"));
}

std::expected<std::string, Error> renameFile(const std::string& oldFilename,
                                             std::string newFilename) {
  RealDiskInterface disk;
  return renameFile(oldFilename, std::move(newFilename), disk);
}

std::expected<std::string, Error> renameFile(const std::string& oldFilename,
                                             std::string newFilename,
                                             DiskInterface& disk,
                                             RenameLimits limits) {
  if (auto checked = checkLinkKeepsItsTarget(oldFilename, disk); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::string filename = sanitizeFilename(std::exchange(newFilename, {}));
  Candidate candidate = searchFrom(filename, 0, disk, limits);
  // The first candidate is the name itself: one copy of a long name is
  // enough until a numbered one is needed.
  if (candidate.counter == 0) std::string().swap(filename);
  Lacking lacking;
  for (;;) {
    const MoveResult result =
        moveWithoutReplacing(disk, oldFilename, candidate.name, lacking);
    if (result.moved == Moved::kYes) return candidate.name;
    if (result.moved == Moved::kTaken) {
      if (candidate.counter >= limits.maxCounter) {
        return std::unexpected(
            osError("rename " + oldFilename, candidate.name, EEXIST));
      }
      // Taken since the query answered: go on as if the query had seen it.
      if (candidate.counter == 0) filename = candidate.name;
      candidate = searchFrom(filename, candidate.counter + 1, disk, limits);
      continue;
    }
    return std::unexpected(moveError(oldFilename, candidate.name, result));
  }
}

}  // namespace pictitle
