#include "rename/rename.hpp"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/name.hpp"
#include "base/text.hpp"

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
  // For the kNo... results: the reason is that the image is no longer the
  // file that was read.
  bool changed = false;
};

// What the file system has shown it lacks or does: the file system stays
// the same from one candidate to the next, so a missing move is not asked
// for again.
struct Lacking {
  bool noReplace = false;
  bool hardLinks = false;
  // It refused to rename onto this run's own reservation: its plain rename
  // never replaces, so no reservation is needed.
  bool replacing = false;
};

// Whether the file seen now is still the one read then. Where the file
// system keeps inode numbers, that is the same inode, size and modification
// time; elsewhere a new number alone is no change.
bool isStillTheFileRead(const DiskInterface& disk, const std::string& path,
                        const FileState& now, const FileState& read) {
  if (now == read) return true;
  FileState renumbered = now;
  renumbered.identity.inode = read.identity.inode;
  return renumbered == read && !disk.keepsInodeNumbers(path);
}

// Whether `now` is still the empty file that was made in the state `made`:
// on the same device, empty, and with the same inode number or, as fusefat
// gives a file it has just made a new inode number once another process
// looks it up, the same modification time.
bool isTheEmptyFileMade(const FileState& now, const FileState& made) {
  return now.size == 0 && now.identity.device == made.identity.device &&
         (now.identity.inode == made.identity.inode ||
          (now.modifiedSeconds == made.modifiedSeconds &&
           now.modifiedNanoseconds == made.modifiedNanoseconds));
}

// Nothing while `from` still names the file that was read; else the failed
// move to report: the image changed (or is gone), or the errno of a look
// that failed for another reason.
std::optional<MoveResult> checkStillRead(const DiskInterface& disk,
                                         const std::string& from,
                                         const FileState& read) {
  const auto now = disk.identify(from);
  if (now && isStillTheFileRead(disk, from, *now, read)) return std::nullopt;
  if (now || now.error() == ENOENT) return MoveResult{Moved::kNo, 0, true};
  return MoveResult{Moved::kNo, now.error()};
}

enum class Removal { kRemoved, kGone, kOther, kUnclear, kNotRemoved };

// Removes the reservation at `name` only while it is still the empty file
// made for it: a rename reported as failed may still have happened (a
// network file system retrying it), and then `name` holds the image.
Removal removeReservation(DiskInterface& disk, const std::string& name,
                          const FileState& reserved) {
  const auto now = disk.identify(name);
  if (!now) return now.error() == ENOENT ? Removal::kGone : Removal::kUnclear;
  if (!isTheEmptyFileMade(*now, reserved)) return Removal::kOther;
  return disk.unlink(name) == 0 ? Removal::kRemoved : Removal::kNotRemoved;
}

// `failed`, a move that failed after a reservation was made, with what
// became of the reservation.
MoveResult afterReserving(Removal removal, MoveResult failed) {
  switch (removal) {
    case Removal::kRemoved:
    case Removal::kGone:
      break;
    case Removal::kOther:
    case Removal::kUnclear:
      failed.moved = Moved::kNoButNameLeftAlone;
      break;
    case Removal::kNotRemoved:
      failed.moved = Moved::kNoButReservationLeft;
      break;
  }
  return failed;
}

// Moves `from` to `to` by the first move of the chain that the file system
// offers; none of them replaces an entry that this run did not make. Each
// checks right before it renames that `from` is still the file read.
MoveResult moveWithoutReplacing(DiskInterface& disk, const std::string& from,
                                const std::string& to, const FileState& read,
                                Lacking& lacking) {
  int err = 0;
  if (!lacking.noReplace) {
    if (const auto refused = checkStillRead(disk, from, read)) return *refused;
    err = disk.renameNoReplace(from, to);
    if (err == 0) return {Moved::kYes};
    if (err == EEXIST) return {Moved::kTaken};
    if (!lacksNoReplace(err)) return {Moved::kNo, err};
    lacking.noReplace = true;
  }

  // A plain rename would replace an entry made since the query; a hard
  // link refuses a taken name as the missing rename would have.
  if (!lacking.hardLinks) {
    if (const auto refused = checkStillRead(disk, from, read)) return *refused;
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
  if (!lacking.replacing) {
    const auto reserved = disk.createExclusive(to);
    if (!reserved) {
      if (reserved.error() == EEXIST) return {Moved::kTaken};
      return {Moved::kNo, reserved.error()};
    }
    if (const auto refused = checkStillRead(disk, from, read)) {
      return afterReserving(removeReservation(disk, to, *reserved), *refused);
    }
    err = disk.rename(from, to);
    if (err == 0) return {Moved::kYes};
    const Removal removal = removeReservation(disk, to, *reserved);
    if (err != EEXIST) return afterReserving(removal, {Moved::kNo, err});
    // Even onto its own empty file: this file system never replaces by
    // rename (fusefat since Debian 13), which is all the plain rename below
    // needs.
    lacking.replacing = true;
    if (removal == Removal::kOther) return {Moved::kTaken};
    if (removal != Removal::kRemoved && removal != Removal::kGone) {
      return afterReserving(removal, {Moved::kNo, err});
    }
  }

  if (const auto refused = checkStillRead(disk, from, read)) return *refused;
  err = disk.rename(from, to);
  if (err == 0) return {Moved::kYes};
  if (err == EEXIST) return {Moved::kTaken};
  return {Moved::kNo, err};
}

// "rename OLD NEW: REASON", and what the failed move left behind.
Error moveError(const std::string& oldFilename, const std::string& newName,
                const MoveResult& result) {
  const std::string name = nameForMessage(newName);
  std::string reason =
      result.changed
          ? "the file changed while its name was being asked for, so it was "
            "not renamed"
          : systemReason(result.err);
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
  if (result.changed) return Error("rename " + oldFilename + ": " + reason);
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
                                             std::string newFilename,
                                             const FileState& read,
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
        moveWithoutReplacing(disk, oldFilename, candidate.name, read, lacking);
    if (result.moved == Moved::kYes) return candidate.name;
    if (result.moved == Moved::kTaken) {
      if (candidate.counter >= limits.maxCounter) {
        return std::unexpected(osError("rename " + oldFilename,
                                       nameForMessage(candidate.name), EEXIST));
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
