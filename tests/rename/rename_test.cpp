#include "rename/rename.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "status_only_disk.hpp"
#include "temp_dir.hpp"

namespace pictitle {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::readFile;
using testing::TempDir;

// ---------------------------------------------------------------------------
// sanitizeFilename

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SanitizeFilename, CleansTheStemAndKeepsTheExtension) {
  const SanitizeCase cases[] = {
      {"the nine characters", "a\\b/c:d*e?f\"g<h>i|j.png",
       "a_b_c_d_e_f_g_h_i_j.png"},
      {"runs are not collapsed", "a::b//c.jpg", "a__b__c.jpg"},
      {"replaced, then leading digits and blank dropped",
       "2023 Beach: Sunset?.jpg", "Beach_ Sunset_.jpg"},
      {"leading underscores dropped", "__init__.png", "init__.png"},
      {"only an extension", ".jpg", "A_.jpg"},
      {"only digits", "123.png", "A_.png"},
      {"a path climbing out", "../etc/passwd.jpg", "etc_passwd.jpg"},
      {"wrapped in double quotes", "\"Sunset Beach\".jpg", "Sunset Beach_.jpg"},
      {"blanks, tabs and line breaks inside stay",
       "Sunset\tBeach\nat dusk \r.jpg", "Sunset\tBeach\nat dusk \r.jpg"},
      {"curly quotation mark lead kept",
       "\xE2\x80\x9C"
       "Beach\xE2\x80\x9D.jpg",
       "\xE2\x80\x9C"
       "Beach\xE2\x80\x9D.jpg"},
      {"emoji lead kept", "\xF0\x9F\x8C\x85 Sunset.jpg",
       "\xF0\x9F\x8C\x85 Sunset.jpg"},
      {"U with diaeresis kept whole",
       "\xC3\x9C"
       "bersicht.png",
       "\xC3\x9C"
       "bersicht.png"},
      {"Hebrew shalom loses every byte", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.jpg",
       "A_.jpg"},
      {"Hebrew reaching tav keeps from AA on",
       "\xD7\x9C\xD7\xAA\xD7\x95\xD7\xA8.jpg", "\xAA\xD7\x95\xD7\xA8.jpg"},
      {"capital extension kept", "Beach.PNG", "Beach.PNG"},
      {"extension not cleaned", "a?b.P*G", "a_b.P*G"},
      {"invalid UTF-8 inside passes through", "Beach\xFF\xFE\x80.jpg",
       "Beach\xFF\xFE\x80.jpg"},
      {"stray continuation bytes lead dropped",
       "\x80\x81"
       "Beach.jpg",
       "Beach.jpg"},
      {"non-letters next to letter ranges dropped",
       "@[`{\xA9\xAB\xB4\xB6\xB9\xBB\xBF\xD7\xF7x.jpg", "x.jpg"},
      {"no extension", "notes", "notes"},
      {"slash after the last dot: all stem", "dir.d/file", "dir.d_file"},
      {"trailing dot is the extension", "x.", "x."},
      {"only dots", "...", "A_."},
      {"empty", "", "A_"},
      {"NUL byte replaced, so the name is never cut short", "a\0b.jpg"s,
       "a_b.jpg"s},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sanitizeFilename(row.input), row.expected);
  }
}

TEST(SanitizeFilename, KeepsEveryLetterByteAtTheEdgeOfItsRange) {
  const unsigned char letters[] = {0x41, 0x5A, 0x61, 0x7A, 0xAA, 0xB5, 0xBA,
                                   0xC0, 0xD6, 0xD8, 0xF6, 0xF8, 0xFF};
  for (const unsigned char letter : letters) {
    SCOPED_TRACE(static_cast<int>(letter));
    const std::string name =
        std::string(1, static_cast<char>(letter)) + "@.jpg";
    EXPECT_EQ(sanitizeFilename(name), name);
  }
}

// ---------------------------------------------------------------------------
// Test doubles for the file system

// Answers every status query from a list, one per query, the last one
// repeating; it has nothing else.
class AnsweringDisk final : public testing::StatusOnlyDisk {
 public:
  explicit AnsweringDisk(std::vector<int> answers)
      : answers_(std::move(answers)) {}
  [[nodiscard]] std::size_t queries() const { return queries_; }

