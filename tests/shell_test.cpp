// The shell around pictitle: the README's commands for naming a folder and
// undoing it, run exactly as written there by bash with the built pictitle
// and pictitle-undo first on PATH, a scratch HOME whose configuration points
// at a local test server and a scratch working directory; the undo over
// each state a log can find the disk in; the README's naming examples and
// the manual's quotes of what the binary prints; the shell completions; and
// scripts/setup.sh.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fuse_mount.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace pictitle::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = PICTITLE_SOURCE_DIR;

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// The ```bash blocks of the README's "Naming a folder" section, in order.
std::vector<std::string> documentedFolderCommands() {
  const std::string readme = readFile(kSourceDir / "README.md");
  const std::string heading = "\n## Naming a folder\n";
  const std::size_t start = readme.find(heading);
  if (start == std::string::npos) {
    ADD_FAILURE() << "README.md has no \"Naming a folder\" section";
    return {};
  }
  const std::size_t end = readme.find("\n## ", start + heading.size());
  const std::string section = readme.substr(start, end - start);

  std::vector<std::string> blocks;
  std::string block;
  bool inBlock = false;
  for (const std::string& line : splitLines(section)) {
    if (!inBlock && line == "```bash") {
      inBlock = true;
      block.clear();
    } else if (inBlock && line == "```") {
      inBlock = false;
      blocks.push_back(block);
    } else if (inBlock) {
      block += line + "\n";
    }
  }
  return blocks;
}

// The README's table of answers and the names they give the image
// IMG_0042.jpg, from its "How the new name is made" section.
std::vector<std::pair<std::string, std::string>> documentedNames() {
  const std::string readme = readFile(kSourceDir / "README.md");
  const std::string heading = "\n## How the new name is made\n";
  const std::size_t start = readme.find(heading);
  if (start == std::string::npos) {
    ADD_FAILURE() << "README.md has no \"How the new name is made\" section";
    return {};
  }
  const std::size_t end = readme.find("\n## ", start + heading.size());
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string& line :
       splitLines(readme.substr(start, end - start))) {
    // | `ANSWER` | `NAME` |
    if (!line.starts_with("| `") || !line.ends_with("` |")) continue;
    const std::size_t middle = line.find("` | `");
    if (middle == std::string::npos) continue;
    rows.emplace_back(line.substr(3, middle - 3),
                      line.substr(middle + 5, line.size() - middle - 8));
  }
  return rows;
}

// A line of roff with the few escapes the manual uses turned back into the
// characters they stand for, and font changes dropped.
std::string plainRoff(std::string_view line) {
  static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\\-", "-"},   {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""},
      {"\\(ga", "`"}, {"\\&", ""},   {"\\fB", ""},   {"\\fI", ""},
      {"\\fR", ""},   {"\\fP", ""}};
  std::string plain;
  for (std::size_t i = 0; i < line.size();) {
    bool replaced = false;
    for (const auto& [escape, text] : kEscapes) {
      if (line.substr(i).starts_with(escape)) {
        plain += text;
        i += escape.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) plain += line[i++];
  }
  return plain;
}

// The text of the manual's example displays (.EX to .EE), line by line.
std::string manualExamples() {
  const std::string manual = readFile(kSourceDir / "man/pictitle.1");
  std::string text;
  bool inExample = false;
  for (const std::string& line : splitLines(manual)) {
    if (line == ".EX") {
      inExample = true;
    } else if (line == ".EE") {
      inExample = false;
      text += "\n";
    } else if (inExample) {
      text += plainRoff(line) + "\n";
    }
  }
  return text;
}

// The manual's running text as a reader sees it, each run of white space one
// blank: the arguments of the font macros joined as roff joins them (.B and
// .I with blanks, .BR and the other alternating ones without), other macro
// lines a break.
std::string manualText() {
  const std::string manual = readFile(kSourceDir / "man/pictitle.1");
  std::string text;
  for (const std::string& line : splitLines(manual)) {
    if (!line.starts_with(".")) {
      text += plainRoff(line) + " ";
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string macro = line.substr(1, space - 1);
    std::vector<std::string> args;
    if (space != std::string::npos) {
      std::string arg;
      bool quoted = false, inArg = false;
      for (const char c : line.substr(space + 1)) {
        if (c == '"') {
          quoted = !quoted;
          inArg = true;
        } else if (c == ' ' && !quoted) {
          if (inArg) args.push_back(arg);
          arg.clear();
          inArg = false;
        } else {
          arg += c;
          inArg = true;
        }
      }
      if (inArg) args.push_back(arg);
    }
    const bool joined =
        macro == "B" || macro == "I" || macro == "SH" || macro == "SS";
    const bool alternating = macro == "BI" || macro == "BR" || macro == "IB" ||
                             macro == "IR" || macro == "RB" || macro == "RI";
    if (!joined && !alternating) {
      text += " ";
      continue;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (joined && i > 0) text += ' ';
      text += plainRoff(args[i]);
    }
    text += ' ';
  }
  std::string normalized;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!normalized.empty() && normalized.back() != ' ') normalized += ' ';
    } else {
      normalized += c;
    }
  }
  return normalized;
}

// The four commands, named by what they are for.
struct FolderCommands {
  std::string loop;      // every image of the working directory, in turn
  std::string tree;      // a whole tree, each image staying in its folder
  std::string parallel;  // the working directory, four at a time
  std::string undo;      // pictitle-undo over the log of any of the three
};

FolderCommands folderCommands() {
  const std::vector<std::string> blocks = documentedFolderCommands();
  if (blocks.size() != 4) {
    ADD_FAILURE() << "expected four bash blocks under \"Naming a folder\", "
                  << "found " << blocks.size();
    return {};
  }
  return {blocks[0], blocks[1], blocks[2], blocks[3]};
}

TEST(DocumentedCommands, TheManualShowsTheSameCommandsAsTheReadme) {
  const std::vector<std::string> blocks = documentedFolderCommands();
  ASSERT_EQ(blocks.size(), 4u);
  const std::string examples = manualExamples();
  for (const std::string& block : blocks) {
    SCOPED_TRACE(block);
    EXPECT_NE(examples.find(block), std::string::npos)
        << "the manual's examples lack this command, or show another form";
  }
}

// A scratch HOME, working directory and PATH for running bash.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    fs::create_directories(home());
    fs::create_directories(work());
    fs::create_directories(bin());
    fs::create_symlink(PICTITLE_BINARY, bin() / "pictitle");
    fs::create_symlink(PICTITLE_UNDO, bin() / "pictitle-undo");
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  void configure(const LoopbackServer& server) const {
    dir_.write("home/.config/pictitle.yaml",
               "apikey: test-key\nmodel: test-model\nendpoint: " +
                   server.url("/v1/chat/completions") + "\n");
  }

  // Writes an image whose bytes name it, so that its content shows where
  // it went.
  void writeImage(const fs::path& relative) const {
    dir_.write(fs::path("work") / relative, "image " + relative.string());
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()},
            {"PATH", bin().string() + ":/usr/bin:/bin"},
            {"TZ", "UTC0"},
            {"LC_ALL", "C"}};
  }

  // Runs `script` as `bash -o pipefail -c script`: the setting the README
  // names for a script that wants the status of the whole line.
  ProcessResult runBash(const std::string& script) const {
    return runProcess({PICTITLE_BASH, "-o", "pipefail", "-c", script},
                      environment(), work());
  }

  // Every regular file under the working directory and its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::recursive_directory_iterator(work())) {
      if (entry.is_regular_file()) {
        result[fs::relative(entry.path(), work()).string()] =
            readFile(entry.path());
      }
    }
    return result;
  }

  // The contents of the files under the working directory, grouped by the
  // directory they are in: shows that no image was lost, replaced or moved
  // to another folder, whatever names they were given.
  std::map<std::string, std::multiset<std::string>> contentsByFolder() const {
    std::map<std::string, std::multiset<std::string>> result;
    for (const auto& [name, content] : files()) {
      if (name == "renames.log") continue;
      result[fs::path(name).parent_path().string()].insert(content);
    }
    return result;
  }

  // The working directory as bash's $PWD spells it, with a final slash.
  std::string root() const { return fs::canonical(work()).string() + "/"; }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& [name, content] : files()) result.push_back(name);
    return result;
  }

  TempDir dir_;
};

