// Renaming: a safe name, a free name, and the rename that never replaces.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pictitle {

// Makes `filename` safe as one path component: in its stem each of
// \ / : * ? " < > | and each NUL byte becomes "_", then leading bytes that
// are not letters of ISO 8859-1 are dropped, and an empty stem becomes "A_".
// The extension is kept as it is. Works on bytes and decodes nothing; never
// fails. The result's stem never contains a slash or NUL, and the result
// never starts with a dot.
[[nodiscard]] std::string sanitizeFilename(std::string_view filename);

// What the rename asks of the file system, one call each, so that every
// answer the system can give is a scripted answer in the tests. Each call
// returns 0 or the errno value of its failure. A name holding a NUL byte is
// answered with EINVAL, never used cut short.
class DiskInterface {
 public:
  // An entry's identity: two paths name the same thing when these agree.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  // What identify tells of an entry.
  struct FileStatus {
    FileIdentity identity;
    std::uint64_t size = 0;
  };

  virtual ~DiskInterface() = default;

  // 0 when some directory entry bears `name`, whatever it is and, for a
  // symbolic link, whatever it points to (lstat); ENOENT when none does.
  [[nodiscard]] virtual int statEntry(const std::string& name) const = 0;

  // The identity and size of what `path` names, symbolic links followed
  // (stat).
  [[nodiscard]] virtual std::expected<FileStatus, int> identify(
      const std::string& path) const = 0;

  // The target of the symbolic link `name`; EINVAL when `name` is no link.
  [[nodiscard]] virtual std::expected<std::string, int> readLink(
      const std::string& name) const = 0;

  // Renames `from` to `to` unless `to` exists (EEXIST then). EINVAL,
  // ENOSYS, ENOTSUP or EOPNOTSUPP where the system or the file system has
  // no such rename.
  [[nodiscard]] virtual int renameNoReplace(const std::string& from,
                                            const std::string& to) = 0;

  // Makes `to` a hard link to the entry `from` itself (a symbolic link is
  // linked, not followed); EEXIST when `to` exists.
  [[nodiscard]] virtual int link(const std::string& from,
                                 const std::string& to) = 0;

  [[nodiscard]] virtual int unlink(const std::string& name) = 0;

  // Makes `name` a new empty file, in one step that fails with EEXIST when
  // any entry bears the name (a dangling symbolic link included), and
  // returns the identity of the file it made. The one atomic way to claim a
  // name on every file system, FAT, exFAT and NFS included.
  [[nodiscard]] virtual std::expected<FileIdentity, int> createExclusive(
      const std::string& name) = 0;

  // The plain rename, which replaces an existing `to`: used only onto a
  // reservation made by createExclusive.
  [[nodiscard]] virtual int rename(const std::string& from,
                                   const std::string& to) = 0;
};

// The real file system. Relative paths are taken from the directory open
// as `directory` (not owned, kept open by the caller) or, by default, from
// the working directory.
class RealDiskInterface final : public DiskInterface {
 public:
  explicit RealDiskInterface(int directory = AT_FDCWD)
      : directory_(directory) {}

  [[nodiscard]] int statEntry(const std::string& name) const override;
  [[nodiscard]] std::expected<FileStatus, int> identify(
      const std::string& path) const override;
  [[nodiscard]] std::expected<std::string, int> readLink(
      const std::string& name) const override;
  [[nodiscard]] int renameNoReplace(const std::string& from,
                                    const std::string& to) override;
  [[nodiscard]] int link(const std::string& from,
                         const std::string& to) override;
  [[nodiscard]] int unlink(const std::string& name) override;
  [[nodiscard]] std::expected<FileIdentity, int> createExclusive(
      const std::string& name) override;
  [[nodiscard]] int rename(const std::string& from,
                           const std::string& to) override;

 private:
  int directory_;
};

// The largest counter tried: the search gives up at STEM_1000000EXT.
inline constexpr int kMaxFilenameCounter = 1'000'000;

// The bounds of the free-name search.
struct RenameLimits {
  int maxCounter = kMaxFilenameCounter;
};

// Returns `filename` if no entry of that name exists in the working
// directory, else the first of STEM_1EXT, STEM_2EXT, ... that is free.
// The search ends early at the first candidate whose query fails for a
// reason other than "no such entry" (a name too long for the file system,
// a directory that may not be searched) and returns that candidate: the
// rename, which never replaces, then decides and reports. It also ends at
// the candidate numbered limits.maxCounter, taken or not.
[[nodiscard]] std::string makeUniqueFilename(std::string_view filename);

// As above, with the entries that `disk` shows.
[[nodiscard]] std::string makeUniqueFilename(std::string_view filename,
                                             const DiskInterface& disk,
                                             RenameLimits limits = {});

// Refuses to move the symbolic link `oldFilename` (as typed) into the working
// directory when its target is relative and the link stands in another
// directory: from there the moved link would point at another file or at
// nothing. Anything else passes: a file, a link with an absolute target, a
// link that stays in its directory, a path that cannot be looked at (the
// rename then reports). Error: "rename OLD: symbolic link with a relative
// target would no longer point at the image from the working directory".
// Looks only; changes nothing.
[[nodiscard]] std::expected<void, Error> checkLinkKeepsItsTarget(
    const std::string& oldFilename, const DiskInterface& disk);

// Renames the image at `oldFilename` (as typed) into the working directory
// under sanitizeFilename(newFilename), numbered where that name is taken,
// and returns the final name. Refuses first what checkLinkKeepsItsTarget
// refuses. Never replaces an entry it did not make itself.
//
// The move, by what the file system offers, each step tried only where the
// ones before it are missing (and, once found missing, not tried again for
// the next candidates):
//  1. a rename that refuses an existing name;
//  2. a hard link under the new name, then the old name removed;
//  3. where there are no hard links either (FAT and exFAT volumes, some FUSE
//     and network file systems): the new name reserved by creating it as an
//     empty file that must not exist yet, then the image renamed onto that
//     reservation. A failed rename removes the reservation again, provided
//     it is still the empty file made for it. A run stopped between the two
//     steps leaves an empty file under the new name and the image untouched
//     under its old one.
// A name found taken by any step (since the search, by another program or
// another run, or another run's reservation) makes the next numbered
// candidate be tried, as if the search had seen it.
//
// Errors: "rename OLD NEW: REASON", with NEW the last name tried and REASON
// the system's reason in lower case ("invalid cross-device link", "permission
// denied", "file name too long", "file exists" after limits.maxCounter,
// "invalid argument" for a name holding a NUL byte); the image keeps its old
// name. When the old name of a hard-linked image cannot be removed and the
// new link cannot be removed either, the message ends "; the image now
// stands under both names, OLD and NEW". When the rename onto a reservation
// fails and the reservation cannot be removed, it ends "; the empty file
// made to reserve NEW is left behind"; when NEW can no longer be shown to be
// that reservation, it ends "; NEW was left alone, as it could not be shown
// to be the empty file made to reserve the name".
// `newFilename` is taken by value and dropped once sanitized, so that a long
// suggestion is not held twice.
[[nodiscard]] std::expected<std::string, Error> renameFile(
    const std::string& oldFilename, std::string newFilename);

// As above, on `disk`.
[[nodiscard]] std::expected<std::string, Error> renameFile(
    const std::string& oldFilename, std::string newFilename,
    DiskInterface& disk, RenameLimits limits = {});

}  // namespace pictitle
