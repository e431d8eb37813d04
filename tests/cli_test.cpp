// Runs the built pictitle binary with its own HOME and working directory and
// checks what a user sees: standard output, standard error, exit status, and
// that the image stays where it was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "process.hpp"
#include "pty_process.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace pictitle::testing {
namespace {

namespace fs = std::filesystem;

// Drives the program as a child process and compares its text and files byte for byte with what
// each test expects. CliTest lays out a separate home and working directory per test, and its run
// helpers differ in where standard output goes: a pipe, a pseudo-terminal or a device.
// EndToEndTest adds a server inside the test process that plays the chat-completions service. Such
// a test starts the server first, because its port goes into the configuration, then writes
// configuration and image, runs the binary and looks at the recorded requests and the directory.
// Expected messages are written out in full, so a change of wording in the program must be made
// here too.
constexpr std::string_view kImageBytes = "\xff\xd8\xff\xe0 not really a jpeg";
// Expected on standard output with exit status 1, while standard error stays empty unless there
// were further arguments.
constexpr std::string_view kExtensionMessage =
    "Error: Invalid image file extension. Only .jpg, .jpeg, .png, and .gif are "
    "supported.\n";
// The count covers what follows the first argument, and the line goes to standard error so that
// standard output holds only the outcome of the one image. Singular and plural differ in two
// words, hence two constants.
constexpr std::string_view kTwoIgnored =
    "pictitle: 2 further arguments were ignored; pictitle names one image per "
    "run (see \"Naming a folder\" in pictitle(1))\n";
constexpr std::string_view kOneIgnored =
    "pictitle: 1 further argument was ignored; pictitle names one image per "
    "run (see \"Naming a folder\" in pictitle(1))\n";

// GoogleTest builds a new fixture object for each test, so a configuration or image written by one
// test is not seen by the next. Within one test the files persist from run to run, and several
// tests rely on that.
class CliTest : public ::testing::Test {
 protected:
  // Only the two top directories are made. The .config directory is left out on purpose: the
  // missing-file case needs the configuration to be absent until a test writes it.
  CliTest() {
    fs::create_directories(home());
    fs::create_directories(work());
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path work() const { return dir_.path() / "work"; }

  // Replaces whatever configuration an earlier step of the same test wrote, so one test can go
  // through several configurations.
  void writeConfig(std::string_view yaml) const {
    dir_.write("home/.config/pictitle.yaml", yaml);
  }

  // Returns the path of the written file, which the symbolic link test uses as an absolute link
  // target. Callers pass nested names such as shots/IMG_0042.JPG without making the folder first.
  fs::path writeImage(const fs::path& relative) const {
    return dir_.write(fs::path("work") / relative, kImageBytes);
  }

  // This is the child's whole environment, not an addition to the test's own: the tests without
  // HOME depend on nothing being inherited. TZ is fixed at UTC0 so that timestamps can be checked
  // with an offset of 0 on any machine.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()}, {"TZ", "UTC0"}};
  }

  // The child starts in work(), so relative image names resolve there and a renamed image lands
  // there. The binary's path becomes argv[0], which leaves args[0] as the first argument the
  // program sees.
  ProcessResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env) const {
    std::vector<std::string> argv = {PICTITLE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, env, work());
  }

  ProcessResult run(const std::vector<std::string>& args) const {
    return run(args, environment());
  }

  // With kOut only standard output is the terminal and standard error is captured apart in err;
  // with kBoth the two arrive mixed in terminal. The expected texts contain bare line feeds, so
  // the helper has to return the output without the usual terminal translation to carriage return
  // and line feed.
  TerminalResult runOnTerminal(const std::vector<std::string>& args,
                               OnTerminal which) const {
    std::vector<std::string> argv = {PICTITLE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runInTerminal(argv, environment(), work(), which);
  }

  // With standard output on `device`, such as /dev/full.
  ProcessResult runWithOutputTo(const std::string& device,
                                const std::vector<std::string>& args,
                                std::map<std::string, std::string> env) const {
    // After -c and the script, the shell takes the next word as $0 and the rest as "$@", so the
    // arguments reach the binary unchanged, even when empty or with spaces. The exec makes the
    // exit status the binary's own. The device name becomes part of the script text and must
    // therefore be a plain path.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "exec \"$0\" \"$@\" >" + device, PICTITLE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, env, work());
  }

  // The names in the working directory, to show that nothing moved.
  std::vector<std::string> listing() const {
    // Directories are listed as well as files, so an emptied folder such as "shots" still shows
    // up.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(work())) {
      names.push_back(entry.path().lexically_relative(work()).string());
    }
    // Directory iteration has no defined order. The sort goes by byte value, so upper case comes
    // first: "Beach.jpg" stands before "b.jpg".
    std::sort(names.begin(), names.end());
    return names;
  }

  // Root of everything a test creates. Derived fixtures use it to look beyond the working
  // directory.
  TempDir dir_;
};

// Splits a fatal line into its timestamp, checked against `utcOffset` from
// now, and the message after it.
std::string expectTimestamped(const std::string& line, long utcOffset) {
  // Groups 1 to 6 are the date and time, group 7 is the message with its final newline. The
  // message part uses [\s\S] because a dot does not match a newline and the YAML error spans two
  // lines; the leading [^\n] rejects an empty message.
  static const std::regex kLine(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ([^\n][\s\S]*\n)$)");
  std::smatch match;
  if (!std::regex_match(line, match, kLine)) {
    // Records the failure without ending the test, then returns an empty string, so the caller's
    // comparison with the message fails as well.
    ADD_FAILURE() << "not a timestamped line: " << line;
    return {};
  }
  std::tm stamp{};
  // A std::tm counts years from 1900 and months from 0, so 2024/03/05 becomes 124, 2 and 5.
  stamp.tm_year = std::stoi(match[1]) - 1900;
  stamp.tm_mon = std::stoi(match[2]) - 1;
  stamp.tm_mday = std::stoi(match[3]);
  stamp.tm_hour = std::stoi(match[4]);
  stamp.tm_min = std::stoi(match[5]);
  stamp.tm_sec = std::stoi(match[6]);
  // timegm reads the fields as if they were UTC, so a local clock fourteen hours ahead gives a
  // value 50400 seconds too large. Adding the same offset to the current time puts both on one
  // scale, and the 30 seconds allow for a slow run between printing and checking.
  const std::time_t shown = timegm(&stamp);
  const std::time_t expected = std::time(nullptr) + utcOffset;
  EXPECT_LE(std::abs(static_cast<long>(shown - expected)), 30) << line;
  return match[7];
}

