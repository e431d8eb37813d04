// Many runs of the built pictitle at once, each given the same name by the
// local test server, renaming in one directory: the README's parallel
// command on the machine's own file system and on FAT and exFAT volumes
// mounted through FUSE, which have neither the refusing rename nor hard
// links. Every image must survive byte for byte under a name of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace pictitle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The measured recipe: eight images that all get one name, eight at a time,
// ten rounds in fresh directories. Not more: fusefat itself corrupts a
// directory of a few dozen entries in which entries are removed and made
// (another file's data overwritten, with plain creates and unlinks and no
// rename at all), so more images would measure fusefat, not the rename.
constexpr int kRounds = 10;
constexpr int kImages = 8;
constexpr std::string_view kParallel =
    "find . -maxdepth 1 -type f -name '*.jpg' -print0 | "
    "xargs -0 -r -n1 -P8 pictitle";
constexpr std::string_view kSuggestion = "Same Name";

const char* const kSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The first of `names` found as an executable on kSearchPath; empty if none.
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

enum class Volume { kNative, kFat, kExfat };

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

// A FAT or exFAT image in a temporary directory, mounted through FUSE by a
// daemon that runs in the foreground as this process's child, so that it
// can be stopped whatever happens (and gets SIGTERM if this process dies).
// The destructor unmounts, stops the daemon and detaches the loop device,
// each with a bounded wait.
class FuseMount {
 public:
  FuseMount() = default;
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  ~FuseMount() { unmount(); }

  // Empty when the volume is mounted on point(); otherwise why it is not.
  std::string mount(Volume volume) {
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

  [[nodiscard]] fs::path point() const { return dir_.path() / "volume"; }

 private:
  std::string startDaemon(const std::vector<std::string>& argv) {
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

  static std::string tail(const std::string& text) {
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  // Whether /proc/self/mountinfo lists a FUSE mount on point().
  [[nodiscard]] bool isMounted() const {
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

  void unmount() {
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

  TempDir dir_;  // first made, last removed: holds the image and mount point
  std::string fusermount_;
  std::string losetup_;
  std::string loopDevice_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

// Distinct bytes for each image, a few clusters long, so that a replaced or
// mixed-up image shows.
std::string imageBytes(int round, int image) {
  std::string bytes = "\xff\xd8\xff\xe0 round " + std::to_string(round) +
                      " image " + std::to_string(image) + "\n";
  std::uint32_t state = static_cast<std::uint32_t>(round * 131 + image + 1);
  const std::size_t size = 40'000 + static_cast<std::size_t>(image) * 4'099;
  while (bytes.size() < size) {
    state = state * 1'664'525U + 1'013'904'223U;
    bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

// Every regular file directly in `dir` with its content; other entries
// under the name "?NAME".
std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file()) {
      files[name] = readFile(entry.path());
    } else {
      files["?" + name] = "";
    }
  }
  return files;
}

class ConcurrentRename : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / ".config");
    fs::create_directories(home_.path() / "bin");
    fs::create_symlink(PICTITLE_BINARY, home_.path() / "bin/pictitle");
    if (GetParam() == Volume::kNative) {
      volume_ = native_.path();
      return;
    }
    const std::string why = mount_.mount(GetParam());
    if (!why.empty()) GTEST_SKIP() << "FUSE volume not available: " << why;
    volume_ = mount_.point();
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.path().string()},
            {"PATH", (home_.path() / "bin").string() + ":/usr/bin:/bin"},
            {"TZ", "UTC0"},
            {"LC_ALL", "C"}};
  }

  TempDir home_;    // HOME and the bin directory with pictitle on PATH
  TempDir native_;  // the machine's own file system
  FuseMount mount_;
  fs::path volume_;
};

TEST_P(ConcurrentRename, RunsGivenOneNameKeepEveryImageUnderItsOwnName) {
  const std::string bash = findProgram({"bash"});
  const std::string timeout = findProgram({"timeout"});
  ASSERT_FALSE(bash.empty());
  ASSERT_FALSE(timeout.empty());
  HttpServer server(
      [](const RecordedRequest&) { return chatReply(kSuggestion); });
  std::ofstream(home_.path() / ".config/pictitle.yaml")
      << "apikey: test-key\nmodel: test-model\nendpoint: "
      << server.url("/v1/chat/completions") << "\n";

  int lost = 0;
  int reportedTwice = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path work = volume_ / ("round" + std::to_string(round));
    fs::create_directory(work);
    std::map<std::string, std::string> images;  // "./imgN.jpg" -> bytes
    for (int i = 0; i < kImages; ++i) {
      const std::string name = "img" + std::to_string(i) + ".jpg";
      images["./" + name] = imageBytes(round, i);
      std::ofstream(work / name, std::ios::binary) << images["./" + name];
    }

    // timeout stops the whole process group (xargs and every pictitle).
    const ProcessResult result = runProcess(
        {timeout, "-k", "5", "120", bash, "-c", std::string(kParallel)},
        environment(), work, std::chrono::seconds(150));

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // "Successfully renamed './imgN.jpg' to 'NEW'", one line per run.
    std::map<std::string, std::string> finalName;  // old -> new
    std::multiset<std::string> reported;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = "Successfully renamed '";
      const std::size_t to = line.find("' to '");
      if (!line.starts_with(prefix) || to == std::string::npos ||
          !line.ends_with("'")) {
        ADD_FAILURE() << "unexpected line: " << line;
        continue;
      }
      const std::string from = line.substr(prefix.size(), to - prefix.size());
      const std::string name = line.substr(to + 6, line.size() - to - 7);
      finalName[from] = name;
      reported.insert(name);
    }
    const std::set<std::string> distinct(reported.begin(), reported.end());
    reportedTwice += static_cast<int>(reported.size() - distinct.size());
    EXPECT_EQ(reported.size(), distinct.size())
        << "a final name was reported twice:\n"
        << result.out;

    const std::map<std::string, std::string> files = filesIn(work);
    std::multiset<std::string> contents;
    for (const auto& [name, bytes] : files) contents.insert(bytes);
    for (const auto& [old, bytes] : images) {
      SCOPED_TRACE(old);
      if (contents.find(bytes) == contents.end()) ++lost;
      const auto named = finalName.find(old);
      if (named == finalName.end()) {
        ADD_FAILURE() << "no success line:\n" << result.out;
        continue;
      }
      const auto file = files.find(named->second);
      EXPECT_TRUE(file != files.end() && file->second == bytes)
          << named->second << " does not hold this image";
    }
    // Exactly the reported names: nothing left under an old name, no
    // reservation left behind.
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) names.insert(name);
    EXPECT_EQ(names, distinct);
  }
  EXPECT_EQ(lost, 0) << "lost " << lost << " of " << kRounds * kImages
                     << " images";
  EXPECT_EQ(reportedTwice, 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ConcurrentRename,
                         ::testing::Values(Volume::kNative, Volume::kFat,
                                           Volume::kExfat),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                           return volumeName(info.param);
                         });

}  // namespace
}  // namespace pictitle::testing
