// Many runs of the built pictitle at once, each given the same name by the
// local test server, renaming in one directory: the README's parallel
// command on the machine's own file system and on FAT and exFAT volumes
// mounted through FUSE, which have neither the refusing rename nor hard
// links. Every image must survive byte for byte under a name of its own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fuse_mount.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace pictitle::testing {
namespace {

namespace fs = std::filesystem;

// The measured recipe: eight images that all get one name, eight at a time,
// ten rounds in fresh directories. Not more: Debian 12's fusefat itself
// overwrites the start of another file when it removes an entry that runs
// across the end of one of the directory's clusters (with a plain unlink
// too, one call at a time; bench/fusefat_straddle.sh), which a directory of
// a few dozen entries can hold, so more images would measure fusefat, not
// the rename.
constexpr int kRounds = 10;
constexpr int kImages = 8;
constexpr std::string_view kParallel =
    "find . -maxdepth 1 -type f -name '*.jpg' -print0 | "
    "xargs -0 -r -n1 -P8 pictitle";
constexpr std::string_view kSuggestion = "Same Name";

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
    const std::string why = volume_.make(GetParam());
    if (!why.empty()) GTEST_SKIP() << "FUSE volume not available: " << why;
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.path().string()},
            {"PATH", (home_.path() / "bin").string() + ":/usr/bin:/bin"},
            {"TZ", "UTC0"},
            {"LC_ALL", "C"}};
  }

  TempDir home_;  // HOME and the bin directory with pictitle on PATH
  VolumeDirectory volume_;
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
    const fs::path work = volume_.path() / ("round" + std::to_string(round));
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
                         ::testing::ValuesIn(kEveryVolume),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                           return volumeName(info.param);
                         });

}  // namespace
}  // namespace pictitle::testing