// An empty HOME must count as undefined, just like a missing one. No configuration exists here
// either, so the message also proves that HOME is looked at before the file.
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

// Leaving out HOME is the shortest way to a timestamped line, since no configuration or image is
// needed.
TEST_F(CliTest, TimestampFollowsTZ) {
  auto env = environment();
  env.erase("HOME");
  env["TZ"] = "XYZ-14";  // fourteen hours ahead of UTC
  EXPECT_EQ(expectTimestamped(run({}, env).err, 14 * 3600),
            "Error getting config file path: $HOME is not defined\n");
  // The sign in a POSIX TZ value is what must be added to local time to reach UTC, so "+5" means
  // five hours behind: the expected offset is -18000 seconds.
  env["TZ"] = "ABC+5";
  EXPECT_EQ(expectTimestamped(run({}, env).err, -5 * 3600),
            "Error getting config file path: $HOME is not defined\n");
}

// The configuration is loaded before the arguments are counted, so even a run without an argument
// ends with the loading error and not with the usage line.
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
    // Makes a directory with the configuration file's own name, and .config on the way. The
    // expected message says "read" where the missing file says "open", so the two stages stay
    // distinguishable.
    fs::create_directories(path);
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(expectTimestamped(result.err, 0),
              "Error loading config: read " + path + ": is a directory\n");
    // Must go before the next case, which writes a regular file at the same path.
    fs::remove(path);
  }
  {
    SCOPED_TRACE("not a mapping");
    // This is valid YAML, but a plain string instead of a mapping. The expected message cuts the
    // value off after "apikey=", so the key a user mistyped this way is not shown.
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
  // A usable configuration is needed to get as far as the argument check.
  writeConfig("apikey: k\nmodel: m\n");
  const ProcessResult result = run({});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "Usage: pictitle <image_filename>\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CliTest, ArgumentWithoutAnImageExtensionIsRefused) {
  writeConfig("apikey: k\n");
  // Near misses of the accepted endings: an extension in the middle, one letter too many, another
  // image type, a trailing space or newline, and none at all. Each file is really created, so the
  // refusal can only come from its name.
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
  // Should the program try the network despite the missing file, the connection to port 1 would
  // fail with another message and the test would notice.
  writeConfig("apikey: k\nendpoint: http://127.0.0.1:1/\n");
  // These names also show what the extension check lets through: upper case, a folder in front,
  // and a name that is nothing but the extension.
  for (const std::string name : {"missing.jpg", "shots/x.PNG", ".png"}) {
    SCOPED_TRACE(name);
    const ProcessResult result = run({name, "second", "third"});
    EXPECT_EQ(result.exitStatus, 1);
    // Errors about an image go to standard output without a timestamp, unlike the fatal start-up
    // errors, which go to standard error with one.
    EXPECT_EQ(
        result.out,
        "Error getting suggested filename: error reading image file: open " +
            name + ": no such file or directory\n");
    EXPECT_EQ(result.err, kTwoIgnored);
  }
}

TEST_F(CliTest, IgnoredArgumentsAreCountedOnStandardError) {
  writeConfig("apikey: k\n");
  // The note appears although the first argument is refused, and the valid extension of the second
  // does not make the program turn to it.
  const ProcessResult one = run({"photo.txt", "b.jpg"});
  EXPECT_EQ(one.exitStatus, 1);
  EXPECT_EQ(one.out, kExtensionMessage);
  EXPECT_EQ(one.err, kOneIgnored);
  // Even an empty argument counts.
  EXPECT_EQ(run({"photo.txt", "", ""}).err, kTwoIgnored);
  EXPECT_EQ(run({"photo.txt"}).err, "");
}

// Both work without a configuration or HOME, and only as these exact words.
TEST_F(CliTest, HelpAndVersionNeedNoConfiguration) {
  const std::map<std::string, std::string> noHome = {{"TZ", "UTC0"}};
  for (const std::string option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const ProcessResult result = run({option}, noHome);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.out.starts_with("Usage: pictitle <image_filename>\n"))
        << result.out;
    EXPECT_NE(result.out.find("$HOME/.config/pictitle.yaml"),
              std::string::npos);
    EXPECT_TRUE(result.out.ends_with(
        "man pictitle\n(or, without man, the file " PICTITLE_MANUAL ")\n"))
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(runOnTerminal({option}, OnTerminal::kOut).terminal, result.out);
  }
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  const ProcessResult version = run({"--version"}, noHome);
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(version.out.starts_with(std::string("pictitle ") +
                                      PICTITLE_VERSION + "\nlibcurl " +
                                      curl->version))
      << version.out;
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(runOnTerminal({"--version"}, OnTerminal::kOut).terminal,
            version.out);

  for (const std::string other : {"--HELP", "-help", "--help ", "--versio"}) {
    SCOPED_TRACE(other);
    const ProcessResult result = run({other}, noHome);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(expectTimestamped(result.err, 0),
              "Error getting config file path: $HOME is not defined\n");
  }
}

TEST_F(CliTest, ALineThatCannotBeWrittenIsAnError) {
  writeConfig("apikey: k\n");
  // One row for each line that can be printed without reaching a server: help, version, usage and
  // the extension refusal.
  struct Row {
    std::vector<std::string> args;
    int status;  // when the line could be written
  } const rows[] = {
      {{"--help"}, 0}, {{"--version"}, 0}, {{}, 1}, {{"photo.txt"}, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.empty() ? "usage" : row.args[0]);
    // Writing to /dev/full fails with "no space left on device", so even --help, normally 0, must
    // end with 1. The same run on /dev/null accepts the text and shows that the redirection alone
    // changes nothing.
    const ProcessResult full =
        runWithOutputTo("/dev/full", row.args, environment());
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_EQ(full.err, "pictitle: write error: no space left on device\n");
    const ProcessResult null =
        runWithOutputTo("/dev/null", row.args, environment());
    EXPECT_EQ(null.exitStatus, row.status);
    EXPECT_EQ(null.err, "");
  }
}