TEST_F(ShellTest, LoopNamesEveryImageOfTheFolderInAnyCaseAndLogsIt) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configure(server);
  for (const char* name :
       {"IMG_0001.JPG", "IMG_0002.jpeg", "IMG_0003.Png", "IMG_0004.gif",
        "IMG_0005.jpg", "IMG_0006.JpEg", "IMG_0008.jpg", "sub/IMG_0007.jpg"}) {
    writeImage(name);
  }
  dir_.write("work/notes.txt", "notes");
  dir_.write("work/photo.jpg.txt", "not an image");
  dir_.write("work/renames.log", "an earlier run\n");
  const auto before = contentsByFolder();

  const ProcessResult result = runBash(folderCommands().loop);

  const std::string renamed = "Successfully renamed '" + root();
  const std::string log = renamed + "IMG_0001.JPG' to 'Beach.JPG'\n" + renamed +
                          "IMG_0005.jpg' to 'Beach.jpg'\n" + renamed +
                          "IMG_0008.jpg' to 'Beach_1.jpg'\n" + renamed +
                          "IMG_0002.jpeg' to 'Beach.jpeg'\n" + renamed +
                          "IMG_0006.JpEg' to 'Beach.JpEg'\n" + renamed +
                          "IMG_0003.Png' to 'Beach.Png'\n" + renamed +
                          "IMG_0004.gif' to 'Beach.gif'\n";
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, log);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(work() / "renames.log"), "an earlier run\n" + log);
  EXPECT_EQ(server.requests().size(), 7u);
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "Beach.JPG", "Beach.JpEg", "Beach.Png", "Beach.gif",
                         "Beach.jpeg", "Beach.jpg", "Beach_1.jpg", "notes.txt",
                         "photo.jpg.txt", "renames.log", "sub/IMG_0007.jpg"}));
  EXPECT_EQ(contentsByFolder(), before);
  EXPECT_EQ(files()["Beach_1.jpg"], "image IMG_0008.jpg");
}

TEST_F(ShellTest, LoopStopsAtTheFirstImageThatIsNotRenamed) {
  std::atomic<int> count = 0;
  HttpServer server([&count](const RecordedRequest&) {
    return ++count == 2 ? textReply(500, "overloaded") : chatReply("Beach");
  });
  configure(server);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.png"}) {
    writeImage(name);
  }

  const ProcessResult result = runBash(folderCommands().loop);

  const std::string log =
      "Successfully renamed '" + root() +
      "a.jpg' to 'Beach.jpg'\n"
      "Error getting suggested filename: API error (status 500): overloaded\n";
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, log);
  EXPECT_EQ(readFile(work() / "renames.log"), log);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"Beach.jpg", "b.jpg", "c.jpg",
                                               "d.png", "renames.log"}));
}

TEST_F(ShellTest, EveryFormRunsNothingInAFolderWithoutImages) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configure(server);
  dir_.write("work/notes.txt", "notes");
  dir_.write("work/sub/readme.md", "readme");
  const FolderCommands commands = folderCommands();
  const struct {
    const char* name;
    std::string script;
    std::string out;
  } rows[] = {
      {"loop", commands.loop, ""},
      {"find -exec in each folder", commands.tree, ""},
      {"xargs -P4", commands.parallel, ""},
      {"undo from an empty log", commands.undo,
       "pictitle-undo: 0 restored, 0 already undone, 0 not restored\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = runBash(row.script);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(work() / "renames.log"), "");
  }
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "renames.log",
                                               "sub/readme.md"}));
}

TEST_F(ShellTest, TheReadmesNamingExamplesAreWhatTheImageBecomes) {
  std::string answer;
  std::mutex mutex;
  HttpServer server([&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    return chatReply(answer);
  });
  configure(server);
  const auto name = [&](const std::string& text) {
    {
      std::lock_guard lock(mutex);
      answer = text;
    }
    return runProcess({(bin() / "pictitle").string(), "IMG_0042.jpg"},
                      environment(), work());
  };
  const auto rows = documentedNames();
  ASSERT_GE(rows.size(), 5u);
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    writeImage("IMG_0042.jpg");
    const ProcessResult result = name(text);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out,
              "Successfully renamed 'IMG_0042.jpg' to '" + expected + "'\n");
    EXPECT_EQ(names(), std::vector<std::string>{expected});
    fs::remove(work() / expected);
  }
  {
    SCOPED_TRACE("the name taken");
    writeImage("Mt.jpg");
    writeImage("IMG_0042.jpg");
    EXPECT_EQ(name("Mt. Fuji at Sunrise").out,
              "Successfully renamed 'IMG_0042.jpg' to 'Mt_1.jpg'\n");
    fs::remove(work() / "Mt.jpg");
    fs::remove(work() / "Mt_1.jpg");
  }
  {
    SCOPED_TRACE("over the file system's limit for one name");
    writeImage("IMG_0042.jpg");
    const std::string longName(300, 'A');
    const ProcessResult result = name(longName);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "Error renaming file: rename IMG_0042.jpg " +
                              longName + ".jpg: file name too long\n");
    EXPECT_EQ(names(), std::vector<std::string>{"IMG_0042.jpg"});
  }
}

// The manual quotes what the binary prints for a refused connection, a
// proxy that wants credentials and http:// sent to a TLS port.
TEST_F(ShellTest, TheManualQuotesWhatTheBinaryPrints) {
  const std::string manual = manualText();
  const auto run = [&](const std::string& endpoint,
                       const std::map<std::string, std::string>& extra) {
    dir_.write("home/.config/pictitle.yaml",
               "apikey: test-key\nmodel: m\nendpoint: " + endpoint + "\n");
    writeImage("IMG_0042.jpg");
    auto env = environment();
    env.insert(extra.begin(), extra.end());
    return runProcess({(bin() / "pictitle").string(), "IMG_0042.jpg"}, env,
                      work());
  };
  const auto cause = [](const ProcessResult& result,
                        const std::string& endpoint) {
    const std::string prefix =
        "Error getting suggested filename: error sending HTTP request: "
        "Post \"" +
        endpoint + "\": ";
    EXPECT_TRUE(result.out.starts_with(prefix)) << result.out;
    EXPECT_EQ(result.exitStatus, 1);
    return result.out.substr(std::min(prefix.size(), result.out.size()));
  };
  {
    SCOPED_TRACE("nothing listens on the port");
    std::string endpoint;
    {
      HttpServer closed;
      endpoint = closed.url("/v1/chat/completions");
    }
    const std::string port = endpoint.substr(17, endpoint.find('/', 17) - 17);
    const std::string said = cause(run(endpoint, {}), endpoint);
    EXPECT_EQ(said,
              "dial tcp 127.0.0.1:" + port + ": connect: connection refused\n");
    EXPECT_NE(manual.find("dial tcp host:port: connect: connection refused"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("the proxy wants credentials");
    ProxyServer proxy([](const RecordedRequest&) {
      return textReply(407, "Proxy authentication required\n",
                       {{"Proxy-Authenticate", "Basic realm=\"proxy\""}});
    });
    const std::string endpoint =
        "https://api.example.invalid/v1/chat/completions";
    const std::string said =
        cause(run(endpoint, {{"HTTPS_PROXY", proxy.url("")}}), endpoint);
    EXPECT_EQ(said, "CONNECT tunnel failed, response 407\n");
    EXPECT_NE(manual.find("CONNECT tunnel failed, response n "),
              std::string::npos);
  }
  {
    SCOPED_TRACE("http:// to a port that speaks TLS");
    TestCertificateAuthority ca;
    TlsServer server(ca,
                     [](const RecordedRequest&) { return chatReply("Beach"); });
    const std::string endpoint =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    const std::string said = cause(run(endpoint, {}), endpoint);
    EXPECT_TRUE(said == "Recv failure: Connection reset by peer\n" ||
                said == "Send failure: Connection reset by peer\n" ||
                said == "server closed the connection without a reply\n")
        << said;
    EXPECT_NE(manual.find(said.substr(0, said.size() - 1)), std::string::npos)
        << said;
    EXPECT_EQ(server.requests().size(), 0u);
  }
}

// What today's model servers answer in the shapes they document, and the
// manual's words for them.
TEST_F(ShellTest, TheManualQuotesWhatModelServersLeadTo) {
  const std::string manual = manualText();
  const std::string thoughts =
      "The image shows a golden retriever running along a sandy beach at "
      "sunset. A short, descriptive name would be best.";
  const std::string empty =
      "Error getting suggested filename: empty response from API\n";
  const std::string undecodable =
      "Error getting suggested filename: error unmarshalling response: ";
  const auto choice = [](const std::string& message,
                         const std::string& finish) {
    return R"({"id":"chatcmpl-1","object":"chat.completion","model":"m",)"
           R"("choices":[{"index":0,"message":)" +
           message + R"(,"finish_reason":")" + finish + R"("}]})";
  };
  const struct {
    const char* name;
    Reply reply;
    std::string out;
    std::vector<std::string> quoted;
  } rows[] = {
      {"Ollama's /v1, a model that thinks",
       jsonReply(choice(R"({"role":"assistant","content":"","reasoning":")" +
                            thoughts + R"( Golden Retriever on the Beach"})",
                        "stop")),
       empty,
       {"Error getting suggested filename: cause", "empty response from API"}},
      {"a reasoning model out of tokens",
       jsonReply(choice(R"({"role":"assistant","content":"","reasoning":")" +
                            thoughts.substr(0, 40) + R"("})",
                        "length")),
       empty,
       {"(finish_reason length)"}},
      {"a refusal",
       jsonReply(choice(R"({"role":"assistant","content":null,"refusal":)"
                        R"("I'm sorry, I can't help with that."})",
                        "stop")),
       empty,
       {"a null content beside a refusal text"}},
      {"status 200 with only an error object",
       jsonReply(R"({"error":{"code":502,"message":"Provider returned )"
                 R"(error","metadata":{"provider_name":"Example"}}})"),
       empty,
       {"a status 200 that carries only an error object and no choices"}},
      {"thinking inside the content",
       jsonReply(choice(R"({"role":"assistant","content":"<think>\n)" +
                            thoughts +
                            R"(\n</think>\n\nGolden Retriever on the Beach"})",
                        "stop")),
       "Successfully renamed 'IMG_0042.jpg' to 'think_\n" + thoughts +
           "\n__think_\n\nGolden Retriever on the Beach.jpg'\n",
       {"that begins with think_ and holds the model's thoughts, a line "
        "__think_ and then the name"}},
      {"content as a list of parts (Magistral)",
       jsonReply(choice(
           R"({"role":"assistant","content":[{"type":"thinking","thinking":)"
           R"([{"type":"text","text":"The image shows a dog."}]},)"
           R"({"type":"text","text":"Golden Retriever on the Beach"}]})",
           "stop")),
       undecodable + "json: cannot unmarshal array into field "
                     "choices.message.content of type string\n",
       {"error unmarshalling response: detail",
        "json: cannot unmarshal array into field choices.message.content of "
        "type string"}},
      {"a server that only streams",
       textReply(200,
                 "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\","
                 "\"choices\":[{\"index\":0,\"delta\":{\"content\":"
                 "\"Golden\"}}]}\n\ndata: [DONE]\n\n",
                 {{"Content-Type", "text/event-stream"}}),
       undecodable + "invalid character 'd' looking for beginning of value\n",
       {"invalid character 'd' looking for beginning of value"}},
  };
  std::mutex mutex;
  const Reply* current = nullptr;
  HttpServer server([&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    return *current;
  });
  configure(server);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mutex);
      current = &row.reply;
    }
    writeImage("IMG_0042.jpg");
    const ProcessResult result = runProcess(
        {(bin() / "pictitle").string(), "IMG_0042.jpg"}, environment(), work());
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.exitStatus, row.out.starts_with("Success") ? 0 : 1);
    for (const std::string& quote : row.quoted) {
      EXPECT_NE(manual.find(quote), std::string::npos) << quote;
    }
    for (const std::string& name : names()) fs::remove(work() / name);
  }
}

