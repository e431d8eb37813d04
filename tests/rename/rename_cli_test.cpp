// The built pictitle's rename step against the local test server, on the
// machine's own file system and on FAT and exFAT through FUSE: the entry
// renamed must be the file that was read, and a run stopped by SIGINT,
// SIGTERM or SIGHUP ends by that signal, writing the line of a rename that
// it has begun and leaving no reservation behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "fuse_mount.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace pictitle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kImage = "\xff\xd8\xff\xe0 the photo that was sent";

// Every entry in `dir` with the content of each file; "<directory>" for a
// directory.
std::map<std::string, std::string> entriesIn(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    entries[name] =
        entry.is_directory() ? "<directory>" : readFile(entry.path());
  }
  return entries;
}

// A started pictitle, its output going to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv,
        const std::map<std::string, std::string>& environment,
        const fs::path& work)
      : out_(logs_.path() / "out"), err_(logs_.path() / "err") {
    ExecArguments exec(argv, environment);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 ||
          ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(work.c_str()) != 0) {
        _exit(127);
      }
      ::execve(exec.argv()[0], exec.argv(), exec.envp());
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The wait status, after at most 60 s (then the child is killed and the
  // test fails).
  int wait() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "pictitle still running after 60 s";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    waited_ = true;
    return status;
  }

  [[nodiscard]] std::string out() const { return readFile(out_); }
  [[nodiscard]] std::string err() const { return readFile(err_); }

 private:
  TempDir logs_;
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

class RenameStepTest : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    const std::string why = volume_.make(GetParam());
    if (!why.empty()) GTEST_SKIP() << "FUSE volume not available: " << why;
    work_ = volume_.path();
  }

  void configure(const LoopbackServer& server) const {
    fs::create_directories(home_.path() / ".config");
    std::ofstream(home_.path() / ".config/pictitle.yaml")
        << "apikey: test-key\nmodel: test-model\nendpoint: "
        << server.url("/v1/chat/completions") << "\n";
    writePhoto();
  }

  void writePhoto() const {
    std::ofstream(photo(), std::ios::binary) << kImage;
  }

  [[nodiscard]] std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC0"},
            {"LC_ALL", "C"}};
  }

  [[nodiscard]] fs::path photo() const { return work_ / "photo.jpg"; }

  // The environment with the shim preloaded; AddressSanitizer, when built
  // in, is told that it does not come first.
  [[nodiscard]] std::map<std::string, std::string> withShim() const {
    auto environment = this->environment();
    environment["LD_PRELOAD"] = PICTITLE_SIGNAL_SHIM;
    std::string asan = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
      asan = std::string(inherited) + ":" + asan;
    }
    environment["ASAN_OPTIONS"] = asan;
    return environment;
  }

  TempDir home_;
  VolumeDirectory volume_;
  fs::path work_;  // where the image is renamed
};

// What a photo tool or sync client may do to photo.jpg while its name is
// being asked for.
struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& photo)> change;
  std::map<std::string, std::string> after;
};

TEST_P(RenameStepTest, RenamesOnlyTheFileThatWasRead) {
  const std::string image(kImage);
  const auto moveAside = [](const fs::path& photo) {
    fs::rename(photo, photo.parent_path() / "original.jpg");
  };
  const ChangeCase cases[] = {
      {"replaced by another file",
       [&](const fs::path& photo) {
         moveAside(photo);
         std::ofstream(photo) << "tax return";
       },
       {{"original.jpg", image}, {"photo.jpg", "tax return"}}},
      {"replaced by a directory",
       [&](const fs::path& photo) {
         moveAside(photo);
         fs::create_directory(photo);
       },
       {{"original.jpg", image}, {"photo.jpg", "<directory>"}}},
      {"truncated",
       [](const fs::path& photo) { fs::resize_file(photo, 0); },
       {{"photo.jpg", ""}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : fs::directory_iterator(work_)) {
      fs::remove_all(entry.path());
    }
    // The change happens once the request is in, before the answer.
    HttpServer server([&](const RecordedRequest&) {
      row.change(photo());
      return chatReply("beach");
    });
    configure(server);

    const ProcessResult result =
        runProcess({PICTITLE_BINARY, "photo.jpg"}, environment(), work_);

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out,
              "Error renaming file: rename photo.jpg: the file changed while "
              "its name was being asked for, so it was not renamed\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(entriesIn(work_), row.after);
  }
}

// A stop once the rename step has begun: right after the exclusive create
// of the reservation, or right after the rename, both reached by a
// preloaded shim. The shim also answers as FAT does (no refusing rename,
// no hard links) in the first case, so that the run reserves its name on
// every volume: the machine's own file system and an exfat-fuse that has
// the refusing rename (Debian 13's) as well. The run finishes its rename,
// writes its line, and then ends by that signal, leaving no reservation.
TEST_P(RenameStepTest, AStopOnceTheRenameHasBegunWaitsForItsLine) {
  HttpServer server([](const RecordedRequest&) { return chatReply("beach"); });
  configure(server);
  for (const char* moment : {"reserve", "rename"}) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(moment) + ": " + strsignal(number));
      for (const auto& entry : fs::directory_iterator(work_)) {
        fs::remove_all(entry.path());
      }
      writePhoto();
      auto environment = withShim();
      if (std::string_view(moment) == "reserve") {
        environment["PICTITLE_SHIM_FAT"] = "1";
      }
      environment["PICTITLE_SHIM_SIGNAL"] = std::to_string(number);
      environment["PICTITLE_SHIM_SIGNAL_AT"] = moment;

      Child child({PICTITLE_BINARY, "photo.jpg"}, environment, work_);
      const int status = child.wait();

      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status)
                                       << ": " << child.out() << child.err();
      EXPECT_EQ(WTERMSIG(status), number);
      EXPECT_EQ(child.out(),
                "Successfully renamed 'photo.jpg' to 'beach.jpg'\n");
      EXPECT_EQ(entriesIn(work_), (std::map<std::string, std::string>{
                                      {"beach.jpg", std::string(kImage)}}));
    }
  }
}