// The whole program against a chat-completions server on loopback.
class EndToEndTest : public CliTest {
 protected:
  // The server must already be listening, because url() contains its port. The key, model and
  // temperature written here are the values that the request checks look for.
  void configureFor(const LoopbackServer& server) const {
    writeConfig("apikey: test-key\nmodel: vision-model\nendpoint: " +
                server.url("/v1/chat/completions") + "\ntemperature: 0.7\n");
  }

  // Every entry under the test's directory, home and working directory
  // included, to show that nothing was made anywhere else.
  std::vector<std::string> everything() const {
    // Names are relative to the test's root, so an image appears as "work/photo.png" and the
    // configuration as "home/.config/pictitle.yaml".
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      names.push_back(entry.path().lexically_relative(dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// HTTP/1.1 exchanges on 127.0.0.1 whose request body is read slowly, a
// chunk at a time, so that a large upload takes seconds. The connections
// are answered in turn with `replies` (whole responses); by default one
// chat-completions reply naming the image "Slow Upload".
class SlowReadingServer {
 public:
  SlowReadingServer(std::size_t chunk, std::chrono::milliseconds pause,
                    std::vector<std::string> replies = {slowUploadReply()})
      : chunk_(chunk), pause_(pause), replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, so that the client sees the slow reads.
    const int buffer = 64 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (const std::string& reply : replies_) {
        if (!serveOne(reply)) break;
      }
    });
  }
  SlowReadingServer(const SlowReadingServer&) = delete;
  SlowReadingServer& operator=(const SlowReadingServer&) = delete;
  ~SlowReadingServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  }

  static std::string slowUploadReply() {
    const std::string body =
        R"({"choices":[{"message":{"content":"Slow Upload"}}]})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  // Reads one request and answers it; false when none came.
  bool serveOne(const std::string& reply) {
    pollfd listening{listener_, POLLIN, 0};
    // Bounded: the test's run ends long before.
    if (::poll(&listening, 1, 60000) != 1 || stop_) return false;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    std::string head;
    std::vector<char> buffer(chunk_);
    std::size_t expected = 0;
    std::size_t received = 0;
    bool headDone = false;
    while (!stop_) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) break;
      const ssize_t got = ::read(connection, buffer.data(), buffer.size());
      if (got <= 0) break;
      if (!headDone) {
        head.append(buffer.data(), static_cast<std::size_t>(got));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        headDone = true;
        std::smatch match;
        static const std::regex kLength("Content-Length: (\\d+)",
                                        std::regex::icase);
        if (std::regex_search(head, match, kLength)) {
          expected = std::stoul(match[1]);
        }
        received = head.size() - end - 4;
      } else {
        received += static_cast<std::size_t>(got);
      }
      if (received >= expected) break;
      std::this_thread::sleep_for(pause_);
    }
    // A client that is gone gets nothing, and no SIGPIPE.
    (void)!::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(connection);
    return true;
  }

  std::size_t chunk_;
  std::chrono::milliseconds pause_;
  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Declared after the members that serve() uses, so they are initialised before the thread can
  // start.
  std::thread thread_;
};

// Follows one suggestion through the clean-up: the leading number goes, ":" and "?" each become
// "_", inner spaces stay, and the image's own extension is added.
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
  // An assertion that ends the test, because the lines below index the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  const std::string& body = requests[0].body;
  // The start and end of the JSON are compared as text, so the order of the fields is fixed too:
  // model first, temperature last.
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
  // The answer already ends in ".jpg". That ending is dropped and the image's own ".JPG" is put in
  // its place, with its case kept.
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
  // The image type in the data URL is the extension as written, upper case included, and not a
  // normalised media type.
  EXPECT_NE(requests[0].body.find("data:image/JPG;base64,"), std::string::npos);
}

// The leading "../" disappears and the inner slash becomes "_", which leaves a single file name.
TEST_F(EndToEndTest, APathInTheAnswerCannotLeaveTheWorkingDirectory) {
  HttpServer server(
      [](const RecordedRequest&) { return chatReply("../etc/passwd"); });
  configureFor(server);
  writeImage("photo.png");
  // Taken after the configuration and image are written, so the only difference allowed later is
  // the renamed image.
  const auto before = everything();

  const ProcessResult result = run({"photo.png"});
  EXPECT_EQ(result.out,
            "Successfully renamed 'photo.png' to 'etc_passwd.png'\n");
  auto expected = before;
  std::replace(expected.begin(), expected.end(), std::string("work/photo.png"),
               std::string("work/etc_passwd.png"));
  // The new name can belong at another place in the order than the one it replaced, and
  // everything() returns a sorted list.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(everything(), expected);
}

TEST_F(EndToEndTest, ATakenNameIsNumberedAndNothingIsReplaced) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configureFor(server);
  // The two existing files differ from each other and from the image, so an overwritten one would
  // show in its content. With "Beach" and "Beach_1" taken, the first free name is "Beach_2".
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

// libcurl left to itself reads ALL_PROXY and the lower-case proxy variables;
// the program takes only the variables its manual names, and reaches
// loopback directly whatever they say.
TEST_F(EndToEndTest, TakesNoProxyVariableThatItDoesNotName) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  ProxyServer proxy(
      [](const RecordedRequest&) { return chatReply("Proxied"); });
  configureFor(server);
  writeImage("photo.jpg");
  auto env = environment();
  for (const char* name : {"ALL_PROXY", "all_proxy", "http_proxy"}) {
    env[name] = proxy.url();
  }

  const ProcessResult result = run({"photo.jpg"}, env);
  proxy.stop();
  EXPECT_EQ(result.out, "Successfully renamed 'photo.jpg' to 'Beach.jpg'\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(proxy.connectionCount(), 0);
}

TEST_F(EndToEndTest, OverHttp2WithATrustedTestAuthority) {
  TestCertificateAuthority ca;
  // The answer ends in a line break after ".jpeg". Both are removed before the image's own ".jpg"
  // is added.
  TlsServer server(ca, [](const RecordedRequest&) {
    return chatReply("sunset_beach.jpeg\n");
  });
  configureFor(server);
  writeImage("photo.jpg");

  auto env = environment();
  // Makes the test's own authority known to this run only. The later run uses the plain
  // environment and so does not know it.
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
  // Only the beginning is compared, because the reason that follows comes from the TLS library and
  // the system's certificate store.
  EXPECT_TRUE(untrusted.out.starts_with(
      "Error getting suggested filename: error sending HTTP request: Post \"" +
      server.url("/v1/chat/completions") +
      "\": tls: failed to verify certificate: "))
      << untrusted.out;
  EXPECT_EQ(readFile(work() / "other.jpg"), kImageBytes);
}