// Small real images: an 8x8 grey JPEG and an 8x8 colour PNG, each made
// unique by a comment (a JPEG COM segment, a PNG tEXt chunk) so that its
// bytes show where it went.
std::string jpegImage(std::string_view label) {
  static constexpr unsigned char kJpeg[] = {
      0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01,
      0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43,
      0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10, 0x0e, 0x0d, 0x0e, 0x12,
      0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23,
      0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40,
      0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51,
      0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79, 0x70, 0x64,
      0x78, 0x5c, 0x65, 0x67, 0x63, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x08,
      0x00, 0x08, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x03, 0xff, 0xc4, 0x00, 0x1f, 0x10, 0x00, 0x01, 0x03,
      0x03, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x21, 0x31, 0x00, 0x05, 0x15, 0x41,
      0x42, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x3a,
      0x41, 0xc2, 0xec, 0x4b, 0xa9, 0x40, 0x87, 0xd7, 0x0d, 0xb3, 0x6f, 0x67,
      0x07, 0x04, 0x58, 0x02, 0x6f, 0x98, 0x8e, 0xf5, 0xff, 0xd9};
  const std::string jpeg(std::begin(kJpeg), std::end(kJpeg));
  const std::size_t length = label.size() + 2;
  std::string comment = "\xff\xfe";
  comment += static_cast<char>(length >> 8);
  comment += static_cast<char>(length & 0xff);
  comment += label;
  return jpeg.substr(0, 2) + comment + jpeg.substr(2);
}

std::string pngChunk(std::string_view type, std::string_view data) {
  const auto bigEndian = [](std::uint32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((value >> shift) & 0xff);
    }
    return bytes;
  };
  const std::string typed = std::string(type) + std::string(data);
  std::uint32_t crc = 0xffffffff;
  for (const char byte : typed) {
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return bigEndian(static_cast<std::uint32_t>(data.size())) + typed +
         bigEndian(crc ^ 0xffffffff);
}

std::string pngImage(std::string_view label) {
  static constexpr unsigned char kIdat[] = {
      0x78, 0xda, 0x15, 0xcd, 0x41, 0x15, 0x00, 0x51, 0x08, 0x42, 0x51, 0xa3,
      0x18, 0x85, 0x28, 0x46, 0x79, 0x51, 0x88, 0x42, 0x14, 0xa2, 0xcc, 0x1f,
      0x97, 0x5c, 0x0e, 0xce, 0x0c, 0x3b, 0x68, 0xb8, 0x81, 0xc1, 0x43, 0x86,
      0x0e, 0x33, 0xcb, 0x2e, 0x5a, 0x6e, 0x61, 0xf1, 0x92, 0xa5, 0xfb, 0x40,
      0xac, 0x90, 0x38, 0x81, 0xb0, 0x88, 0xa8, 0x1e, 0x1c, 0x7b, 0xe8, 0xb8,
      0x83, 0xc3, 0x47, 0x8e, 0xde, 0x83, 0x7f, 0xe0, 0x55, 0x5f, 0xf8, 0x9f,
      0x21, 0xd0, 0xf7, 0x6e, 0xcc, 0x1a, 0x99, 0xf3, 0x1f, 0xdb, 0xc4, 0xd4,
      0x0f, 0xc2, 0x06, 0x85, 0xcb, 0x5f, 0x76, 0x48, 0x68, 0x1e, 0x94, 0x2d,
      0x2a, 0xd7, 0x7f, 0xc2, 0x25, 0xa5, 0xe5, 0x03, 0xc6, 0x7b, 0x58, 0x01,
      0x57, 0x39, 0x36, 0xf2};
  // 8x8, 8 bits per sample, RGB.
  const std::string header("\0\0\0\x08\0\0\0\x08\x08\x02\0\0\0", 13);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("tEXt", std::string("Comment\0", 8) + std::string(label)) +
         pngChunk("IDAT", std::string(std::begin(kIdat), std::end(kIdat))) +
         pngChunk("IEND", "");
}

