// The one file-system double of the tests and the fuzz targets, behind the
// rename's DiskInterface. Each call first takes its answer from the script of
// its operation, one answer per call; kReal, or a script run out, makes the
// call on the disk behind: a real one (a RealDiskInterface on a temporary
// directory), or, by default, a flat set of names in memory that behaves
// like one directory of regular files. Every call is logged.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "rename/disk.hpp"

namespace pictitle::testing {

class ScriptedDisk final : public DiskInterface {
 public:
  // In a script: make the call on the disk behind.
  static constexpr int kReal = -1;

  // Entries in memory, none to begin with.
  ScriptedDisk() = default;
  // Every unscripted call goes to `real`, which must outlive this disk.
  explicit ScriptedDisk(DiskInterface& real) : real_(&real) {}

  // The next answers of `operation` ("stat", "identify", "readLink",
  // "renameNoReplace", "link", "unlink", "createExclusive", "rename"): 0 or
  // an errno value, or kReal. For the calls that return a value, 0 counts
  // as kReal. An answer other than kReal leaves the disk as it is.
  void script(const std::string& operation, std::vector<int> answers);

  // In memory: a regular file called `name`.
  void addEntry(const std::string& name);
  // In memory: the names there are and what each names. Not a call of the
  // interface: it takes no scripted answer and is not logged.
  [[nodiscard]] const std::map<std::string, FileIdentity>& entries() const {
    return memory_;
  }

  // Every status query answers "no such entry", as when other programs
  // create the names between the query and the move.
  void blindStatus() { blind_ = true; }

  // The plain rename onto an existing entry answers EEXIST and changes
  // nothing, as fusefat's does since Debian 13.
  void refuseReplacingRename() { refusing_ = true; }

  // Each look (identify) shows a new inode number, and the disk says it
  // keeps none, as fusefat and exfat-fuse once the kernel forgets inodes.
  void renumberInodes() { renumbering_ = true; }

  // Runs after every call, scripted or not, with its log line: what another
  // program or run does at that very moment.
  std::function<void(const std::string& call)> afterCall;

  // Each call so far as "OPERATION ARGUMENT...", e.g. "stat beach.jpg" or
  // "link shots/x.jpg beach.jpg".
  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }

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
  // The scripted answer of the next `operation` call, or kReal.
  int next(const std::string& operation) const;
  // Logs `call`, answers it from the script or with `made()`, then runs
  // afterCall.
  template <typename Result, typename Made>
  Result answer(std::string call, const std::string& operation,
                const Made& made) const;

  DiskInterface* real_ = nullptr;
  bool blind_ = false;
  bool refusing_ = false;
  bool renumbering_ = false;
  mutable ino_t renumbered_ = 0;
  std::map<std::string, FileIdentity> memory_;
  ino_t nextInode_ = 1;
  mutable std::map<std::string, std::deque<int>> scripts_;
  mutable std::vector<std::string> calls_;
};

}  // namespace pictitle::testing