// Three failures at different stages: the server's refusal, a request that cannot be sent, and one
// that cannot even be built. They share one image, which is checked once at the end.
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
    // The "|" starts a YAML block that keeps its final line break, so the key is "test-key" plus a
    // newline. Such a value cannot stand in an HTTP header, and the run must fail without sending
    // anything or showing the key.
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
    // YAML has a notation for NaN but JSON has none, so building the request body fails. The
    // unchanged request count shows that nothing was sent.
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
  // The handler refers to longName instead of copying it. The string is declared before the server
  // and therefore outlives it.
  HttpServer server(
      [&](const RecordedRequest&) { return chatReply(longName); });
  configureFor(server);
  writeImage("photo.jpg");

  const ProcessResult result = run({"photo.jpg"});
  EXPECT_EQ(result.exitStatus, 1);
  // The server has answered by now, so the failure comes from the rename itself. The message
  // carries both names in full.
  EXPECT_EQ(result.out, "Error renaming file: rename photo.jpg " + longName +
                            ".jpg: file name too long\n");
  EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(readFile(work() / "photo.jpg"), kImageBytes);
}

// A FIFO would block the open for ever and a device such as /dev/zero would
// be read without end; both are refused at once, as the configuration and as
// the image.
TEST_F(EndToEndTest, FilesThatAreNotRegularAreRefusedAtOnce) {
  // Present only to prove, with the empty request list at the end, that neither file led to a
  // request.
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  const fs::path config = home() / ".config/pictitle.yaml";
  // Neither mkfifo nor create_symlink makes missing parent directories, so .config has to exist
  // first.
  fs::create_directories(config.parent_path());
  struct Row {
    const char* name;
    bool fifo;  // else a link to /dev/zero
  } const rows[] = {{"FIFO", true}, {"/dev/zero", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Shared by both halves of the loop. ASSERT_EQ leaves its function with a plain return, so the
    // lambda must return void, and a failure ends only the lambda.
    const auto make = [&](const fs::path& path) {
      if (row.fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", path);
      }
    };
    // Removing a path that does not exist is not an error, which covers the first round; in the
    // second it clears the regular configuration left by the first. For a link, the link goes and
    // /dev/zero stays.
    fs::remove(config);
    make(config);
    const ProcessResult fatal = run({"photo.jpg"});
    EXPECT_EQ(fatal.exitStatus, 1);
    EXPECT_EQ(fatal.out, "");
    EXPECT_EQ(expectTimestamped(fatal.err, 0), "Error loading config: read " +
                                                   config.string() +
                                                   ": not a regular file\n");

    // The FIFO or link must go before configureFor writes: opening a FIFO for writing would wait
    // for a reader, and a link would send the text to /dev/zero.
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
  // The target is resolved from the link's own folder. Moved up to the working directory, the link
  // would point at work/real.jpg, which does not exist.
  fs::create_symlink("real.jpg", work() / "sub/link.jpg");

  const ProcessResult refused = run({"sub/link.jpg"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out,
            "Error renaming file: rename sub/link.jpg: symbolic link with a "
            "relative target would no longer point at the image from the "
            "working directory\n");
  // The check comes before the upload, so no request is spent on a rename that cannot be done.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(fs::read_symlink(work() / "sub/link.jpg"), "real.jpg");

  // With an absolute target the moved link still shows the same image.
  fs::remove(work() / "sub/link.jpg");
  fs::create_symlink(real, work() / "sub/link.jpg");
  const ProcessResult renamed = run({"sub/link.jpg"});
  EXPECT_EQ(renamed.exitStatus, 0);
  EXPECT_EQ(renamed.out,
            "Successfully renamed 'sub/link.jpg' to 'Beach.jpg'\n");
  // The link itself was moved and its target left as it was, so reading through it still gives the
  // image's bytes.
  EXPECT_EQ(fs::read_symlink(work() / "Beach.jpg"), real);
  EXPECT_EQ(readFile(work() / "Beach.jpg"), kImageBytes);
}

TEST_F(EndToEndTest, TheAPIKeyIsNeverPrinted) {
  // A server that echoes the request's head in its error body.
  HttpServer server([](const RecordedRequest& request) {
    const std::string authorization =
        request.header("Authorization").value_or("");
    // The key is echoed twice, so masking only its first occurrence would fail the test.
    return jsonReply(
        "bad key: Authorization: " + authorization + " (" + authorization + ")",
        401);
  });
  writeImage("photo.jpg");
  // The two rows show that a key of 18 characters is masked and one of 5 is not. They do not fix
  // where between them the limit lies.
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

// With too little address space for what a step must hold, the step ends in
// its own line with "out of memory", never in an abort. The configuration,
// a 15 MiB file, is read and decoded whole, so a small address-space limit
// makes its allocation fail. The program itself needs an unknown amount of
// address space to start (its libraries), so the limit is searched for: too
// low and it cannot start, too high and the configuration is read. The
// sanitizers reserve far more address space than such a limit allows, so
// they cannot run this.
TEST_F(EndToEndTest, AFailedAllocationIsAnErrorLineNotACrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need more address space";
#else
  // The large value sits under a key of its own, so a run with enough memory gets past the
  // configuration. It then fails to connect to port 1, and that message tells the search that the
  // limit was high enough.
  writeConfig("endpoint: http://127.0.0.1:1/\nunused: " +
              std::string(15 << 20, 'x') + "\n");
  writeImage("photo.jpg");
  const std::string kOutOfMemory = "Error loading config: out of memory\n";

  // ulimit -v counts in KiB, so the search starts between 1 MiB and 4 GiB.
  long lowKiB = 1 << 10;   // too little to start
  long highKiB = 1 << 22;  // enough for everything
  std::optional<ProcessResult> refused;
  // Each round halves the range, so it falls to 256 KiB after at most 14 runs. The wanted limits
  // form a window between "cannot start" and "reads everything", and the search stops at the first
  // one that hits it.
  while (!refused && highKiB - lowKiB > 256) {
    const long limitKiB = (lowKiB + highKiB) / 2;
    // The shell sets the limit on itself and then becomes the binary through exec, so the limit
    // holds for the program and not for the test.
    const ProcessResult result = runProcess(
        {"/bin/sh", "-c",
         "ulimit -v " + std::to_string(limitKiB) + " && exec \"$0\" photo.jpg",
         PICTITLE_BINARY},
        environment(), work());
    // The end of the text is compared because a timestamp stands before it; expectTimestamped
    // checks the whole line after the search.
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

TEST_F(EndToEndTest, OnlyTheFirstImageIsRenamedAndTheOthersAreCounted) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configureFor(server);
  writeImage("a.jpg");
  writeImage("b.jpg");
  const ProcessResult result = run({"a.jpg", "b.jpg"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "Successfully renamed 'a.jpg' to 'Beach.jpg'\n");
  EXPECT_EQ(result.err, kOneIgnored);
  // "b.jpg" keeps its name although it also has a valid extension, and the single request shows
  // that it was not sent.
  EXPECT_EQ(listing(), (std::vector<std::string>{"Beach.jpg", "b.jpg"}));
  EXPECT_EQ(server.requests().size(), 1u);
}

// A script keeping a log of renames must learn that the line was lost; the
// rename itself stands.
TEST_F(EndToEndTest, TheRenameStandsWhenItsLineCannotBeWritten) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configureFor(server);
  writeImage("photo.jpg");
  // Standard output is full from the start, but that shows only when the success line is written,
  // after the rename has been done.
  const ProcessResult result =
      runWithOutputTo("/dev/full", {"photo.jpg"}, environment());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "pictitle: write error: no space left on device\n");
  EXPECT_EQ(listing(), std::vector<std::string>{"Beach.jpg"});
}

TEST_F(EndToEndTest, TheSuccessLineMasksTheKey) {
  // A model that answers with the key it was sent.
  HttpServer server([](const RecordedRequest& request) {
    const std::string authorization =
        request.header("Authorization").value_or("");
    // Cuts off the "Bearer " prefix, 7 characters, so the suggestion is exactly the configured
    // key.
    return chatReply(authorization.substr(std::string("Bearer ").size()));
  });
  writeConfig("apikey: sk-proj-0123456789\nendpoint: " + server.url("/v1") +
              "\n");
  writeImage("photo.jpg");
  const ProcessResult result = run({"photo.jpg"});
  EXPECT_EQ(result.exitStatus, 0);
  // Masking applies to the printed line only. The file gets the real suggestion, as the listing
  // shows, so the printed name and the name on disk differ here.
  EXPECT_EQ(result.out, "Successfully renamed 'photo.jpg' to '***.jpg'\n");
  EXPECT_EQ(listing(), std::vector<std::string>{"sk-proj-0123456789.jpg"});
}

// On a terminal a name or an error body cannot clear the screen, set the
// title, forge a line or reorder the text; through a pipe every byte is
// the file's.
TEST_F(EndToEndTest, ControlCharactersReachATerminalEscapedAndAPipeAsTheyAre) {
  const std::string answer =
      "Evil\x1b[2J\x1b]0;pwned\x07 Name\nSuccessfully renamed 'x' to "
      "'y\r\b\xe2\x80\xae\xc2\x9b\xe2\x80\xa8\xe2\x80\x8f";
  HttpServer named([&](const RecordedRequest&) { return chatReply(answer); });
  configureFor(named);
  writeImage("photo.jpg");
  const TerminalResult shown = runOnTerminal({"photo.jpg"}, OnTerminal::kOut);
  EXPECT_EQ(shown.exitStatus, 0);
  EXPECT_EQ(shown.terminal,
            "Successfully renamed 'photo.jpg' to 'Evil\\x1b[2J\\x1b]0;pwned"
            "\\x07 Name\\x0aSuccessfully renamed 'x' to "
            "'y\\x0d\\x08\\xe2\\x80\\xae\\xc2\\x9b\\xe2\\x80\\xa8"
            "\\xe2\\x80\\x8f.jpg'\n");
  EXPECT_EQ(shown.err, "");
  // The file holds the answer's bytes.
  ASSERT_EQ(listing().size(), 1u);
  const std::string name = listing()[0];
  fs::rename(work() / name, work() / "photo.jpg");
  const ProcessResult piped = run({"photo.jpg"});
  EXPECT_EQ(piped.out, "Successfully renamed 'photo.jpg' to '" + name + "'\n");
  EXPECT_EQ(piped.out,
            "Successfully renamed 'photo.jpg' to '" + answer + ".jpg'\n");
  fs::rename(work() / name, work() / "photo.jpg");

  // An error body keeps its line breaks on a terminal, nothing else.
  HttpServer failing([](const RecordedRequest&) {
    return textReply(500, "<h1>\x1b[31mDown</h1>\r\n<p>\x1b]2;t\x07\xff</p>\n");
  });
  configureFor(failing);
  const TerminalResult error = runOnTerminal({"photo.jpg"}, OnTerminal::kOut);
  EXPECT_EQ(error.terminal,
            "Error getting suggested filename: API error (status 500): "
            "<h1>\\x1b[31mDown</h1>\r\n<p>\\x1b]2;t\\x07\\xff</p>\n\n");
  EXPECT_EQ(run({"photo.jpg"}).out,
            "Error getting suggested filename: API error (status 500): "
            "<h1>\x1b[31mDown</h1>\r\n<p>\x1b]2;t\x07\xff</p>\n\n");
}

// A large image sent to a slow server: on a terminal a progress line,
// redrawn in place and erased before the outcome; elsewhere nothing.
TEST_F(EndToEndTest, ALongUploadShowsItsProgressOnATerminalOnly) {
  // Base64 turns 3 bytes into 4, so these 12 MiB become the 16.0 MiB that the progress line must
  // name; the JSON around them is too small to show.
  const std::string image(12 << 20, 'x');
  dir_.write("work/photo.jpg", image);
  {
    SCOPED_TRACE("both streams on the terminal");
    SlowReadingServer server(64 * 1024, std::chrono::milliseconds(10));
    writeConfig("endpoint: " + server.url() + "\n");
    const TerminalResult result =
        runOnTerminal({"photo.jpg"}, OnTerminal::kBoth);
    EXPECT_EQ(result.exitStatus, 0);
    const std::string outcome =
        "Successfully renamed 'photo.jpg' to 'Slow Upload.jpg'\n";
    // Every drawing starts at the line's start and clears what follows it;
    // the last is erased before the outcome line.
    static const std::regex kDrawn(
        R"((\r(Uploading [0-9.]+ (B|KiB|MiB) of 16\.0 MiB \(([0-9]+)%\), )"
        R"([0-9.]+ (B|KiB|MiB)/s)\x1b\[K)+\r\x1b\[K)");
    // Must end the test on failure: the substr below subtracts the outcome's length, which is only
    // valid when the text is at least that long.
    ASSERT_TRUE(result.terminal.ends_with(outcome)) << result.terminal;
    const std::string progress =
        result.terminal.substr(0, result.terminal.size() - outcome.size());
    EXPECT_TRUE(std::regex_match(progress, kDrawn)) << progress;
    EXPECT_NE(progress.find("(100%)"), std::string::npos) << progress;
    // At most a few drawings a second.
    const auto drawings = std::count(progress.begin(), progress.end(), '\r');
    EXPECT_LE(drawings, 60) << progress;
    // Puts the image back under its first name for the second case.
    rename((work() / "Slow Upload.jpg").c_str(),
           (work() / "photo.jpg").c_str());
  }
  {
    SCOPED_TRACE("standard error not a terminal");
    SlowReadingServer server(64 * 1024, std::chrono::milliseconds(10));
    writeConfig("endpoint: " + server.url() + "\n");
    // Standard output is still a terminal here, so the missing progress line shows that standard
    // error decides whether it is drawn.
    const TerminalResult result =
        runOnTerminal({"photo.jpg"}, OnTerminal::kOut);
    EXPECT_EQ(result.exitStatus, 0) << result.terminal << result.err;
    EXPECT_EQ(result.terminal,
              "Successfully renamed 'photo.jpg' to 'Slow Upload.jpg'\n");
    EXPECT_EQ(result.err, "");
  }
}

// The drawings of a progress line as the terminal got them, each a line
// start, the text and the erasure of the rest: their texts, in order, and
// whatever followed the last one.
struct Drawings {
  std::vector<std::string> texts;
  std::string rest;
};

Drawings splitDrawings(const std::string& terminal) {
  static const std::regex kDrawing(R"(^\r([^\r\x1b]*)\x1b\[K)");
  Drawings drawings;
  auto from = terminal.cbegin();
  std::smatch match;
  while (std::regex_search(from, terminal.cend(), match, kDrawing) &&
         match.length(1) > 0) {
    drawings.texts.push_back(match[1]);
    from = match[0].second;
  }
  drawings.rest.assign(from, terminal.cend());
  return drawings;
}

// A 307 sends the body again, to a second exchange: the line starts over
// from 0 and ends at 100% again. On a terminal 40 columns wide every
// drawing stays narrower than the terminal.
TEST_F(EndToEndTest, ARedirectedUploadIsDrawnAgainFromItsStart) {
  // Far larger than the socket buffers, whose bytes count as sent: the
  // first upload must outlast the second before its line appears.
  dir_.write("work/photo.jpg", std::string(12 << 20, 'x'));
  SlowReadingServer server(
      64 * 1024, std::chrono::milliseconds(10),
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /v2\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n",
       SlowReadingServer::slowUploadReply()});
  writeConfig("endpoint: " + server.url() + "\n");
  const TerminalResult result =
      runInTerminal({PICTITLE_BINARY, "photo.jpg"}, environment(), work(),
                    OnTerminal::kBoth, std::chrono::seconds(60), 40);
  EXPECT_EQ(result.exitStatus, 0);
  const Drawings drawings = splitDrawings(result.terminal);
  EXPECT_EQ(drawings.rest,
            "\r\x1b[KSuccessfully renamed 'photo.jpg' to 'Slow Upload.jpg'\n");
  static const std::regex kPercent(R"(^Uploading [^(]+ \((\d+)%\))");
  std::vector<int> percents;
  for (const std::string& text : drawings.texts) {
    EXPECT_LT(text.size(), 40u) << text;
    std::smatch match;
    if (!std::regex_search(text, match, kPercent)) {
      ADD_FAILURE() << "not a progress line: " << text;
      continue;
    }
    percents.push_back(std::stoi(match[1]));
  }
  const auto firstEnd = std::find(percents.begin(), percents.end(), 100);
  ASSERT_NE(firstEnd, percents.end()) << result.terminal;
  const auto restart = std::next(firstEnd);
  ASSERT_NE(restart, percents.end()) << "nothing drawn after the redirect";
  EXPECT_LT(*restart, 50);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(listing(), std::vector<std::string>{"Slow Upload.jpg"});
}

// Ctrl-C during the upload leaves no progress line on the terminal: the
// last drawing is erased, and the run ends as the signal ends it.
TEST_F(EndToEndTest, AnInterruptedUploadErasesItsLine) {
  dir_.write("work/photo.jpg", std::string(12 << 20, 'x'));
  SlowReadingServer server(64 * 1024, std::chrono::milliseconds(50));
  writeConfig("endpoint: " + server.url() + "\n");
  const TerminalResult result =
      signalInTerminal({PICTITLE_BINARY, "photo.jpg"}, environment(), work(),
                       "Uploading", SIGINT);
  EXPECT_EQ(result.exitStatus, -1);  // ended by the signal
  const Drawings drawings = splitDrawings(result.terminal);
  EXPECT_FALSE(drawings.texts.empty()) << result.terminal;
  EXPECT_EQ(drawings.rest, "\r\x1b[K") << result.terminal;
  EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
}

// What the running binary shows of itself while it waits on a server: no
// core file may be written (RLIMIT_CORE 0, soft and hard), and it is not
// dumpable, which the kernel shows by giving the files of its /proc entry to
// root. As root the binary runs as nobody, so that the owner tells.
TEST_F(EndToEndTest, TheRunningBinaryAllowsNoCoreFileAndIsNotDumpable) {
  // The reply never comes, so the program stays alive in its wait and its /proc entry can be read
  // at leisure.
  HttpServer server([](const RecordedRequest&) { return hangReply(); });
  configureFor(server);
  writeImage("photo.jpg");
  const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  // Another user must be able to enter these directories and use the files, since the binary may
  // run as one. The configuration and image have to exist already for their permissions to be set.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(home(), fs::perms::all, fs::perm_options::add);
  fs::permissions(home() / ".config", fs::perms::all, fs::perm_options::add);
  fs::permissions(home() / ".config/pictitle.yaml", fs::perms::owner_all |
                                                        fs::perms::group_read |
                                                        fs::perms::others_read);
  fs::permissions(work(), fs::perms::all);
  fs::permissions(work() / "photo.jpg", fs::perms::all);

  // Starts `argv` as `uid`, output to /dev/null.
  const auto start = [&](std::vector<std::string> argv) {
    std::vector<char*> argp;
    for (auto& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);
    const std::string home = "HOME=" + this->home().string();
    char* envp[] = {const_cast<char*>(home.c_str()),
                    const_cast<char*>("TZ=UTC0"), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int devNull = ::open("/dev/null", O_RDWR);
      // Groups are dropped first and the user id last, because a process that has given up root
      // may no longer change its groups. Without root, uid is already the current user and the
      // whole step is skipped.
      if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 ||
          ::dup2(devNull, 2) < 0 || ::chdir(work().c_str()) != 0 ||
          (::geteuid() != uid &&
           (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0))) {
        ::_exit(127);
      }
      ::execve(argp[0], argp.data(), envp);
      ::_exit(127);
    }
    return pid;
  };
  // Returns -1 when the entry cannot be read, a value that matches neither root nor the user.
  const auto owner = [](pid_t pid) {
    struct stat status {};
    return ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(),
                  &status) == 0
               ? static_cast<long>(status.st_uid)
               : -1L;
  };
  // SIGKILL cannot be caught, so the process surely ends. The wait then collects it, and is
  // repeated if a signal interrupts it.
  const auto stopAndWait = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };

  // An ordinary process of that user: its entry is the user's.
  const pid_t control = start({"/bin/sleep", "30"});
  ASSERT_GT(control, 0);
  // Right after the fork the entry can still belong to root, until the child has changed its user
  // and started the new program. Up to 100 rounds of 20 ms give it about two seconds.
  for (int i = 0; i < 100 && owner(control) != static_cast<long>(uid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(owner(control), static_cast<long>(uid));
  stopAndWait(control);

  // A copy in the test's own directory: nobody cannot reach a build under a
  // private home such as /root.
  const fs::path binary = dir_.path() / "pictitle";
  fs::copy_file(PICTITLE_BINARY, binary);
  fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  const pid_t pid = start({binary.string(), "photo.jpg"});
  ASSERT_GT(pid, 0);
  // Once the request has arrived, the program is past its start-up and has had its chance to set
  // both protections. Looking earlier could catch it before that.
  const bool waiting = server.waitForRequests(1);
  std::ifstream limitsFile("/proc/" + std::to_string(pid) + "/limits");
  std::stringstream limits;
  limits << limitsFile.rdbuf();
  const long pictitleOwner = owner(pid);
  // The process is ended before any assertion can leave the test, so a failure does not leave it
  // running. The limits and the owner are read beforehand, because the /proc entry disappears with
  // it.
  stopAndWait(pid);
  ASSERT_TRUE(waiting) << "pictitle never sent its request";
  // The two zeros are the soft and the hard limit. With the hard one at 0 too, an unprivileged
  // process cannot raise the limit again.
  static const std::regex kCore(R"(Max core file size +0 +0 +bytes)");
  EXPECT_TRUE(std::regex_search(limits.str(), kCore)) << limits.str();
  EXPECT_EQ(pictitleOwner, 0L);
}

// A reply that says its content is partial leaves the photo as it was, with
// the other reply errors' status and form.
TEST_F(EndToEndTest, APartialAnswerLeavesThePhotoUnderItsName) {
  struct Row {
    const char* name;
    std::string body;
    std::string out, err;
  } const rows[] = {
      {"cut short",
       R"({"choices":[{"message":{"content":"Golden Retriever on the"},)"
       R"("finish_reason":"length"}]})",
       "Error getting suggested filename: incomplete response from API: the "
       "answer was cut short (finish_reason \"length\")\n",
       ""},
      {"filtered",
       R"({"choices":[{"message":{"content":"Golden"},"finish_reason":)"
       R"("content_filter","content_filter_results":{"violence":)"
       R"({"filtered":true,"severity":"medium"}}}]})",
       "Error getting suggested filename: incomplete response from API: a "
       "content filter withheld the rest of the answer (finish_reason "
       "\"content_filter\")\n",
       "pictitle: the content filter's verdict: violence (medium)\n"},
  };
  writeImage("photo.jpg");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server(
        [&](const RecordedRequest&) { return jsonReply(row.body); });
    configureFor(server);
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
  }
}

// The line of an empty answer stays as it is; what the server said instead
// follows on standard error, masked, cut and, on a terminal, shown.
TEST_F(EndToEndTest, AnEmptyAnswerIsFollowedByWhatTheServerSaid) {
  const std::string kEmpty =
      "Error getting suggested filename: empty response from API\n";
  std::string body;
  HttpServer server([&](const RecordedRequest&) { return jsonReply(body); });
  configureFor(server);
  writeImage("photo.jpg");
  struct Row {
    const char* name;
    std::string body;
    std::string err;
  } const rows[] = {
      {"a refusal",
       R"({"choices":[{"message":{"content":null,"refusal":"I can't help )"
       R"(with identifying people."}}]})",
       "pictitle: the model refused: I can't help with identifying people.\n"},
      {"an error with status 200, the key masked",
       R"({"error":{"message":"Key test-key-12345 is out of credits"}})",
       "pictitle: the server's error: Key *** is out of credits\n"},
      {"nothing", R"({"choices":[{"message":{"content":""}}]})", ""},
  };
  writeConfig("apikey: test-key-12345\nendpoint: " +
              server.url("/v1/chat/completions") + "\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    body = row.body;
    const ProcessResult result = run({"photo.jpg"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, kEmpty);
    EXPECT_EQ(result.err, row.err);
  }
  {
    SCOPED_TRACE("both streams into one file: the line comes first");
    body = rows[0].body;
    const fs::path log = dir_.path() / "both.log";
    const ProcessResult result = runProcess(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1", PICTITLE_BINARY,
         "photo.jpg"},
        [&] {
          auto env = environment();
          env["LOG"] = log.string();
          return env;
        }(),
        work());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(readFile(log), kEmpty + rows[0].err);
  }
  {
    SCOPED_TRACE("on a terminal, long and with control characters");
    body = R"({"choices":[{"message":{"refusal":"No\u001b[2J\nthanks )" +
           std::string(1000, 'x') + R"("}}]})";
    const TerminalResult shown = runOnTerminal({"photo.jpg"}, OnTerminal::kErr);
    EXPECT_EQ(shown.exitStatus, 1);
    EXPECT_EQ(shown.out, kEmpty);
    const std::string said = "the model refused: No\x1b[2J\nthanks ";
    EXPECT_EQ(shown.terminal,
              "pictitle: the model refused: No\\x1b[2J\\x0athanks " +
                  std::string(300 - said.size(), 'x') + "...\n");
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
}