// Each naming command twice (the second time with a server failure in the
// middle), then the undo command over its log: every image is back under
// its first name, in its folder, with its bytes, and the undo counts them.
// The log then holds runs already undone: undone again it changes nothing,
// and after a third run it restores just that one, all without a failure.
TEST_F(ShellTest, EveryNamingCommandLogsWhatTheUndoRestores) {
  const std::vector<std::string> answers = {"Beach",
                                            "Golden Retriever on the Beach",
                                            "Mt. Fuji at Sunrise",
                                            "Beach",
                                            "It's Paris",
                                            "1950s Diner"};
  std::atomic<int> count = 0;
  std::atomic<int> failOn = -1;
  HttpServer server([&](const RecordedRequest&) {
    const int n = count++;
    if (n == failOn) {
      return textReply(502, "<html>\n<body>Bad Gateway</body>\n</html>\n");
    }
    return chatReply(answers[n % answers.size()]);
  });
  configure(server);
  const FolderCommands commands = folderCommands();
  const struct {
    const char* name;
    std::string script;
    bool wholeTree;     // names the images of the folders below too
    int failureStatus;  // its exit status after the server's failure
  } rows[] = {
      {"loop", commands.loop, false, 1},
      {"find -exec in each folder", commands.tree, true, 0},
      {"xargs -P4", commands.parallel, false, 123},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(work());
    fs::create_directories(work());
    const std::vector<std::string> jpegs = {
        "cover.jpeg", "IMG_0001.JPG", "trip/IMG_0002.JPG",
        "trip/day 1/IMG_0003.jpg", "Mum's photos/scan.jpg"};
    const std::vector<std::string> pngs = {
        "screen.png", "trip/day 1/screen.png", "Mum's photos/scan.PNG"};
    for (const std::string& name : jpegs) {
      dir_.write(fs::path("work") / name, jpegImage(name));
    }
    for (const std::string& name : pngs) {
      dir_.write(fs::path("work") / name, pngImage(name));
    }
    dir_.write("work/trip/notes.txt", "notes");
    const auto original = files();
    const auto before = contentsByFolder();
    const std::size_t images = row.wholeTree ? jpegs.size() + pngs.size() : 3;
    const std::size_t requestsBefore = server.requests().size();

    failOn = -1;
    const ProcessResult first = runBash(row.script);
    EXPECT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(server.requests().size() - requestsBefore, images);
    EXPECT_EQ(contentsByFolder(), before);
    const std::vector<std::string> lines = splitLines(first.out);
    ASSERT_EQ(lines.size(), images) << first.out;
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.starts_with("Successfully renamed '" + root())) << line;
    }

    // Again over the new names, which are then renamed once more or given
    // a number; one image fails and keeps its name.
    failOn = count + 1;
    const ProcessResult second = runBash(row.script);
    EXPECT_EQ(second.exitStatus, row.failureStatus) << second.err;
    EXPECT_NE(second.out.find("API error (status 502): <html>\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(contentsByFolder(), before);
    EXPECT_NE(files(), original);
    const std::string log = readFile(work() / "renames.log");
    EXPECT_EQ(log, first.out + second.out);
    std::size_t renames = 0;
    for (const std::string& line : splitLines(log)) {
      if (line.starts_with("Successfully renamed '")) ++renames;
    }

    const auto undoes = [&](std::size_t restored, std::size_t undone) {
      const ProcessResult undo = runBash(commands.undo);
      EXPECT_EQ(undo.exitStatus, 0) << undo.err;
      EXPECT_EQ(undo.err, "");
      const std::vector<std::string> told = splitLines(undo.out);
      ASSERT_EQ(told.size(), restored + 1) << undo.out;
      for (std::size_t i = 0; i < restored; ++i) {
        EXPECT_TRUE(told[i].starts_with("restored '" + root())) << told[i];
      }
      EXPECT_EQ(told.back(), "pictitle-undo: " + std::to_string(restored) +
                                 " restored, " + std::to_string(undone) +
                                 " already undone, 0 not restored");
      auto now = files();
      now.erase("renames.log");
      EXPECT_EQ(now, original);
    };
    {
      SCOPED_TRACE("both runs undone");
      undoes(renames, 0);
    }
    {
      SCOPED_TRACE("undone again");
      undoes(0, renames);
    }
    {
      SCOPED_TRACE("a third run, then the whole log undone");
      failOn = -1;
      const ProcessResult third = runBash(row.script);
      EXPECT_EQ(third.exitStatus, 0) << third.err;
      undoes(images, renames);
    }
  }
}

// A server's error body reaches the log with its line breaks, so it can
// hold lines that look like renames: the undo command moves only what a
// rename could have moved, an image within its folder under its extension,
// and names every rename it could not undo.
TEST_F(ShellTest, UndoSkipsAndNamesWhatItCannotRestore) {
  writeImage("trip/Beach.jpg");
  writeImage("trip/Sunset.jpg");
  writeImage("trip/IMG_0003.jpg");
  writeImage("Harbour.jpg");
  dir_.write("work/trip/notes.txt", "notes");
  dir_.write("work/trip/Beach.png", "another image");
  dir_.write("outside.jpg", "outside the tree");
  const std::string renamed = "Successfully renamed '" + root();
  const struct {
    const char* name;
    std::string line;
    std::string told;  // what it says, when not that the line cannot be undone
  } skipped[] = {
      {"not an image's name", renamed + "trip/kept.txt' to 'notes.txt'", ""},
      {"a name with a folder", renamed + "trip/in.jpg' to '../../outside.jpg'",
       ""},
      {"another extension", renamed + "trip/other.gif' to 'Beach.png'", ""},
      {"the old name taken again",
       renamed + "trip/IMG_0003.jpg' to 'Sunset.jpg'",
       "not restored: '" + root() + "trip/IMG_0003.jpg' is taken, so the " +
           "image stays '" + root() + "trip/Sunset.jpg'"},
      {"a name over several lines",
       renamed + "trip/IMG_0004.jpg' to 'Sure! Here", ""},
      {"a relative name",
       "Successfully renamed 'IMG_0005.jpg' to 'Harbour.jpg'", ""},
  };
  std::string log =
      "Error getting suggested filename: API error (status 500): <pre>\n";
  for (const auto& row : skipped) log += row.line + "\n";
  log += "is the name: Harbour.jpg'\n</pre>\n" + renamed +
         "trip/IMG_0001.jpg' to 'Beach.jpg'\n";
  dir_.write("work/renames.log", log);

  const ProcessResult undo = runBash(folderCommands().undo);

  EXPECT_EQ(undo.exitStatus, 1) << undo.err;
  std::string told;
  for (auto row = std::rbegin(skipped); row != std::rend(skipped); ++row) {
    told += row->told.empty()
                ? "pictitle-undo: cannot undo (not a full path, or not a name "
                  "pictitle gives): " +
                      row->line + "\n"
                : "pictitle-undo: " + row->told + "\n";
  }
  EXPECT_EQ(undo.err, told);
  EXPECT_EQ(undo.out, "restored '" + root() +
                          "trip/IMG_0001.jpg' (was 'Beach.jpg')\n"
                          "pictitle-undo: 1 restored, 0 already undone, 6 not "
                          "restored\n");
  const std::map<std::string, std::string> expected = {
      {"renames.log", log},
      {"Harbour.jpg", "image Harbour.jpg"},
      {"trip/IMG_0001.jpg", "image trip/Beach.jpg"},
      {"trip/IMG_0003.jpg", "image trip/IMG_0003.jpg"},
      {"trip/Sunset.jpg", "image trip/Sunset.jpg"},
      {"trip/Beach.png", "another image"},
      {"trip/notes.txt", "notes"}};
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(readFile(dir_.path() / "outside.jpg"), "outside the tree");
}

