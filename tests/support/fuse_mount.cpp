#include "fuse_mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"

namespace pictitle::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> toolEnvironment() {
  return {{"PATH", kSearchPath}, {"LC_ALL", "C"}};
}

// Runs a short tool to its end; the error text when it failed, else empty.
std::string runTool(const std::vector<std::string>& argv,
                    std::string* out = nullptr) {
  const ProcessResult result =
      runProcess(argv, toolEnvironment(), "/", std::chrono::seconds(30));
  if (out != nullptr) *out = result.out;
  if (result.exitStatus == 0) return {};
  return argv[0] + " exited with " + std::to_string(result.exitStatus) + ": " +
         result.err + result.out;
}

std::string tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::string volumeName(Volume volume) {
  switch (volume) {
    case Volume::kNative:
      return "Native";
    case Volume::kFat:
      return "Fat";
    case Volume::kExfat:
      return "Exfat";
  }
  return "?";
}

void PrintTo(Volume volume, std::ostream* out) { *out << volumeName(volume); }

std::string findProgram(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    std::istringstream dirs(kSearchPath);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string path = dir + "/" + std::string(name);
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return {};
}

std::string FuseMount::mount(Volume volume) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return "no usable /dev/fuse on this machine";
  }
  fusermount_ = findProgram({"fusermount", "fusermount3"});
  if (fusermount_.empty()) return "fusermount not installed (fuse3)";
  fs::create_directory(point());
  const std::string image = (dir_.path() / "volume.img").string();
  { std::ofstream(image, std::ios::binary).put('\0'); }
  fs::resize_file(image, std::uintmax_t{64} << 20);

  std::vector<std::string> daemon;
  if (volume == Volume::kFat) {
    const std::string mkfs = findProgram({"mkfs.vfat", "mkfs.fat"});
    const std::string fusefat = findProgram({"fusefat"});
    if (mkfs.empty()) return "mkfs.vfat not installed (dosfstools)";
    if (fusefat.empty()) return "fusefat not installed";
    if (auto failed = runTool({mkfs, image}); !failed.empty()) return failed;
    daemon = {fusefat, "-f", "-o", "rw+", image, point().string()};
  } else {
    const std::string mkfs = findProgram({"mkfs.exfat"});
    const std::string exfat = findProgram({"mount.exfat-fuse", "exfat-fuse"});
    const std::string losetup = findProgram({"losetup"});
    if (mkfs.empty()) return "mkfs.exfat not installed (exfatprogs)";
    if (exfat.empty()) return "mount.exfat-fuse not installed (exfat-fuse)";
    if (losetup.empty()) return "losetup not installed (mount)";
    if (auto failed = runTool({mkfs, image}); !failed.empty()) return failed;
    // exfat-fuse mounts block devices only: attach the image to a loop
    // device first (which needs root).
    std::string device;
    if (auto failed = runTool({losetup, "--find", "--show", image}, &device);
        !failed.empty()) {
      return "no loop device for the exFAT image: " + failed;
    }
    while (!device.empty() && device.back() == '\n') device.pop_back();
    loopDevice_ = device;
    losetup_ = losetup;
    // -d keeps the daemon in the foreground (and logs each call).
    daemon = {exfat, "-d", device, point().string()};
  }
  return startDaemon(daemon);
}

std::string FuseMount::startDaemon(const std::vector<std::string>& argv) {
  const std::string log = (dir_.path() / "daemon.log").string();
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  const pid_t parent = ::getpid();
  daemon_ = ::fork();
  if (daemon_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(out, 2) < 0) {
      _exit(127);
    }
    ::execv(argp[0], argp.data());
    _exit(127);
  }
  if (daemon_ < 0) return "fork failed";
  // The mount shows in the mount table once the daemon has answered the
  // kernel's first request.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (isMounted()) {
      mounted_ = true;
      return {};
    }
    int status = 0;
    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      return argv[0] + " could not mount: " + tail(readFile(log));
    }
    std::this_thread::sleep_for(20ms);
  }
  return argv[0] + " did not mount within 10 s: " + tail(readFile(log));
}

// Whether /proc/self/mountinfo lists a FUSE mount on point().
bool FuseMount::isMounted() const {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (mountPoint != point().string()) continue;
    const std::size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 4, "fuse") == 0) {
      return true;
    }
  }
  return false;
}

void FuseMount::unmount() {
  if (mounted_) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!runTool({fusermount_, "-u", point().string()}).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);  // busy for a moment
    }
    if (isMounted()) {
      ADD_FAILURE() << "could not unmount " << point() << ", detaching it";
      (void)runTool({fusermount_, "-u", "-z", point().string()});
    }
    mounted_ = false;
  }
  if (daemon_ > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(daemon_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    daemon_ = -1;
  }
  if (!loopDevice_.empty()) {
    if (auto failed = runTool({losetup_, "--detach", loopDevice_});
        !failed.empty()) {
      ADD_FAILURE() << failed;
    }
    loopDevice_.clear();
  }
}

}  // namespace pictitle::testing
