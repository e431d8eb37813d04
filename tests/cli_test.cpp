// Runs the built pictitle binary with its own HOME and working directory and
// checks what a user sees: standard output, standard error, exit status, and
// that the image stays where it was.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace pictitle::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImageBytes = "\xff\xd8\xff\xe0 not really a jpeg";
constexpr std::string_view kExtensionMessage =
    "Error: Invalid image file extension. Only .jpg, .jpeg, .png, and .gif are "
    "supported.\n";

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    fs::create_directories(home());
    fs::create_directories(work());
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path work() const { return dir_.path() / "work"; }

  void writeConfig(std::string_view yaml) const {
    dir_.write("home/.config/pictitle.yaml", yaml);
  }

  fs::path writeImage(const fs::path& relative) const {
    return dir_.write(fs::path("work") / relative, kImageBytes);
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()}, {"TZ", "UTC0"}};
  }

  ProcessResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env) const {
    std::vector<std::string> argv = {PICTITLE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, env, work());
  }

  ProcessResult run(const std::vector<std::string>& args) const {
    return run(args, environment());
  }

  // The names in the working directory, to show that nothing moved.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(work())) {
      names.push_back(fs::relative(entry.path(), work()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

// Splits a fatal line into its timestamp, checked against `utcOffset` from
// now, and the message after it.
std::string expectTimestamped(const std::string& line, long utcOffset) {
  static const std::regex kLine(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ([^\n][\s\S]*\n)$)");
  std::smatch match;
  if (!std::regex_match(line, match, kLine)) {
    ADD_FAILURE() << "not a timestamped line: " << line;
    return {};
  }
  std::tm stamp{};
  stamp.tm_year = std::stoi(match[1]) - 1900;
  stamp.tm_mon = std::stoi(match[2]) - 1;
  stamp.tm_mday = std::stoi(match[3]);
  stamp.tm_hour = std::stoi(match[4]);
  stamp.tm_min = std::stoi(match[5]);
  stamp.tm_sec = std::stoi(match[6]);
  const std::time_t shown = timegm(&stamp);
  const std::time_t expected = std::time(nullptr) + utcOffset;
  EXPECT_LE(std::abs(static_cast<long>(shown - expected)), 30) << line;
  return match[7];
}

TEST_F(CliTest, MissingHomeIsFatalBeforeAnythingElse) {
  writeImage("photo.jpg");
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{{"TZ", "UTC0"}},
        std::map<std::string, std::string>{{"TZ", "UTC0"}, {"HOME", ""}}}) {
    SCOPED_TRACE(env.contains("HOME") ? "empty HOME" : "no HOME");
    const ProcessResult result = run({"photo.jpg"}, env);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(expectTimestamped(result.err, 0),
              "Error getting config file path: $HOME is not defined\n");
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
}

TEST_F(CliTest, TimestampFollowsTZ) {
  auto env = environment();
  env.erase("HOME");
  env["TZ"] = "XYZ-14";  // fourteen hours ahead of UTC
  EXPECT_EQ(expectTimestamped(run({}, env).err, 14 * 3600),
            "Error getting config file path: $HOME is not defined\n");
  env["TZ"] = "ABC+5";
  EXPECT_EQ(expectTimestamped(run({}, env).err, -5 * 3600),
            "Error getting config file path: $HOME is not defined\n");
}

TEST_F(CliTest, UnusableConfigurationIsFatalEvenWithoutAnArgument) {
  const std::string path = (home() / ".config/pictitle.yaml").string();
  {
    SCOPED_TRACE("missing file");
    const ProcessResult result = run({});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(expectTimestamped(result.err, 0),
              "Error loading config: open " + path +
                  ": no such file or directory\n");
  }
  {
    SCOPED_TRACE("a directory");
    fs::create_directories(path);
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(expectTimestamped(result.err, 0),
              "Error loading config: read " + path + ": is a directory\n");
    fs::remove(path);
  }
  {
    SCOPED_TRACE("not a mapping");
    writeConfig("apikey=secret\n");
    writeImage("photo.jpg");
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(expectTimestamped(result.err, 0),
              "Error loading config: yaml: unmarshal errors:\n"
              "  line 1: cannot unmarshal !!str `apikey=...` into Config\n");
    EXPECT_EQ(readFile(work() / "photo.jpg"), kImageBytes);
  }
}

TEST_F(CliTest, NoArgumentPrintsUsage) {
  writeConfig("apikey: k\nmodel: m\n");
  const ProcessResult result = run({});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "Usage: pictitle <image_filename>\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CliTest, ArgumentWithoutAnImageExtensionIsRefused) {
  writeConfig("apikey: k\n");
  for (const std::string name :
       {"photo.jpg.txt", "photo.jpgx", "photo.tiff", "photo.jpg ", "photo.jpg\n",
        "photo"}) {
    SCOPED_TRACE(name);
    writeImage(name);
    const ProcessResult result = run({name});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, kExtensionMessage);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(work() / name), kImageBytes);
  }
}

TEST_F(CliTest, MissingImagePassesTheFilterAndFailsInTheSuggestionStep) {
  writeConfig("apikey: k\nendpoint: http://127.0.0.1:1/\n");
  for (const std::string name : {"missing.jpg", "shots/x.PNG", ".png"}) {
    SCOPED_TRACE(name);
    const ProcessResult result = run({name, "second", "third"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
              "Error getting suggested filename: error reading image file: open " +
                  name + ": no such file or directory\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace pictitle::testing