// What the undo does with each state a log's rename can find the disk in,
// with a hard link under the old name and, where there is none (stood in
// for by an ln that fails, as on FAT through FUSE), with mv -n and a look
// afterwards. It never replaces an entry, and fails only where an image is
// not under its old name at the end.
TEST_F(ShellTest, UndoRestoresWithoutReplacingAndFailsOnlyWhereAnImageIsNot) {
  const std::string renamed = "Successfully renamed '" + root();
  const auto stub = [&](const std::string& name, const std::string& body) {
    dir_.write(fs::path("bin") / name, "#!/bin/sh\n" + body);
    fs::permissions(bin() / name, fs::perms::owner_all);
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> stubs;  // commands stood in for
    std::function<void()> before;              // the disk the log meets
    std::string line;                          // the log's one rename
    std::string out;
    std::string err;
    std::map<std::string, std::string> after;  // the files afterwards
    std::function<void()> check;
  } rows[] = {
      {"moved back by a hard link",
       {},
       [&] { writeImage("Beach.jpg"); },
       renamed + "IMG_1.jpg' to 'Beach.jpg'",
       "restored '" + root() + "IMG_1.jpg' (was 'Beach.jpg')\n",
       "",
       {{"IMG_1.jpg", "image Beach.jpg"}},
       {}},
      {"without hard links, by mv -n",
       {{"ln", "exit 1\n"}},
       [&] { writeImage("Beach.jpg"); },
       renamed + "IMG_1.jpg' to 'Beach.jpg'",
       "restored '" + root() + "IMG_1.jpg' (was 'Beach.jpg')\n",
       "",
       {{"IMG_1.jpg", "image Beach.jpg"}},
       {}},
      {"a symbolic link moves itself",
       {},
       [&] {
         writeImage("photos/a.jpg");
         fs::create_symlink(work() / "photos/a.jpg", work() / "Beach.jpg");
       },
       renamed + "IMG_1.jpg' to 'Beach.jpg'",
       "restored '" + root() + "IMG_1.jpg' (was 'Beach.jpg')\n",
       "",
       {{"photos/a.jpg", "image photos/a.jpg"}},
       [&] {
         EXPECT_EQ(fs::read_symlink(work() / "IMG_1.jpg"),
                   work() / "photos/a.jpg");
         EXPECT_FALSE(fs::exists(fs::symlink_status(work() / "Beach.jpg")));
       }},
      {"the old name taken while mv -n moved it",
       {{"ln", "exit 1\n"},
        {"mv", "echo taken >\"$4\"\nexec /bin/mv \"$@\"\n"}},
       [&] { writeImage("Beach.jpg"); },
       renamed + "IMG_1.jpg' to 'Beach.jpg'",
       "",
       "pictitle-undo: not restored: '" + root() +
           "IMG_1.jpg' was taken meanwhile, so the image stays '" + root() +
           "Beach.jpg'\n",
       {{"Beach.jpg", "image Beach.jpg"}, {"IMG_1.jpg", "taken\n"}},
       {}},
      {"both names of one file",
       {},
       [&] {
         writeImage("IMG_1.jpg");
         fs::create_hard_link(work() / "IMG_1.jpg", work() / "Beach.jpg");
       },
       renamed + "IMG_1.jpg' to 'Beach.jpg'",
       "restored '" + root() + "IMG_1.jpg' (was 'Beach.jpg')\n",
       "",
       {{"IMG_1.jpg", "image IMG_1.jpg"}},
       {}},
      {"linked, but the new name cannot be removed",
       {{"rm", "exit 1\n"}},
       [&] { writeImage("Beach.jpg"); },
       renamed + "IMG_1.jpg' to 'Beach.jpg'",
       "",
       "pictitle-undo: not restored: the image stands under both names, '" +
           root() + "IMG_1.jpg' and '" + root() + "Beach.jpg'\n",
       {{"Beach.jpg", "image Beach.jpg"}, {"IMG_1.jpg", "image Beach.jpg"}},
       {}},
      {"a folder under the new name",
       {},
       [&] { fs::create_directories(work() / "Beach.jpg"); },
       renamed + "IMG_1.jpg' to 'Beach.jpg'",
       "",
       "pictitle-undo: not restored: '" + root() +
           "Beach.jpg' is not a file; '" + root() +
           "IMG_1.jpg' is its old name\n",
       {},
       [&] { EXPECT_TRUE(fs::is_directory(work() / "Beach.jpg")); }},
      {"the image gone",
       {},
       [] {},
       renamed + "IMG_1.jpg' to 'Beach.jpg'",
       "",
       "pictitle-undo: not found: neither '" + root() +
           "Beach.jpg' nor its old name '" + root() + "IMG_1.jpg' exists\n",
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(work());
    fs::create_directories(work());
    for (const char* name : {"ln", "mv", "rm"}) fs::remove(bin() / name);
    for (const auto& [name, body] : row.stubs) stub(name, body);
    row.before();
    dir_.write("work/renames.log", row.line + "\n");

    const ProcessResult undo = runBash("pictitle-undo renames.log");

    const bool failed = !row.err.empty();
    EXPECT_EQ(undo.exitStatus, failed ? 1 : 0);
    EXPECT_EQ(undo.out, row.out + "pictitle-undo: " + (failed ? "0" : "1") +
                            " restored, 0 already undone, " +
                            (failed ? "1" : "0") + " not restored\n");
    EXPECT_EQ(undo.err, row.err);
    auto now = files();
    now.erase("renames.log");
    EXPECT_EQ(now, row.after);
    if (row.check) row.check();
  }
  for (const char* name : {"ln", "mv", "rm"}) fs::remove(bin() / name);
  {
    SCOPED_TRACE("no log, or one that cannot be read: nothing is changed");
    writeImage("Beach.jpg");
    for (const std::string& script :
         {std::string("pictitle-undo"),
          std::string("pictitle-undo missing.log"),
          std::string("pictitle-undo --frobnicate renames.log")}) {
      SCOPED_TRACE(script);
      const ProcessResult undo = runBash(script);
      EXPECT_EQ(undo.exitStatus, 2);
      EXPECT_EQ(undo.out, "");
      EXPECT_NE(undo.err, "");
      EXPECT_TRUE(fs::exists(work() / "Beach.jpg"));
    }
  }
}

// The loop twice and the undo over its log in a folder on each kind of
// volume: on FAT and exFAT through FUSE there are no hard links, so the
// undo moves by mv -n and then looks at what it did. The log stays off the
// volume, as the docs advise for Debian 12's fusefat, which cannot append
// to a file that exists; the undo takes it by its path.
class UndoOnVolume : public ShellTest,
                     public ::testing::WithParamInterface<Volume> {};

TEST_P(UndoOnVolume, TheLoopTwiceIsUndoneWhole) {
  VolumeDirectory volume;
  if (const std::string why = volume.make(GetParam()); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const fs::path folder = volume.path() / "trip";
  fs::create_directories(folder);
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.jpg", "IMG_0003.png"}) {
    std::ofstream(folder / name) << "image " << name;
  }
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configure(server);
  const std::string log = (dir_.path() / "renames.log").string();
  const auto inFolder = [&](std::string script) {
    script.replace(script.find("renames.log"), 11, "'" + log + "'");
    return runProcess({PICTITLE_BASH, "-o", "pipefail", "-c", script},
                      environment(), folder);
  };
  const auto contents = [&] {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::directory_iterator(folder)) {
      result[entry.path().filename().string()] = readFile(entry.path());
    }
    return result;
  };
  const auto original = contents();
  for (int run = 0; run < 2; ++run) {
    const ProcessResult named = inFolder(folderCommands().loop);
    ASSERT_EQ(named.exitStatus, 0) << named.out << named.err;
  }
  ASSERT_NE(contents(), original);

  const ProcessResult undo = inFolder(folderCommands().undo);
  EXPECT_EQ(undo.exitStatus, 0) << undo.err;
  EXPECT_EQ(undo.err, "");
  EXPECT_TRUE(undo.out.ends_with(
      "pictitle-undo: 6 restored, 0 already undone, 0 not restored\n"))
      << undo.out;
  EXPECT_EQ(contents(), original);
  const ProcessResult again = inFolder(folderCommands().undo);
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.out,
            "pictitle-undo: 0 restored, 6 already undone, 0 not restored\n");
  EXPECT_EQ(contents(), original);
}

INSTANTIATE_TEST_SUITE_P(Volumes, UndoOnVolume,
                         ::testing::ValuesIn(kEveryVolume),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                           return volumeName(info.param);
                         });

TEST_F(ShellTest, ParallelRunsGivenTheSameNameNeverReplaceAnImage) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  configure(server);
  constexpr int kImages = 16;
  for (int i = 0; i < kImages; ++i) {
    writeImage("img" + std::to_string(i) + ".jpg");
  }
  writeImage("sub/deeper.jpg");  // below the working directory: not named
  const auto before = contentsByFolder();

  const ProcessResult result = runBash(folderCommands().parallel);

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kImages));
  std::vector<std::string> expectedNames = {"Beach.jpg"};
  for (int i = 1; i < kImages; ++i) {
    expectedNames.push_back("Beach_" + std::to_string(i) + ".jpg");
  }
  expectedNames.push_back("renames.log");
  expectedNames.push_back("sub/deeper.jpg");
  EXPECT_EQ(names(), sorted(expectedNames));
  EXPECT_EQ(contentsByFolder(), before);
  // One whole line per run, each new name once.
  const std::vector<std::string> lines = splitLines(result.out);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kImages)) << result.out;
  std::set<std::string> newNames;
  for (const std::string& line : lines) {
    const std::string prefix = "Successfully renamed '" + root() + "img";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    newNames.insert(line.substr(line.find("' to '") + 6));
  }
  EXPECT_EQ(newNames.size(), static_cast<std::size_t>(kImages));
  EXPECT_EQ(readFile(work() / "renames.log"), result.out);
}

// The bash completion, loaded the way bash-completion finds an installed
// one (from XDG_DATA_DIRS) or, without that package, sourced by hand.
class CompletionTest : public ShellTest {
 protected:
  CompletionTest() {
    const fs::path completions =
        dir_.path() / "prefix/share/bash-completion/completions";
    fs::create_directories(completions);
    fs::copy_file(kSourceDir / "completions/pictitle.bash",
                  completions / "pictitle");
    for (const char* name : {"a.JPG", "b.jpeg", "c.Png", "d.gif", "e.JpEg",
                             "notes.txt", "photo.jpg.txt", "gif", "album/f.PNG",
                             "album/g.tiff", "My Photos/h.jpg"}) {
      dir_.write(fs::path("work") / name, "x");
    }
    fs::create_directories(work() / "album/deep");
  }

