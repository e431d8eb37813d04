// The calls that the rename makes on the file system, behind one interface
// with a real and a scripted implementation.
#pragma once

#include <fcntl.h>

#include <expected>
#include <string>

#include "base/file.hpp"

namespace pictitle {

// What the rename asks of the file system, one call each, so that every
// answer the system can give is a scripted answer in the tests. Each call
// that changes or looks at an entry returns 0 or the errno value of its
// failure. A name holding a NUL byte is answered with EINVAL, never used
// cut short.
class DiskInterface {
 public:
  virtual ~DiskInterface() = default;

  // 0 when some directory entry bears `name`, whatever it is and, for a
  // symbolic link, whatever it points to (lstat); ENOENT when none does.
  [[nodiscard]] virtual int statEntry(const std::string& name) const = 0;

  // The state of what `path` names, symbolic links followed (stat).
  [[nodiscard]] virtual std::expected<FileState, int> identify(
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
  // returns the state of the file it made: the reservation of the name.
  // EPERM or EACCES on a volume with no free block left is ENOSPC.
  [[nodiscard]] virtual std::expected<FileState, int> createExclusive(
      const std::string& name) = 0;

  // The plain rename, which replaces an existing `to` where the file
  // system allows it: used only onto a reservation made by createExclusive,
  // or where the file system has refused to rename onto one (EEXIST).
  [[nodiscard]] virtual int rename(const std::string& from,
                                   const std::string& to) = 0;

  // Whether the file system that holds `path` keeps a file's inode number
  // for as long as the file exists. FUSE file systems may give a file a new
  // one once the kernel has forgotten its inode (fusefat and exfat-fuse
  // do); true where that cannot be told.
  [[nodiscard]] virtual bool keepsInodeNumbers(
      const std::string& path) const = 0;
};

// The real file system. Relative paths are taken from the directory open
// as `directory` (not owned, kept open by the caller) or, by default, from
// the working directory.
class RealDiskInterface final : public DiskInterface {
 public:
  explicit RealDiskInterface(int directory = AT_FDCWD)
      : directory_(directory) {}

  [[nodiscard]] int statEntry(const std::string& name) const override;
  [[nodiscard]] std::expected<FileState, int> identify(
      const std::string& path) const override;
  [[nodiscard]] std::expected<std::string, int> readLink(
      const std::string& name) const override;
  [[nodiscard]] int renameNoReplace(const std::string& from,
                                    const std::string& to) override;
  [[nodiscard]] int link(const std::string& from,
                         const std::string& to) override;
  [[nodiscard]] int unlink(const std::string& name) override;
  [[nodiscard]] std::expected<FileState, int> createExclusive(
      const std::string& name) override;
  [[nodiscard]] int rename(const std::string& from,
                           const std::string& to) override;
  [[nodiscard]] bool keepsInodeNumbers(const std::string& path) const override;

 private:
  int directory_;
};

}  // namespace pictitle
