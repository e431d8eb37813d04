// Runs the built pictitle binary with its own HOME and working directory and
// checks what a user sees: standard output, standard error, exit status, and
// that the image stays where it was.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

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
      names.push_back(entry.path().lexically_relative(work()).string());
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
    EXPECT_EQ(
        expectTimestamped(result.err, 0),
        "Error loading config: open " + path + ": no such file or directory\n");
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
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "Usage: pictitle <image_filename>\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CliTest, ArgumentWithoutAnImageExtensionIsRefused) {
  writeConfig("apikey: k\n");
  for (const std::string name : {"photo.jpg.txt", "photo.jpgx", "photo.tiff",
                                 "photo.jpg ", "photo.jpg\n", "photo"}) {
    SCOPED_TRACE(name);
    writeImage(name);
    const ProcessResult result = run({name});
    EXPECT_EQ(result.exitStatus, 1);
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
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(
        result.out,
        "Error getting suggested filename: error reading image file: open " +
            name + ": no such file or directory\n");
    EXPECT_EQ(result.err, "");
  }
}

// The whole program against a chat-completions server on loopback.
class EndToEndTest : public CliTest {
 protected:
  void configureFor(const LoopbackServer& server) const {
    writeConfig("apikey: test-key\nmodel: vision-model\nendpoint: " +
                server.url("/v1/chat/completions") + "\ntemperature: 0.7\n");
  }