  // What completing the last of `words` (after "pictitle") offers, sorted.
  std::vector<std::string> complete(const std::string& setup,
                                    const std::vector<std::string>& words) {
    const std::string script = setup + R"(
registration=$(complete -p pictitle) || exit 3
function=${registration#*-F }
function=${function%% *}
COMP_WORDS=(pictitle "$@")
COMP_CWORD=$#
COMP_LINE="pictitle $*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" pictitle "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
for reply in "${COMPREPLY[@]}"; do printf '%s\n' "$reply"; done
)";
    std::vector<std::string> argv = {PICTITLE_BASH, "-c", script, "bash"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto env = environment();
    env["XDG_DATA_DIRS"] = (dir_.path() / "prefix/share").string();
    const ProcessResult result = runProcess(argv, env, work());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return sorted(splitLines(result.out));
  }

  void expectOffers(const std::string& setup) {
    const struct {
      const char* name;
      std::vector<std::string> words;
      std::vector<std::string> offered;
    } rows[] = {
        {"everything",
         {""},
         {"My Photos", "a.JPG", "album", "b.jpeg", "c.Png", "d.gif", "e.JpEg"}},
        {"a prefix", {"a"}, {"a.JPG", "album"}},
        {"a directory with a blank", {"My"}, {"My Photos"}},
        {"inside a directory", {"album/"}, {"album/deep", "album/f.PNG"}},
        {"only names that are not images", {"n"}, {}},
        {"an image extension in the middle", {"photo"}, {}},
        {"an extension's word without a dot", {"gi"}, {}},
        {"the second argument", {"a.JPG", ""}, {}},
        {"options", {"-"}, {"--help", "--version", "-h"}},
        {"a long option", {"--v"}, {"--version"}},
        {"no option as the second argument", {"a.JPG", "-"}, {}},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(complete(setup, row.words), row.offered);
    }
  }
};

TEST_F(CompletionTest, BashCompletionOffersDirectoriesAndImagesInAnyCase) {
  const std::string bashCompletion = PICTITLE_BASH_COMPLETION;
  if (bashCompletion.empty()) {
    GTEST_SKIP() << "the bash-completion package was not found";
  }
  expectOffers("source '" + bashCompletion +
               "'\n__load_completion pictitle || exit 4\n");
}

TEST_F(CompletionTest, PlainBashOffersTheSameWithoutBashCompletion) {
  expectOffers("source '" +
               (kSourceDir / "completions/pictitle.bash").string() + "'\n");
}

// zsh's completion, found in fpath as compinit finds an installed one: an
// interactive zsh on a pseudo-terminal (zsh's own zpty) completes the line,
// and a completion widget records every match it adds.
TEST_F(CompletionTest, ZshOffersTheSameForTheFirstArgumentOnly) {
  const std::string zsh = PICTITLE_ZSH;
  if (zsh.empty()) GTEST_SKIP() << "zsh was not found";
  const std::string script = R"(
zmodload zsh/zpty || exit 3
out=$(mktemp) || exit 3
zpty z env PS1='> ' TERM=dumb zsh -f -i
zpty -w z "fpath=('$1' \$fpath); autoload -Uz compinit; compinit -u -D"
# Records what each compadd call adds, but for the calls that only filter
# (-D, -O or -A: they add nothing).
zpty -w z "capture() { compadd() { if (( ! \${@[(I)-[OAD]]} )); then builtin compadd -O m \"\$@\"; print -rl -- \$m >>'$out'; fi; builtin compadd \"\$@\"; }; _main_complete; unfunction compadd; print -r -- '<done>' >>'$out'; }"
zpty -w z "zle -C capture complete-word capture; bindkey '^T' capture"
zpty -w -n z "$2"$'\C-t'
for i in {1..400}; do
  grep -qx '<done>' "$out" && break
  sleep 0.05
  zpty -r -t z line  # keeps the terminal's buffer from filling up
done
zpty -d z
grep -qx '<done>' "$out" || exit 4
grep -vx -e '' -e '<done>' "$out"
rm -f "$out"
)";
  const struct {
    const char* name;
    const char* line;
    std::vector<std::string> offered;
  } rows[] = {
      {"everything",
       "pictitle ",
       {"My\\ Photos", "a.JPG", "album", "b.jpeg", "c.Png", "d.gif", "e.JpEg"}},
      {"a prefix", "pictitle a", {"a.JPG", "album"}},
      {"inside a directory", "pictitle album/", {"deep", "f.PNG"}},
      {"only names that are not images", "pictitle n", {}},
      {"the second argument", "pictitle a.JPG ", {}},
      {"options", "pictitle -", {"--help", "--version", "-h"}},
      {"no option as the second argument", "pictitle a.JPG -", {}},
      {"nothing after an option", "pictitle --help ", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result =
        runProcess({zsh, "-f", "-c", script, "zsh",
                    (kSourceDir / "completions").string(), row.line},
                   environment(), work());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> offered = sorted(splitLines(result.out));
    offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
    EXPECT_EQ(offered, row.offered);
  }
}

TEST_F(ShellTest, FishCompletionOffersDirectoriesAndImagesInAnyCase) {
  const std::string fish = PICTITLE_FISH;
  if (fish.empty()) GTEST_SKIP() << "fish was not found";
  for (const char* name : {"a.JPG", "b.jpeg", "c.Png", "d.gif", "notes.txt",
                           "photo.jpg.txt", "My Photos/h.jpg"}) {
    dir_.write(fs::path("work") / name, "x");
  }
  const struct {
    const char* name;
    const char* line;
    std::vector<std::string> offered;
  } rows[] = {
      {"everything",
       "pictitle ",
       {"My Photos/", "a.JPG", "b.jpeg", "c.Png", "d.gif"}},
      {"inside a directory", "pictitle My\\ Photos/", {"My Photos/h.jpg"}},
      {"only names that are not images", "pictitle n", {}},
      {"the second argument", "pictitle a.JPG ", {}},
      {"options",
       "pictitle -",
       {"--help\tShow the usage and where to read more",
        "--version\tShow the version and the libcurl version",
        "-h\tShow the usage and where to read more"}},
      {"no option as the second argument", "pictitle a.JPG -", {}},
  };
  const std::string source =
      "source '" + (kSourceDir / "completions/pictitle.fish").string() + "'; ";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = runProcess(
        {fish, "--no-config", "-c", source + "complete -C$argv[1]", row.line},
        environment(), work());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(sorted(splitLines(result.out)), row.offered);
  }
}

// scripts/setup.sh's configuration step.
class SetupTest : public ShellTest {
 protected:
  fs::path config() const { return home() / ".config/pictitle.yaml"; }

  ProcessResult setup(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {PICTITLE_BASH, setupScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, environment(), work());
  }

  static std::string setupScript() {
    return (kSourceDir / "scripts/setup.sh").string();
  }

  static unsigned mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
};

