// FAT and exFAT volumes mounted through FUSE for the tests that run the
// built binary on them: a file system without the refusing rename and
// without hard links, as camera cards and NAS shares are often mounted.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace pictitle::testing {

// The directory a test renames in: a temporary one on the machine's own
// file system, or a FUSE volume.
enum class Volume { kNative, kFat, kExfat };
inline constexpr Volume kEveryVolume[] = {Volume::kNative, Volume::kFat,
                                          Volume::kExfat};

[[nodiscard]] std::string volumeName(Volume volume);
void PrintTo(Volume volume, std::ostream* out);

// The usual search path, sbin included (mkfs, losetup).
inline constexpr const char* kSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The first of `names` found as an executable on kSearchPath; empty if none.
[[nodiscard]] std::string findProgram(
    std::initializer_list<std::string_view> names);

// A FAT (fusefat) or exFAT (exfat-fuse) image of 64 MiB in a temporary
// directory, mounted by a daemon that runs in the foreground as this
// process's child, so that it can be stopped whatever happens (and gets
// SIGTERM if this process dies). The destructor unmounts, stops the daemon
// and detaches the loop device, each with a bounded wait.
class FuseMount {
 public:
  FuseMount() = default;
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  ~FuseMount() { unmount(); }

  // Empty when a volume of that kind is mounted on point(); otherwise why
  // it is not (a tool missing, no /dev/fuse), for the test to skip with.
  [[nodiscard]] std::string mount(Volume volume);

  [[nodiscard]] std::filesystem::path point() const {
    return dir_.path() / "volume";
  }

 private:
  std::string startDaemon(const std::vector<std::string>& argv);
  [[nodiscard]] bool isMounted() const;
  void unmount();

  TempDir dir_;  // first made, last removed: holds the image and mount point
  std::string fusermount_;
  std::string losetup_;
  std::string loopDevice_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

// A directory to work in on a volume of each kind: a temporary one, or the
// root of a FUSE volume mounted for it.
class VolumeDirectory {
 public:
  // Empty when the directory is ready; otherwise why not, for the test to
  // skip with.
  [[nodiscard]] std::string make(Volume volume) {
    if (volume == Volume::kNative) {
      path_ = native_.path();
      return "";
    }
    std::string why = mount_.mount(volume);
    if (why.empty()) path_ = mount_.point();
    return why;
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  TempDir native_;
  FuseMount mount_;
  std::filesystem::path path_;
};

}  // namespace pictitle::testing