  // Every entry under the test's directory, home and working directory
  // included, to show that nothing was made anywhere else.
  std::vector<std::string> everything() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      names.push_back(entry.path().lexically_relative(dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(EndToEndTest, RenamesTheImageToTheSanitisedSuggestion) {
  HttpServer server(
      [](const RecordedRequest&) { return chatReply("2023 Beach: Sunset?"); });
  configureFor(server);
  writeImage("photo.jpg");

  const ProcessResult result = run({"photo.jpg"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out,
            "Successfully renamed 'photo.jpg' to 'Beach_ Sunset_.jpg'\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listing(), std::vector<std::string>{"Beach_ Sunset_.jpg"});
  EXPECT_EQ(readFile(work() / "Beach_ Sunset_.jpg"), kImageBytes);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  const std::string& body = requests[0].body;
  EXPECT_TRUE(body.starts_with(
      R"({"model":"vision-model","messages":[{"role":"user",)"))
      << body;
  // The Base64 text of kImageBytes.
  EXPECT_NE(
      body.find(
          R"("url":"data:image/jpg;base64,/9j/4CBub3QgcmVhbGx5IGEganBlZw=="})"),
      std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with(R"(}]}],"temperature":0.7})")) << body;
}

TEST_F(EndToEndTest, ImageFromASubdirectoryLandsInTheWorkingDirectory) {
  HttpServer server([](const RecordedRequest&) {
    return chatReply("Golden Retriever on the Beach.jpg");
  });
  configureFor(server);
  writeImage("shots/IMG_0042.JPG");

  const ProcessResult result = run({"shots/IMG_0042.JPG"});
  EXPECT_EQ(result.out,
            "Successfully renamed 'shots/IMG_0042.JPG' to 'Golden Retriever on "
            "the Beach.JPG'\n");
  EXPECT_EQ(listing(), (std::vector<std::string>{
                           "Golden Retriever on the Beach.JPG", "shots"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("data:image/JPG;base64,"), std::string::npos);
}

TEST_F(EndToEndTest, APathInTheAnswerCannotLeaveTheWorkingDirectory) {
  HttpServer server(
      [](const RecordedRequest&) { return chatReply("../etc/passwd"); });
  configureFor(server);
  writeImage("photo.png");
  const auto before = everything();

  const ProcessResult result = run({"photo.png"});
  EXPECT_EQ(result.out,
            "Successfully renamed 'photo.png' to 'etc_passwd.png'\n");
  auto expected = before;
  std::replace(expected.begin(), expected.end(), std::string("work/photo.png"),
               std::string("work/etc_passwd.png"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(everything(), expected);
}

TEST_F(EndToEndTest, ATakenNameIsNumberedAndNothingIsReplaced) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configureFor(server);
  dir_.write("work/Beach.gif", "first");
  dir_.write("work/Beach_1.gif", "second");
  writeImage("photo.gif");

  const ProcessResult result = run({"photo.gif"});
  EXPECT_EQ(result.out, "Successfully renamed 'photo.gif' to 'Beach_2.gif'\n");
  EXPECT_EQ(readFile(work() / "Beach.gif"), "first");
  EXPECT_EQ(readFile(work() / "Beach_1.gif"), "second");
  EXPECT_EQ(readFile(work() / "Beach_2.gif"), kImageBytes);
  EXPECT_FALSE(fs::exists(work() / "photo.gif"));
}

TEST_F(EndToEndTest, OverHttp2WithATrustedTestAuthority) {
  TestCertificateAuthority ca;
  TlsServer server(ca, [](const RecordedRequest&) {
    return chatReply("sunset_beach.jpeg\n");
  });
  configureFor(server);
  writeImage("photo.jpg");

  auto env = environment();
  env["SSL_CERT_FILE"] = ca.caFile().string();
  const ProcessResult trusted = run({"photo.jpg"}, env);
  EXPECT_EQ(trusted.out,
            "Successfully renamed 'photo.jpg' to 'sunset_beach.jpg'\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].protocol, "HTTP/2");

  // Without the test authority the system's store does not trust the server.
  writeImage("other.jpg");
  const ProcessResult untrusted = run({"other.jpg"});
  EXPECT_TRUE(untrusted.out.starts_with(
      "Error getting suggested filename: error sending HTTP request: Post \"" +
      server.url("/v1/chat/completions") +
      "\": tls: failed to verify certificate: "))
      << untrusted.out;
  EXPECT_EQ(readFile(work() / "other.jpg"), kImageBytes);
}

TEST_F(EndToEndTest, FailuresOfTheExchangeLeaveTheImageAlone) {
  HttpServer server([](const RecordedRequest&) {
    return jsonReply(R"({"error":{"message":"bad key"}})", 401);
  });
  writeImage("photo.jpg");
  {
    SCOPED_TRACE("status 401");
    configureFor(server);
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out,
              "Error getting suggested filename: API error (status 401): "
              "{\"error\":{\"message\":\"bad key\"}}\n");
  }
  {
    SCOPED_TRACE("API key ending in a line break");
    writeConfig("apikey: |\n  test-key\nendpoint: " + server.url("/v1") + "\n");
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(
        result.out.starts_with("Error getting suggested filename: error "
                               "sending HTTP request: Post \"" +
                               server.url("/v1") + "\": "))
        << result.out;
    EXPECT_EQ(result.out.find("test-key"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 1u);  // only the 401 run's request
  }
  {
    SCOPED_TRACE("temperature not a number");
    writeConfig("endpoint: " + server.url("/v1") + "\ntemperature: .nan\n");
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.out,
              "Error getting suggested filename: error marshalling request "
              "data: json: unsupported value: NaN\n");
    EXPECT_EQ(server.requests().size(), 1u);
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(readFile(work() / "photo.jpg"), kImageBytes);
}

TEST_F(EndToEndTest, ARenameThatFailsIsReportedAndKeepsTheImage) {
  // A name longer than any file system allows for one component.
  const std::string longName(300, 'B');
  HttpServer server(
      [&](const RecordedRequest&) { return chatReply(longName); });
  configureFor(server);
  writeImage("photo.jpg");

  const ProcessResult result = run({"photo.jpg"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "Error renaming file: rename photo.jpg " + longName +
                            ".jpg: file name too long\n");
  EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(readFile(work() / "photo.jpg"), kImageBytes);
}

// A FIFO would block the open for ever and a device such as /dev/zero would
// be read without end; both are refused at once, as the configuration and as
// the image.
TEST_F(EndToEndTest, FilesThatAreNotRegularAreRefusedAtOnce) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  const fs::path config = home() / ".config/pictitle.yaml";
  fs::create_directories(config.parent_path());
  struct Row {
    const char* name;
    bool fifo;  // else a link to /dev/zero
  } const rows[] = {{"FIFO", true}, {"/dev/zero", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto make = [&](const fs::path& path) {
      if (row.fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", path);
      }
    };
    fs::remove(config);
    make(config);
    const ProcessResult fatal = run({"photo.jpg"});
    EXPECT_EQ(fatal.exitStatus, 1);
    EXPECT_EQ(fatal.out, "");
    EXPECT_EQ(expectTimestamped(fatal.err, 0), "Error loading config: read " +
                                                   config.string() +
                                                   ": not a regular file\n");

    fs::remove(config);
    configureFor(server);
    make(work() / "photo.jpg");
    const ProcessResult refused = run({"photo.jpg"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out,
              "Error getting suggested filename: error reading image file: "
              "read photo.jpg: not a regular file\n");
    EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
    fs::remove(work() / "photo.jpg");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EndToEndTest, ALinkThatTheMoveWouldBreakIsRefusedBeforeSending) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configureFor(server);
  const fs::path real = writeImage("sub/real.jpg");
  fs::create_symlink("real.jpg", work() / "sub/link.jpg");

  const ProcessResult refused = run({"sub/link.jpg"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out,
            "Error renaming file: rename sub/link.jpg: symbolic link with a "
            "relative target would no longer point at the image from the "
            "working directory\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(fs::read_symlink(work() / "sub/link.jpg"), "real.jpg");

  // With an absolute target the moved link still shows the same image.
  fs::remove(work() / "sub/link.jpg");
  fs::create_symlink(real, work() / "sub/link.jpg");
  const ProcessResult renamed = run({"sub/link.jpg"});
  EXPECT_EQ(renamed.exitStatus, 0);
  EXPECT_EQ(renamed.out,
            "Successfully renamed 'sub/link.jpg' to 'Beach.jpg'\n");
  EXPECT_EQ(fs::read_symlink(work() / "Beach.jpg"), real);
  EXPECT_EQ(readFile(work() / "Beach.jpg"), kImageBytes);
}

TEST_F(EndToEndTest, TheAPIKeyIsNeverPrinted) {
  // A server that echoes the request's head in its error body.
  HttpServer server([](const RecordedRequest& request) {
    const std::string authorization =
        request.header("Authorization").value_or("");
    return jsonReply(
        "bad key: Authorization: " + authorization + " (" + authorization + ")",
        401);
  });
  writeImage("photo.jpg");
  struct Row {
    std::string key, out;
  } const rows[] = {
      {"sk-proj-0123456789",
       "Error getting suggested filename: API error (status 401): bad key: "
       "Authorization: Bearer *** (Bearer ***)\n"},
      // Too short to hide without hiding ordinary words.
      {"short",
       "Error getting suggested filename: API error (status 401): "
       "bad key: Authorization: Bearer short (Bearer short)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    writeConfig("apikey: " + row.key + "\nendpoint: " + server.url("/v1") +
                "\n");
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, row.out);
  }
}

// The image is read whole into memory, so a large sparse file under a small
// address-space limit makes the allocation fail. The sanitizers reserve far
// more address space than such a limit allows, so they cannot run this.
// With too little address space for what a step must hold, the step ends in
// its own line with "out of memory", never in an abort. The program itself
// needs an unknown amount of address space to start (its libraries), so the
// limit is searched for: too low and it cannot start or fails earlier, too
// high and the configuration, a 15 MiB file, is read and decoded whole.
TEST_F(EndToEndTest, AFailedAllocationIsAnErrorLineNotACrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need more address space";
#else
  writeConfig("endpoint: http://127.0.0.1:1/\nunused: " +
              std::string(15 << 20, 'x') + "\n");
  writeImage("photo.jpg");
  const std::string kOutOfMemory = "Error loading config: out of memory\n";

  long lowKiB = 1 << 10;   // too little to start
  long highKiB = 1 << 22;  // enough for everything
  std::optional<ProcessResult> refused;
  while (!refused && highKiB - lowKiB > 256) {
    const long limitKiB = (lowKiB + highKiB) / 2;
    const ProcessResult result = runProcess(
        {"/bin/sh", "-c",
         "ulimit -v " + std::to_string(limitKiB) + " && exec \"$0\" photo.jpg",
         PICTITLE_BINARY},
        environment(), work());
    if (result.exitStatus == 1 && result.err.ends_with(kOutOfMemory)) {
      refused = result;
    } else if (result.out.starts_with("Error getting suggested filename: ")) {
      highKiB = limitKiB;  // the configuration was read: less address space
    } else {
      lowKiB = limitKiB;  // could not start or failed earlier: more
    }
  }
  ASSERT_TRUE(refused) << "no limit between " << lowKiB << " and " << highKiB
                       << " KiB made the configuration's read fail";
  EXPECT_EQ(expectTimestamped(refused->err, 0),
            "Error loading config: out of memory\n");
  EXPECT_EQ(refused->out, "");
  EXPECT_EQ(readFile(work() / "photo.jpg"), kImageBytes);
#endif
}

}  // namespace
}  // namespace pictitle::testing