  int statEntry(const std::string&) const override {
    const std::size_t index = std::min(queries_, answers_.size() - 1);
    ++queries_;
    return answers_[index];
  }

 private:
  std::vector<int> answers_;
  mutable std::size_t queries_ = 0;
};

// A temporary directory and the real file system rooted in it, so that no
// test changes the process's working directory.
class DiskDirectory {
 public:
  DiskDirectory()
      : fd_(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        disk_(fd_.get()) {}
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] RealDiskInterface& disk() { return disk_; }

  // Every entry under the directory, sorted; directories included.
  [[nodiscard]] std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      names.push_back(entry.path().lexically_relative(dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir dir_;
  FileDescriptor fd_;
  RealDiskInterface disk_;
};

// Passes each call on to a real disk, except that the calls of an operation
// first take their answers from its script, one per call: kReal makes the
// real call, any other value is answered without touching the disk. Logs
// the calls that look at or change entries ("stat NAME", "link FROM TO").
class ScriptedDisk final : public DiskInterface {
 public:
  static constexpr int kReal = -1;

  explicit ScriptedDisk(DiskInterface& real) : real_(real) {}

  void script(const std::string& operation, std::vector<int> answers) {
    scripts_[operation].assign(answers.begin(), answers.end());
  }
  // Every status query answers "no such entry", as when other programs
  // create the names between the query and the move.
  void blindStatus() { blind_ = true; }
  // Runs after each real status query, with the name it asked for.
  std::function<void(const std::string&)> afterStatus;

  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }

  int statEntry(const std::string& name) const override {
    return answer("stat " + name, "stat", [&] {
      if (blind_) return ENOENT;
      const int err = real_.statEntry(name);
      if (afterStatus) afterStatus(name);
      return err;
    });
  }
  std::expected<FileIdentity, int> identify(
      const std::string& path) const override {
    return real_.identify(path);
  }
  std::expected<std::string, int> readLink(
      const std::string& name) const override {
    return real_.readLink(name);
  }
  int renameNoReplace(const std::string& from, const std::string& to) override {
    return answer("renameNoReplace " + from + " " + to, "renameNoReplace",
                  [&] { return real_.renameNoReplace(from, to); });
  }
  int link(const std::string& from, const std::string& to) override {
    return answer("link " + from + " " + to, "link",
                  [&] { return real_.link(from, to); });
  }
  int unlink(const std::string& name) override {
    return answer("unlink " + name, "unlink",
                  [&] { return real_.unlink(name); });
  }
  int rename(const std::string& from, const std::string& to) override {
    return answer("rename " + from + " " + to, "rename",
                  [&] { return real_.rename(from, to); });
  }

 private:
  int answer(std::string call, const std::string& operation,
             const std::function<int()>& real) const {
    calls_.push_back(std::move(call));
    auto& script = scripts_[operation];
    if (script.empty()) return real();
    const int scripted = script.front();
    script.pop_front();
    return scripted == kReal ? real() : scripted;
  }

  DiskInterface& real_;
  bool blind_ = false;
  mutable std::map<std::string, std::deque<int>> scripts_;
  mutable std::vector<std::string> calls_;
};

constexpr int kReal = ScriptedDisk::kReal;

// ---------------------------------------------------------------------------
// makeUniqueFilename with scripted status answers

struct SearchCase {
  const char* name;
  std::string filename;
  std::vector<int> answers;  // one per query; the last one repeats
  std::string expected;
};

TEST(MakeUniqueFilename, NumbersTakenNamesAndEndsOnUnclearAnswers) {
  const SearchCase cases[] = {
      {"free at once", "beach.jpg", {ENOENT}, "beach.jpg"},
      {"taken three times", "beach.jpg", {0, 0, 0, ENOENT}, "beach_3.jpg"},
      {"counter appended to a numbered stem",
       "beach_1.jpg",
       {0, ENOENT},
       "beach_1_1.jpg"},
      {"no extension", "notes", {0, ENOENT}, "notes_1"},
      {"only the last extension",
       "archive.tar.gz",
       {0, ENOENT},
       "archive.tar_1.gz"},
      {"permission denied at once", "beach.jpg", {EACCES}, "beach.jpg"},
      {"permission denied after the first",
       "beach.jpg",
       {0, EACCES},
       "beach_1.jpg"},
      {"every numbered name too long",
       "beach.jpg",
       {0, ENAMETOOLONG},
       "beach_1.jpg"},
      {"everything taken", "beach.jpg", {0}, "beach_1000000.jpg"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const AnsweringDisk disk(row.answers);
    EXPECT_EQ(makeUniqueFilename(row.filename, disk), row.expected);
  }
}

// ---------------------------------------------------------------------------
// renameFile on real files in a temporary directory

constexpr std::string_view kImage = "JPEG image bytes";

enum class Kind { File, Directory, DanglingLink };

struct Entry {
  Kind kind;
  std::string name;
};

void makeEntry(const TempDir& dir, const Entry& entry) {
  switch (entry.kind) {
    case Kind::File:
      dir.write(entry.name, "existing " + entry.name);
      break;
    case Kind::Directory:
      fs::create_directory(dir.path() / entry.name);
      break;
    case Kind::DanglingLink:
      fs::create_symlink("nowhere.jpg", dir.path() / entry.name);
      break;
  }
}

void expectUntouched(const TempDir& dir, const Entry& entry) {
  SCOPED_TRACE(entry.name);
  const fs::path path = dir.path() / entry.name;
  switch (entry.kind) {
    case Kind::File:
      EXPECT_EQ(readFile(path), "existing " + entry.name);
      break;
    case Kind::Directory:
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
      EXPECT_TRUE(fs::is_empty(path));
      break;
    case Kind::DanglingLink:
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path)));
      EXPECT_EQ(fs::read_symlink(path), "nowhere.jpg");
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere.jpg")));
      break;
  }
}