// A proxy or a server that echoes what it was sent shows no form of a
// password from the proxy variables or from the endpoint's URL.
TEST_F(EndToEndTest, NoFormOfAProxyOrEndpointPasswordIsPrinted) {
  const std::string password = "proxy-pw-123";
  const std::string basic = "cHJveHl1c2VyOnByb3h5LXB3LTEyMw==";  // user:pw
  ProxyServer proxy([&](const RecordedRequest& request) {
    return textReply(
        407, "You sent Proxy-Authorization: " +
                 request.header("Proxy-Authorization").value_or("none") +
                 " (proxyuser:" + password + ", " + password + ")");
  });
  writeImage("photo.jpg");
  writeConfig("apikey: test-key\nendpoint: http://api.example/v1\n");
  const std::string shown =
      "Error getting suggested filename: API error (status 407): You sent "
      "Proxy-Authorization: Basic *** (***, ***)\n";
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    auto env = environment();
    env[variable] = "http://proxyuser:proxy%2Dpw-123@127.0.0.1:" +
                    std::to_string(proxy.port());
    const ProcessResult result = run({"photo.jpg"}, env);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, shown);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests().back().header("Proxy-Authorization"),
              "Basic " + basic);
  }

  // A server that echoes the endpoint's credentials in their forms.
  HttpServer echo([](const RecordedRequest&) {
    return chatReply(
        "enduser:endpoint-pw-9 endpoint%2Dpw%2D9 "
        "ZW5kdXNlcjplbmRwb2ludC1wdy05");
  });
  writeConfig("endpoint: http://enduser:endpoint-pw-9@127.0.0.1:" +
              std::to_string(echo.port()) + "/v1\n");
  const ProcessResult result = run({"photo.jpg"});
  EXPECT_EQ(result.exitStatus, 0);
  // The name's ':' became '_': the user name is no secret, the rest is.
  EXPECT_EQ(result.out,
            "Successfully renamed 'photo.jpg' to 'enduser_*** *** ***.jpg'\n");
}