// The kernel forgets the photo's inode right before the check that it is
// the file read: fusefat and exfat-fuse then give it a new inode number,
// which alone is no change.
TEST_P(RenameStepTest, AForgottenInodeIsNoChange) {
  if (::access("/proc/sys/vm/drop_caches", W_OK) != 0) {
    GTEST_SKIP() << "the kernel's caches cannot be dropped (needs root)";
  }
  HttpServer server([](const RecordedRequest&) { return chatReply("beach"); });
  configure(server);
  auto environment = withShim();
  environment["PICTITLE_SHIM_DROP_CACHES_AT"] = "photo.jpg";

  const ProcessResult result =
      runProcess({PICTITLE_BINARY, "photo.jpg"}, environment, work_);

  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "Successfully renamed 'photo.jpg' to 'beach.jpg'\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(
      entriesIn(work_),
      (std::map<std::string, std::string>{{"beach.jpg", std::string(kImage)}}));
}

// A full card: no free cluster for the folder that holds the photo to grow
// by the new name's entry. fusefat refuses that create with EPERM or
// EACCES; the line says the volume is full, as exfat-fuse does.
TEST_P(RenameStepTest, AFullVolumeIsSaidToBeFull) {
  if (GetParam() == Volume::kNative) {
    GTEST_SKIP() << "needs a volume of its own to fill";
  }
  HttpServer server([](const RecordedRequest&) { return chatReply("beach"); });
  configure(server);
  const fs::path folder = work_ / "DCIM";
  fs::create_directory(folder);
  fs::rename(photo(), folder / "photo.jpg");
  // In ever smaller pieces: exfat-fuse 1.4 refuses a large write while a
  // few clusters are still free.
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}}) {
    const FileDescriptor filler(
        ::open((work_ / ("filler" + std::to_string(piece))).c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.valid());
    const std::string block(piece, '\0');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
  }
  // Names as long as the new one, so that the folder has no room for it.
  int made = 0;
  for (; made < 100000; ++made) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d.jpg", made);
    std::ofstream file(folder / name);
    if (!file) break;
  }
  ASSERT_LT(made, 100000) << "the folder never filled up";

  const ProcessResult result =
      runProcess({PICTITLE_BINARY, "photo.jpg"}, environment(), folder);

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out,
            "Error renaming file: rename photo.jpg beach.jpg: no space left "
            "on device\n");
  EXPECT_EQ(readFile(folder / "photo.jpg"), kImage);
  EXPECT_FALSE(fs::exists(folder / "beach.jpg"));
}

// A signal while the request hangs: the run ends by that signal and the
// image keeps its name.
TEST_P(RenameStepTest, ASignalDuringTheRequestEndsTheRunByThatSignal) {
  HttpServer server([](const RecordedRequest&) { return hangReply(); });
  configure(server);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    const std::size_t before = server.requests().size();
    Child child({PICTITLE_BINARY, "photo.jpg"}, environment(), work_);
    ASSERT_TRUE(server.waitForRequests(before + 1));

    child.signal(number);
    const int status = child.wait();

    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), number);
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(entriesIn(work_), (std::map<std::string, std::string>{
                                    {"photo.jpg", std::string(kImage)}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, RenameStepTest,
                         ::testing::ValuesIn(kEveryVolume),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                           return volumeName(info.param);
                         });

}  // namespace
}  // namespace pictitle::testing