// Without a terminal: it copies the example, private from the start, and
// never touches an existing file.
TEST_F(SetupTest, WritesTheConfigurationOnlyWhenThereIsNone) {
  {
    SCOPED_TRACE("the local example: no key needed");
    const ProcessResult result = setup({"config", "local"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(config()),
              readFile(kSourceDir / "examples/pictitle-local.yaml"));
    EXPECT_EQ(mode(config()), 0600u);
    EXPECT_NE(result.out.find("wrote " + config().string()), std::string::npos)
        << result.out;
  }
  {
    SCOPED_TRACE(
        "an existing file stays as it was and is named with its "
        "endpoint, its password hidden");
    dir_.write("home/.config/pictitle.yaml",
               "apikey: mine-1234567\nendpoint: "
               "\"https://me:hunter2@models.example/v1\"  # at work\n");
    fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read);
    const ProcessResult result = setup({"config", "local"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(readFile(config()),
              "apikey: mine-1234567\nendpoint: "
              "\"https://me:hunter2@models.example/v1\"  # at work\n");
    EXPECT_EQ(mode(config()), 0640u);
    EXPECT_EQ(result.out,
              "setup: kept the existing " + config().string() +
                  " unchanged; examples/pictitle-local.yaml was not copied\n"
                  "setup: that file points pictitle at "
                  "https://me:***@models.example/v1\n"
                  "setup: to start from examples/pictitle-local.yaml "
                  "instead, move that file away and run: scripts/setup.sh "
                  "config local\n");
    EXPECT_EQ(result.err, "");
  }
  {
    SCOPED_TRACE("a dangling symbolic link is not written through");
    fs::remove(config());
    fs::create_symlink(dir_.path() / "elsewhere.yaml", config());
    const ProcessResult result = setup({"config"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("that file cannot be read"), std::string::npos)
        << result.out;
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.yaml"));
  }
  {
    SCOPED_TRACE("an unknown variant");
    fs::remove(config());
    EXPECT_EQ(setup({"config", "remote"}).exitStatus, 2);
    EXPECT_FALSE(fs::exists(config()));
  }
}

// The hosted example without a key typed in: the file is written, but the
// step fails and says what to do, whether it wrote the file or kept it.
TEST_F(SetupTest, ThePlaceholderKeyFailsTheStepWithWhatToDo) {
  const std::string told =
      "setup: " + config().string() +
      " still holds the example's placeholder key sk-REPLACE-WITH-YOUR-KEY:\n"
      "setup: api.openai.com refuses every image sent with it "
      "(API error (status 401)).\n"
      "setup: edit line 4 of " +
      config().string() +
      ", the apikey line, to hold your API key in its place;\n"
      "setup: then run: pictitle photo.jpg\n";
  {
    SCOPED_TRACE("written now");
    const ProcessResult result = setup({"config"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(readFile(config()),
              readFile(kSourceDir / "examples/pictitle.yaml"));
    EXPECT_EQ(mode(config()), 0600u);
    EXPECT_EQ(result.err, told);
  }
  {
    SCOPED_TRACE("kept from before, also by the local variant");
    const ProcessResult result = setup({"config", "local"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.out.find("that file points pictitle at "
                              "https://api.openai.com/v1/chat/completions"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, told +
                              "setup: or, for the model server on this "
                              "machine, move that file away and run: "
                              "scripts/setup.sh config local\n");
  }
}

// The Quick start's line with the placeholder still in place sends nothing;
// doing what the message says then names the photo.
TEST_F(SetupTest, FollowingTheMessageLetsTheQuickStartLineNameThePhoto) {
  HttpServer server([](const RecordedRequest&) { return chatReply("Beach"); });
  std::string example = readFile(kSourceDir / "examples/pictitle.yaml");
  const std::string endpoint = "https://api.openai.com/v1/chat/completions";
  example.replace(example.find(endpoint), endpoint.size(),
                  server.url("/v1/chat/completions"));
  dir_.write("home/.config/pictitle.yaml", example);
  writeImage("photo.jpg");
  const std::string line =
      "'" + setupScript() + "' config && pictitle photo.jpg";

  const ProcessResult refused = runBash(line);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(server.connectionCount(), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"photo.jpg"});

  // "edit line N of FILE, ..." and "then run: COMMAND", done as said.
  const std::string edit = "edit line ";
  const std::size_t at = refused.err.find(edit);
  ASSERT_NE(at, std::string::npos) << refused.err;
  const int lineNumber = std::stoi(refused.err.substr(at + edit.size()));
  EXPECT_EQ(refused.err.substr(at).find(" of " + config().string() + ", "),
            edit.size() + std::to_string(lineNumber).size());
  std::vector<std::string> lines = splitLines(readFile(config()));
  ASSERT_LE(lineNumber, static_cast<int>(lines.size()));
  std::string& keyLine = lines[lineNumber - 1];
  const std::string placeholder = "sk-REPLACE-WITH-YOUR-KEY";
  ASSERT_NE(keyLine.find(placeholder), std::string::npos) << keyLine;
  keyLine.replace(keyLine.find(placeholder), placeholder.size(),
                  "sk-real-key-123");
  std::string edited;
  for (const std::string& text : lines) edited += text + "\n";
  dir_.write("home/.config/pictitle.yaml", edited);
  const std::string run = "then run: ";
  ASSERT_NE(refused.err.find(run), std::string::npos) << refused.err;
  const std::string command =
      splitLines(refused.err.substr(refused.err.find(run) + run.size()))[0];
  EXPECT_EQ(command, "pictitle photo.jpg");

  const ProcessResult named =
      runBash("'" + setupScript() + "' config && " + command);
  EXPECT_EQ(named.exitStatus, 0) << named.err;
  EXPECT_EQ(named.out.substr(named.out.rfind("Successfully")),
            "Successfully renamed 'photo.jpg' to 'Beach.jpg'\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"),
            "Bearer sk-real-key-123");
  EXPECT_EQ(names(), std::vector<std::string>{"Beach.jpg"});
}

// On a terminal it asks for the key, naming the service, and writes it in.
// util-linux's script(1) gives the step a pseudo-terminal.
TEST_F(SetupTest, OnATerminalTheKeyPromptNamesTheService) {
  const ProcessResult version =
      runProcess({"/usr/bin/script", "--version"}, environment(), work());
  if (version.out.find("util-linux") == std::string::npos) {
    GTEST_SKIP() << "util-linux's script is not installed";
  }
  const struct {
    const char* name;
    std::string typed;
    int exitStatus;
    std::string apikeyLine;
  } rows[] = {
      {"a key typed", "sk-typed'key-123\n", 0, "apikey: 'sk-typed''key-123'"},
      {"Enter alone", "\n", 1, "apikey: \"sk-REPLACE-WITH-YOUR-KEY\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(config());
    const std::string shellLine =
        "printf %s \"$1\" | /usr/bin/script -qec \"'" +
        std::string(PICTITLE_BASH) + "' '" + setupScript() +
        "' config\" /dev/null";
    const ProcessResult result =
        runProcess({PICTITLE_BASH, "-c", shellLine, "bash", row.typed},
                   environment(), work());
    EXPECT_EQ(result.exitStatus, row.exitStatus) << result.out;
    EXPECT_NE(result.out.find("API key for api.openai.com (examples/"
                              "pictitle.yaml sends your images there; input "
                              "hidden; Enter to fill it in later): "),
              std::string::npos)
        << result.out;
    const std::vector<std::string> lines = splitLines(readFile(config()));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], row.apikeyLine);
    EXPECT_EQ(mode(config()), 0600u);
  }
}

// "install" asks everything it will ask before the long work starts: the
// API key first, then sudo's password once, where something needs root and
// sudo would ask, before any package is installed or anything built; the
// package manager's output goes to a log. Stand-ins for id, sudo,
// dpkg-query, apt-get and cmake record what runs, and in which order. At
// the end it names the manual's file, says what bash lacks without the
// bash-completion package (here pkg-config does not find it), and how to
// put the prefix on PATH where it is not.
TEST_F(SetupTest, InstallAsksEverythingBeforeTheLongWork) {
  const ProcessResult version =
      runProcess({"/usr/bin/script", "--version"}, environment(), work());
  if (version.out.find("util-linux") == std::string::npos) {
    GTEST_SKIP() << "util-linux's script is not installed";
  }
  const fs::path stubs = dir_.path() / "stubs";
  const fs::path events = dir_.path() / "events";
  const auto stub = [&](const std::string& name, const std::string& body) {
    dir_.write(fs::path("stubs") / name, "#!/bin/sh\n" + body);
    fs::permissions(stubs / name, fs::perms::owner_all);
  };
  stub("id",
       "[ \"$1\" = -u ] && exec echo \"$STUB_UID\"\nexec /usr/bin/id \"$@\"\n");
  stub("sudo",
       "[ \"$1\" = -n ] && { [ -n \"$STUB_NOPASSWD\" ]; exit; }\n"
       "if [ \"$1\" = -v ]; then\n"
       "  printf '[sudo] password for me: ' >/dev/tty\n"
       "  read -r password </dev/tty\n"
       "  echo \"sudo -v: $password\" >>\"$EVENTS\"\n"
       "  exit 0\n"
       "fi\n"
       "echo \"sudo $1\" >>\"$EVENTS\"\n"
       "exec \"$@\"\n");
  stub("dpkg-query",
       "[ -n \"$STUB_INSTALLED\" ] && printf 'install ok installed'\n");
  const std::string record =
      "[ -e \"$HOME/.config/pictitle.yaml\" ] && c=written || c=missing\n"
      "echo \"$(basename \"$0\") $1 (configuration $c)\" >>\"$EVENTS\"\n";
  stub("apt-get", record + "echo 'Unpacking cmake (3.25.1-1) ...'\n");
  stub("cmake", record);
  stub("pkg-config", "exit 1\n");  // no bash-completion package
  fs::create_directories(dir_.path() / "prefix");

  const std::string prompt =
      "API key for api.openai.com (examples/pictitle.yaml sends your images "
      "there; input hidden; Enter to fill it in later): ";
  const std::string asked = "setup: sudo asks for your password now, to ";
  const struct {
    const char* name;
    std::string uid;
    bool installed;
    bool nopasswd;  // sudo asks nothing
    bool onPath;    // the prefix's bin is on PATH
    std::vector<std::string> events;
  } rows[] = {
      {"a user with sudo, packages missing",
       "1000",
       false,
       false,
       false,
       {"sudo -v: hunter2", "sudo apt-get",
        "apt-get update (configuration written)", "sudo env",
        "apt-get install (configuration written)",
        "cmake -S (configuration written)",
        "cmake --build (configuration written)",
        "cmake --install (configuration written)"}},
      {"a user whose sudo asks nothing, packages missing",
       "1000",
       false,
       true,
       true,
       {"sudo apt-get", "apt-get update (configuration written)", "sudo env",
        "apt-get install (configuration written)",
        "cmake -S (configuration written)",
        "cmake --build (configuration written)",
        "cmake --install (configuration written)"}},
      {"root, packages missing",
       "0",
       false,
       false,
       false,
       {"apt-get update (configuration written)",
        "apt-get install (configuration written)",
        "cmake -S (configuration written)",
        "cmake --build (configuration written)",
        "cmake --install (configuration written)"}},
      {"a user, nothing missing, a prefix of their own",
       "1000",
       true,
       false,
       true,
       {"cmake -S (configuration written)",
        "cmake --build (configuration written)",
        "cmake --install (configuration written)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(config());
    fs::remove(events);
    auto env = environment();
    env["PATH"] = stubs.string() + ":" + env["PATH"];
    env["EVENTS"] = events.string();
    env["PREFIX"] = (dir_.path() / "prefix").string();
    env["STUB_UID"] = row.uid;
    env["STUB_INSTALLED"] = row.installed ? "yes" : "";
    env["STUB_NOPASSWD"] = row.nopasswd ? "yes" : "";
    env["TMPDIR"] = (dir_.path() / "tmp").string();
    fs::remove_all(env["TMPDIR"]);
    fs::create_directories(env["TMPDIR"]);
    if (row.onPath) env["PATH"] += ":" + env["PREFIX"] + "/bin";
    const std::string shellLine =
        "printf %s \"$1\" | /usr/bin/script -qec \"'" +
        std::string(PICTITLE_BASH) + "' '" + setupScript() +
        "' install\" /dev/null";
    const ProcessResult result = runProcess(
        {PICTITLE_BASH, "-c", shellLine, "bash", "sk-typed-key-123\nhunter2\n"},
        env, work());
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(splitLines(readFile(events)), row.events) << result.out;
    const std::size_t keyAt = result.out.find(prompt);
    EXPECT_NE(keyAt, std::string::npos) << result.out;
    const std::size_t askedAt = result.out.find(asked);
    const std::size_t passwordAt = result.out.find("[sudo] password for me: ");
    if (row.events.front().starts_with("sudo -v")) {
      EXPECT_LT(keyAt, askedAt) << result.out;
      EXPECT_LT(askedAt, passwordAt) << result.out;
      EXPECT_NE(result.out.find(asked + "install the packages cmake make g++"),
                std::string::npos)
          << result.out;
    } else {
      EXPECT_EQ(askedAt, std::string::npos) << result.out;
      EXPECT_EQ(passwordAt, std::string::npos) << result.out;
    }
    const std::string data = env["PREFIX"] + "/share";
    EXPECT_NE(result.out.find("setup: the manual: man pictitle (or, without "
                              "man, the file " +
                              data + "/man/man1/pictitle.1)"),
              std::string::npos)
        << result.out;
    const std::string completions = data + "/bash-completion/completions/";
    EXPECT_NE(result.out.find("setup:   bash finds them only through the "
                              "bash-completion package, which is not "
                              "installed:\r\nsetup:   install that package "
                              "and open a new shell, or add to ~/.bashrc:\r\n"
                              "setup:     source '" +
                              completions + "pictitle'; source '" +
                              completions + "pictitle-undo'\r\n"),
              std::string::npos)
        << result.out;
    const std::string pathHint = "setup: " + env["PREFIX"] +
                                 "/bin is not on your PATH, so the shell does "
                                 "not find pictitle there; put this line in "
                                 "~/.profile (read at login) and run it "
                                 "now:\r\nsetup:     export PATH=\"" +
                                 env["PREFIX"] + "/bin:$PATH\"\r\n";
    EXPECT_EQ(result.out.find(pathHint) != std::string::npos, !row.onPath)
        << result.out;
    // The package manager's lines reach its log, not the terminal.
    EXPECT_EQ(result.out.find("Unpacking"), std::string::npos) << result.out;
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(env["TMPDIR"])) {
      logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), row.installed ? 0u : 1u);
    if (!row.installed) {
      EXPECT_NE(result.out.find(
                    "(the package manager's output: " + logs[0].string() + ")"),
                std::string::npos)
          << result.out;
      EXPECT_NE(readFile(logs[0]).find("Unpacking cmake"), std::string::npos);
    }
    const std::vector<std::string> lines = splitLines(readFile(config()));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], "apikey: 'sk-typed-key-123'");
  }
}

// A package manager that fails: its output is in the log that setup names,
// with its last lines, and nothing is built.
TEST_F(SetupTest, AFailedPackageInstallNamesItsLog) {
  const fs::path stubs = dir_.path() / "stubs";
  const auto stub = [&](const std::string& name, const std::string& body) {
    dir_.write(fs::path("stubs") / name, "#!/bin/sh\n" + body);
    fs::permissions(stubs / name, fs::perms::owner_all);
  };
  stub("id", "[ \"$1\" = -u ] && exec echo 0\nexec /usr/bin/id \"$@\"\n");
  stub("dpkg-query", "exit 1\n");
  stub("apt-get",
       "[ \"$1\" = update ] && exit 0\n"
       "echo 'E: Unable to locate package libutf8proc-dev'\nexit 100\n");
  stub("cmake", "echo built >\"$TMPDIR/cmake-ran\"\n");
  auto env = environment();
  env["PATH"] = stubs.string() + ":" + env["PATH"];
  env["TMPDIR"] = (dir_.path() / "tmp").string();
  fs::create_directories(env["TMPDIR"]);

  const ProcessResult result = runProcess(
      {PICTITLE_BASH, setupScript(), "install", "local"}, env, work());

  EXPECT_EQ(result.exitStatus, 1) << result.out;
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(env["TMPDIR"])) {
    logs.push_back(entry.path());
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(readFile(logs[0]), "E: Unable to locate package libutf8proc-dev\n");
  EXPECT_EQ(result.err,
            "setup: installing the packages failed; the package manager's "
            "output is in " +
                logs[0].string() +
                ", ending:\nsetup:   E: Unable to locate package "
                "libutf8proc-dev\n");
}

// Straight under sudo, setup would write the configuration into root's
// home and make the build tree root's: it refuses every step before doing
// anything. A root shell of its own (sudo -i, su) is set up as root's. A
// stand-in sudo that stays the parent, as the real one does, and an id that
// says root.
TEST_F(SetupTest, StraightUnderSudoItRefusesAndWritesNothing) {
  const fs::path stubs = dir_.path() / "stubs";
  const fs::path events = dir_.path() / "events";
  const auto stub = [&](const std::string& name, const std::string& body) {
    dir_.write(fs::path("stubs") / name, "#!/bin/sh\n" + body);
    fs::permissions(stubs / name, fs::perms::owner_all);
  };
  stub("sudo", "\"$@\"\n");
  stub("id", "[ \"$1\" = -u ] && exec echo 0\nexec /usr/bin/id \"$@\"\n");
  stub("cmake", "echo \"cmake $1\" >>\"$EVENTS\"\n");
  stub("apt-get", "echo \"apt-get $1\" >>\"$EVENTS\"\n");
  auto env = environment();
  env["PATH"] = stubs.string() + ":" + env["PATH"];
  env["EVENTS"] = events.string();
  env["SUDO_USER"] = "me";
  // Were it not refused, nothing outside the test's own folder is touched.
  env["BUILD_DIR"] = (dir_.path() / "build").string();
  env["PREFIX"] = (dir_.path() / "prefix").string();
  for (const char* mode : {"install", "config", "test", "package"}) {
    SCOPED_TRACE(mode);
    const ProcessResult result = runProcess(
        {(stubs / "sudo").string(), PICTITLE_BASH, setupScript(), mode}, env,
        work());
    EXPECT_EQ(result.exitStatus, 2) << result.out;
    EXPECT_EQ(result.err,
              "setup: run this as me, without sudo: it asks for sudo's "
              "password itself where root is needed, and me's configuration "
              "belongs in me's home, not in " +
                  home().string() + "\n");
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(events));
  }
  SCOPED_TRACE("a root shell of its own");
  const ProcessResult result = runProcess(
      {PICTITLE_BASH, setupScript(), "config", "local"}, env, work());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(fs::exists(config()));
}

TEST_F(ShellTest, BothExampleConfigurationsDecode) {
  // The configuration is read before the argument is looked at, so the
  // usage line shows that the file decoded; nothing is sent.
  for (const char* example : {"pictitle.yaml", "pictitle-local.yaml"}) {
    SCOPED_TRACE(example);
    dir_.write("home/.config/pictitle.yaml",
               readFile(kSourceDir / "examples" / example));
    const ProcessResult result =
        runProcess({(bin() / "pictitle").string()}, environment(), work());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "Usage: pictitle <image_filename>\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace pictitle::testing