TEST_F(EndToEndTest, ANameTooLongForAnyFileSystemIsShownCut) {
  const std::string name(1 << 20, 'N');
  HttpServer server([&](const RecordedRequest&) { return chatReply(name); });
  configureFor(server);
  writeImage("photo.jpg");
  const ProcessResult result = run({"photo.jpg"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "Error renaming file: rename photo.jpg " +
                            std::string(4096, 'N') +
                            "... (1048580 bytes): file name too long\n");
  EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
}

// A first run's failures keep their lines; on a terminal a hint follows.
TEST_F(CliTest, FirstRunFailuresGiveANextStepOnATerminalOnly) {
  writeImage("photo.jpg");
  const std::string path = (home() / ".config/pictitle.yaml").string();
  struct Row {
    const char* name;
    std::string config;  // none when empty
    std::string out;     // the line printed today, or the fatal line's text
    std::string hint;
  } const rows[] = {
      {"no configuration file", "",
       "Error loading config: open " + path + ": no such file or directory\n",
       "pictitle: hint: create that file: pictitle(1) gives its keys under "
       "CONFIGURATION, and the source's examples/pictitle-local.yaml is one to "
       "copy for a model on this machine\n"},
      {"an endpoint without its scheme",
       "endpoint: 127.0.0.1:11434/v1/chat/completions\n",
       "Error getting suggested filename: error creating HTTP request: parse "
       "\"127.0.0.1:11434/v1/chat/completions\": first path segment in URL "
       "cannot contain colon\n",
       "pictitle: hint: write the endpoint with its scheme, as in endpoint: "
       "http://127.0.0.1:11434/v1/chat/completions\n"},
      {"a hosted endpoint without its scheme",
       "endpoint: api.openai.com/v1/chat/completions\n",
       "Error getting suggested filename: error sending HTTP request: Post "
       "\"api.openai.com/v1/chat/completions\": unsupported protocol scheme "
       "\"\"\n",
       "pictitle: hint: write the endpoint with its scheme, as in endpoint: "
       "https://api.openai.com/v1/chat/completions\n"},
      {"nothing listening at a local endpoint",
       "endpoint: http://localhost:1/v1/chat/completions\n",
       "Error getting suggested filename: error sending HTTP request: Post "
       "\"http://localhost:1/v1/chat/completions\": dial tcp localhost:1: "
       "connect: connection refused\n",
       "pictitle: hint: nothing listens at localhost:1: start the model "
       "server (for Ollama: ollama serve) with the configured model pulled\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(path);
    if (!row.config.empty()) writeConfig(row.config);
    const bool fatal = row.config.empty();
    const ProcessResult piped = run({"photo.jpg"});
    EXPECT_EQ(piped.exitStatus, 1);
    EXPECT_EQ(fatal ? expectTimestamped(piped.err, 0) : piped.out, row.out);
    if (!fatal) {
      EXPECT_EQ(piped.err, "");
    }
    const TerminalResult shown = runOnTerminal({"photo.jpg"}, OnTerminal::kErr);
    EXPECT_EQ(shown.exitStatus, 1);
    if (fatal) {
      EXPECT_EQ(expectTimestamped(shown.terminal, 0), row.out + row.hint);
    } else {
      EXPECT_EQ(shown.out, row.out);
      EXPECT_EQ(shown.terminal, row.hint);
    }
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"photo.jpg"});
}

}  // namespace
}  // namespace pictitle::testing
