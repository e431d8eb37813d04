// A fresh temporary directory per test, removed with everything in it by the
// destructor.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pictitle::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative` under the directory, creating parent
  // directories, and returns the file's full path.
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`; fails the test when unreadable.
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

}  // namespace pictitle::testing