struct RenameCase {
  const char* name;
  std::string image;  // relative to the directory
  std::vector<Entry> existing;
  std::string suggestion;
  std::string expected;
};

// Every row runs twice: with the real status query, and with one that sees
// nothing, as when other programs create the names between the query and
// the rename. Either way no entry is replaced and the image takes the same
// name.
TEST(RenameFile, TakesTheFirstFreeNameAndReplacesNothing) {
  const RenameCase cases[] = {
      {"free name", "shots/IMG_0042.jpg", {}, "beach.jpg", "beach.jpg"},
      {"file taken",
       "shots/IMG_0042.jpg",
       {{Kind::File, "beach.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"file and first number taken",
       "shots/IMG_0042.jpg",
       {{Kind::File, "beach.jpg"}, {Kind::File, "beach_1.jpg"}},
       "beach.jpg",
       "beach_2.jpg"},
      {"gap in the numbers used",
       "shots/IMG_0042.jpg",
       {{Kind::File, "beach.jpg"}, {Kind::File, "beach_2.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"numbered suggestion taken",
       "shots/IMG_0042.jpg",
       {{Kind::File, "beach_1.jpg"}},
       "beach_1.jpg",
       "beach_1_1.jpg"},
      {"directory taken",
       "shots/IMG_0042.jpg",
       {{Kind::Directory, "beach.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"dangling symbolic link taken",
       "shots/IMG_0042.jpg",
       {{Kind::DanglingLink, "beach.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"the image's own name", "beach.jpg", {}, "beach.jpg", "beach_1.jpg"},
      {"suggestion sanitised",
       "shots/IMG_0042.jpg",
       {{Kind::File, "Beach_ Sunset_.jpg"}},
       "2023 Beach: Sunset?.jpg",
       "Beach_ Sunset__1.jpg"},
      {"directory part of the suggestion dropped",
       "shots/IMG_0042.jpg",
       {},
       "../beach.jpg",
       "beach.jpg"},
  };
  for (const bool blind : {false, true}) {
    for (const auto& row : cases) {
      SCOPED_TRACE(std::string(blind ? "query that sees nothing: " : "") +
                   row.name);
      DiskDirectory directory;
      const TempDir& dir = directory.dir();
      ScriptedDisk disk(directory.disk());
      if (blind) disk.blindStatus();
      dir.write(row.image, kImage);
      for (const auto& entry : row.existing) makeEntry(dir, entry);

      const auto result = renameFile(row.image, row.suggestion, disk);

      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.expected);
      EXPECT_EQ(readFile(dir.path() / row.expected), kImage);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / row.image)));
      for (const auto& entry : row.existing) expectUntouched(dir, entry);
    }
  }
}

TEST(RenameFile, NameTakenAfterTheQueryGoesToTheNextNumber) {
  DiskDirectory directory;
  const TempDir& dir = directory.dir();
  ScriptedDisk disk(directory.disk());
  dir.write("shots/x.jpg", kImage);
  bool created = false;
  // Another program creates the name right after the query found it free.
  disk.afterStatus = [&](const std::string& name) {
    if (name == "beach.jpg" && !created) {
      created = true;
      dir.write("beach.jpg", "other program");
    }
  };

  const auto result = renameFile("shots/x.jpg", "beach.jpg", disk);

  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(created);
  EXPECT_EQ(*result, "beach_1.jpg");
  EXPECT_EQ(readFile(dir.path() / "beach.jpg"), "other program");
  EXPECT_EQ(readFile(dir.path() / "beach_1.jpg"), kImage);
}

TEST(RenameFile, SearchEndsWhenEveryNumberedNameIsTooLong) {
  DiskDirectory directory;
  const TempDir& dir = directory.dir();
  const long nameMax = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  if (nameMax <= 4 || nameMax > 4096) GTEST_SKIP() << "no usable NAME_MAX";
  // The longest name that fits is taken; every numbered one is too long.
  const std::string stem(static_cast<std::size_t>(nameMax) - 4, 'a');
  dir.write("shots/x.jpg", kImage);
  dir.write(stem + ".jpg", "existing");

  const auto result =
      renameFile("shots/x.jpg", stem + ".jpg", directory.disk());

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().message(),
      "rename shots/x.jpg " + stem + "_1.jpg: " + systemReason(ENAMETOOLONG));
  EXPECT_EQ(readFile(dir.path() / "shots/x.jpg"), kImage);
  EXPECT_EQ(readFile(dir.path() / (stem + ".jpg")), "existing");
}

TEST(RenameFile, AMissingImageIsReportedWithBothNames) {
  DiskDirectory directory;
  const auto result = renameFile("shots/x.jpg", "beach.jpg", directory.disk());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "rename shots/x.jpg beach.jpg: no such file or directory");
  EXPECT_TRUE(directory.listing().empty());
}

// Each way the file system can answer along the chain: the refusing rename,
// else a hard link and the old name's removal, else a last look and the
// plain rename. The image is shots/x.jpg, the suggestion beach.jpg.
struct ChainCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<int>>> script;
  bool ok;
  std::string result;  // the final name, or the error's message
  std::vector<std::string> calls;
  std::vector<std::string> after;  // every entry afterwards
};

TEST(RenameFile, FallsBackAlongTheChainAsTheFileSystemAnswers) {
  const std::string failed = "rename shots/x.jpg beach.jpg: ";
  const std::vector<std::string> moved = {"beach.jpg", "shots"};
  const std::vector<std::string> movedToFirst = {"beach_1.jpg", "shots"};
  const std::vector<std::string> kept = {"shots", "shots/x.jpg"};
  const std::string stat = "stat beach.jpg";
  const std::string renameNoReplace = "renameNoReplace shots/x.jpg beach.jpg";
  const std::string link = "link shots/x.jpg beach.jpg";
  const std::string unlinkOld = "unlink shots/x.jpg";
  const std::string plainRename = "rename shots/x.jpg beach.jpg";
  const std::string stat1 = "stat beach_1.jpg";
  const std::string renameNoReplace1 =
      "renameNoReplace shots/x.jpg beach_1.jpg";
  const std::string link1 = "link shots/x.jpg beach_1.jpg";

  const ChainCase cases[] = {
      {"refusing rename",
       {},
       true,
       "beach.jpg",
       {stat, renameNoReplace},
       moved},
      {"refusing rename finds the name taken since the query",
       {{"renameNoReplace", {EEXIST}}},
       true,
       "beach_1.jpg",
       {stat, renameNoReplace, stat1, renameNoReplace1},
       movedToFirst},
      {"no refusing rename in the kernel (ENOSYS): link",
       {{"renameNoReplace", {ENOSYS}}},
       true,
       "beach.jpg",
       {stat, renameNoReplace, link, unlinkOld},
       moved},
      {"no refusing rename in the file system (EINVAL): link",
       {{"renameNoReplace", {EINVAL}}},
       true,
       "beach.jpg",
       {stat, renameNoReplace, link, unlinkOld},
       moved},
      {"no refusing rename (ENOTSUP): link",
       {{"renameNoReplace", {ENOTSUP}}},
       true,
       "beach.jpg",
       {stat, renameNoReplace, link, unlinkOld},
       moved},
      {"another file system (EXDEV): refused",
       {{"renameNoReplace", {EXDEV}}},
       false,
       failed + systemReason(EXDEV),
       {stat, renameNoReplace},
       kept},
      {"directory not writable (EACCES): refused",
       {{"renameNoReplace", {EACCES}}},
       false,
       failed + systemReason(EACCES),
       {stat, renameNoReplace},
       kept},
      {"EPERM from the rename is a refusal, not a missing feature",
       {{"renameNoReplace", {EPERM}}},
       false,
       failed + systemReason(EPERM),
       {stat, renameNoReplace},
       kept},
      {"link finds the name taken since the query",
       {{"renameNoReplace", {EINVAL, EINVAL}}, {"link", {EEXIST}}},
       true,
       "beach_1.jpg",
       {stat, renameNoReplace, link, stat1, renameNoReplace1, link1, unlinkOld},
       movedToFirst},
      {"link across file systems (EXDEV): refused",
       {{"renameNoReplace", {EINVAL}}, {"link", {EXDEV}}},
       false,
       failed + systemReason(EXDEV),
       {stat, renameNoReplace, link},
       kept},
      {"no hard links (EPERM, as on FAT): look, then plain rename",
       {{"renameNoReplace", {EINVAL}}, {"link", {EPERM}}},
       true,
       "beach.jpg",
       {stat, renameNoReplace, link, stat, plainRename},
       moved},
      {"no hard links (ENOTSUP, as on exFAT): look, then plain rename",
       {{"renameNoReplace", {ENOTSUP}}, {"link", {ENOTSUP}}},
       true,
       "beach.jpg",
       {stat, renameNoReplace, link, stat, plainRename},
       moved},
      {"no hard links (ENOSYS, as on some FUSE): look, then plain rename",
       {{"renameNoReplace", {ENOSYS}}, {"link", {ENOSYS}}},
       true,
       "beach.jpg",
       {stat, renameNoReplace, link, stat, plainRename},
       moved},
      {"the last look finds the name taken: next number",
       {{"renameNoReplace", {EINVAL, EINVAL}},
        {"link", {EPERM, EPERM}},
        {"stat", {kReal, 0}}},
       true,
       "beach_1.jpg",
       {stat, renameNoReplace, link, stat, stat1, renameNoReplace1, link1,
        stat1, "rename shots/x.jpg beach_1.jpg"},
       movedToFirst},
      {"the last look gives no clear answer: nothing renamed",
       {{"renameNoReplace", {EINVAL}},
        {"link", {EPERM}},
        {"stat", {kReal, EACCES}}},
       false,
       failed + systemReason(EACCES),
       {stat, renameNoReplace, link, stat},
       kept},
      {"the plain rename fails",
       {{"renameNoReplace", {EINVAL}}, {"link", {EPERM}}, {"rename", {EIO}}},
       false,
       failed + systemReason(EIO),
       {stat, renameNoReplace, link, stat, plainRename},
       kept},
      {"old name not removed after the link: link undone",
       {{"renameNoReplace", {EINVAL}}, {"unlink", {EIO}}},
       false,
       failed + systemReason(EIO),
       {stat, renameNoReplace, link, unlinkOld, "unlink beach.jpg"},
       kept},
      {"old name not removed and the undo fails: both names said",
       {{"renameNoReplace", {EINVAL}}, {"unlink", {EIO, EIO}}},
       false,
       failed + systemReason(EIO) +
           "; the image now stands under both names, shots/x.jpg and "
           "beach.jpg",
       {stat, renameNoReplace, link, unlinkOld, "unlink beach.jpg"},
       {"beach.jpg", "shots", "shots/x.jpg"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    DiskDirectory directory;
    const TempDir& dir = directory.dir();
    ScriptedDisk disk(directory.disk());
    for (const auto& [operation, answers] : row.script) {
      disk.script(operation, answers);
    }
    dir.write("shots/x.jpg", kImage);

    const auto result = renameFile("shots/x.jpg", "beach.jpg", disk);

    if (row.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.result);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message(), row.result);
    }
    EXPECT_EQ(disk.calls(), row.calls);
    EXPECT_EQ(directory.listing(), row.after);
    for (const auto& name : row.after) {
      if (name != "shots") {
        EXPECT_EQ(readFile(dir.path() / name), kImage);
      }
    }
  }
}

// The link fallback and the plain rename move a symbolic link itself and
// never follow it.
TEST(RenameFile, EveryFallbackMovesASymbolicLinkItself) {
  const std::vector<std::pair<std::string, std::vector<int>>> scripts[] = {
      {},
      {{"renameNoReplace", {EINVAL}}},
      {{"renameNoReplace", {EINVAL}}, {"link", {EPERM}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.size());
    DiskDirectory directory;
    const TempDir& dir = directory.dir();
    ScriptedDisk disk(directory.disk());
    for (const auto& [operation, answers] : script) {
      disk.script(operation, answers);
    }
    const fs::path target = dir.write("real/x.jpg", kImage);
    fs::create_directory(dir.path() / "shots");
    fs::create_symlink(target, dir.path() / "shots/x.jpg");

    const auto result = renameFile("shots/x.jpg", "beach.jpg", disk);

    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, "beach.jpg");
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "beach.jpg")));
    EXPECT_EQ(fs::read_symlink(dir.path() / "beach.jpg"), target);
    EXPECT_EQ(readFile(target), kImage);
    EXPECT_TRUE(fs::is_empty(dir.path() / "shots"));
  }
}

