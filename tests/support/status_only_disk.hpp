// A file-system double that answers only status queries, for the free-name
// search: every call that would change the disk, or look further than an
// entry's existence, fails with ENOSYS (readLink with EINVAL: no link).
#pragma once

#include <cerrno>
#include <expected>
#include <string>

#include "rename/rename.hpp"

namespace pictitle::testing {

class StatusOnlyDisk : public DiskInterface {
 public:
  std::expected<FileIdentity, int> identify(const std::string&) const override {
    return std::unexpected(ENOSYS);
  }
  std::expected<std::string, int> readLink(const std::string&) const override {
    return std::unexpected(EINVAL);
  }
  int renameNoReplace(const std::string&, const std::string&) override {
    return ENOSYS;
  }
  int link(const std::string&, const std::string&) override { return ENOSYS; }
  int unlink(const std::string&) override { return ENOSYS; }
  int rename(const std::string&, const std::string&) override { return ENOSYS; }
};

}  // namespace pictitle::testing