// ---------------------------------------------------------------------------
// checkLinkKeepsItsTarget

struct LinkCase {
  const char* name;
  std::string image;   // relative to the directory
  std::string target;  // empty: a regular file, not a link
  bool refused;
};

TEST(CheckLinkKeepsItsTarget, RefusesOnlyARelativeLinkLeavingItsDirectory) {
  const LinkCase cases[] = {
      {"relative target, from a subdirectory", "sub/link.jpg", "real.jpg",
       true},
      {"target climbing up, from a subdirectory", "sub/link.jpg", "../real.jpg",
       true},
      {"dangling relative target", "sub/link.jpg", "gone.jpg", true},
      {"absolute target", "sub/link.jpg", "/ABSOLUTE", false},
      {"already in the working directory", "link.jpg", "sub/real.jpg", false},
      {"working directory spelled with a dot", "./link.jpg", "sub/real.jpg",
       false},
      {"a path back to the working directory", "sub/../link.jpg",
       "sub/real.jpg", false},
      {"a regular file", "sub/file.jpg", "", false},
      {"no such entry: the rename reports it", "sub/missing.jpg", "-", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    DiskDirectory directory;
    const TempDir& dir = directory.dir();
    dir.write("sub/real.jpg", kImage);
    const fs::path image = dir.path() / row.image;
    if (row.target.empty()) {
      dir.write(row.image, kImage);
    } else if (row.target != "-") {
      const fs::path target = row.target == "/ABSOLUTE"
                                  ? dir.path() / "sub/real.jpg"
                                  : fs::path(row.target);
      fs::create_symlink(target, image);
    }

    const auto checked = checkLinkKeepsItsTarget(row.image, directory.disk());
    EXPECT_EQ(!checked.has_value(), row.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "rename " + row.image +
                    ": symbolic link with a relative target would no longer "
                    "point at the image from the working directory");
    }
  }
}

TEST(RenameFile, LeavesARefusedLinkAlone) {
  DiskDirectory directory;
  const TempDir& dir = directory.dir();
  dir.write("sub/real.jpg", kImage);
  fs::create_symlink("real.jpg", dir.path() / "sub/link.jpg");
  ScriptedDisk disk(directory.disk());

  const auto result = renameFile("sub/link.jpg", "beach.jpg", disk);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("rename sub/link.jpg: "))
      << result.error().message();
  EXPECT_TRUE(disk.calls().empty());
  EXPECT_EQ(fs::read_symlink(dir.path() / "sub/link.jpg"), "real.jpg");
  EXPECT_EQ(directory.listing(),
            (std::vector<std::string>{"sub", "sub/link.jpg", "sub/real.jpg"}));
}

}  // namespace
}  // namespace pictitle
