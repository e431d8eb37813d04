#include "rename/rename.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "scripted_disk.hpp"
#include "temp_dir.hpp"

namespace pictitle {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::readFile;
using testing::ScriptedDisk;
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
// The real file system in a temporary directory

// A temporary directory and the real file system rooted in it, so that no
// test changes the process's working directory.
class DiskDirectory {
 public:
  DiskDirectory()
      : fd_(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        disk_(fd_.get()) {}
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] RealDiskInterface& disk() { return disk_; }
  [[nodiscard]] const RealDiskInterface& disk() const { return disk_; }

  // The state of `path` as the suggestion step reads it, asked of the real
  // disk so that no scripted disk logs it.
  [[nodiscard]] FileState stateOf(const std::string& path) const {
    const auto state = disk_.identify(path);
    EXPECT_TRUE(state.has_value()) << path;
    return state.value_or(FileState{});
  }

  // Every entry under the directory, sorted; directories included.
  [[nodiscard]] std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      names.push_back(entry.path().lexically_relative(dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every entry under the directory with the content of each file; a
  // directory shows as kDirectory.
  [[nodiscard]] std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> result;
    for (const std::string& name : listing()) {
      const fs::path path = dir_.path() / name;
      result[name] = fs::is_directory(fs::symlink_status(path))
                         ? std::string(kDirectory)
                         : readFile(path);
    }
    return result;
  }

  static constexpr std::string_view kDirectory = "<directory>";

 private:
  TempDir dir_;
  FileDescriptor fd_;
  RealDiskInterface disk_;
};

constexpr int kReal = ScriptedDisk::kReal;

// ---------------------------------------------------------------------------
// makeUniqueFilename on names in memory

struct SearchCase {
  const char* name;
  std::string filename;
  std::vector<std::string> taken;
  std::vector<int> status;  // scripted status answers, then the names above
  int maxCounter;
  std::string expected;
};

TEST(MakeUniqueFilename, NumbersTakenNamesAndEndsOnUnclearAnswers) {
  constexpr int kMax = kMaxFilenameCounter;
  const SearchCase cases[] = {
      {"free at once", "beach.jpg", {}, {}, kMax, "beach.jpg"},
      {"taken three times",
       "beach.jpg",
       {"beach.jpg", "beach_1.jpg", "beach_2.jpg"},
       {},
       kMax,
       "beach_3.jpg"},
      {"counter appended to a numbered stem",
       "beach_1.jpg",
       {"beach_1.jpg"},
       {},
       kMax,
       "beach_1_1.jpg"},
      {"no extension", "notes", {"notes"}, {}, kMax, "notes_1"},
      {"only the last extension",
       "archive.tar.gz",
       {"archive.tar.gz"},
       {},
       kMax,
       "archive.tar_1.gz"},
      {"permission denied at once",
       "beach.jpg",
       {},
       {EACCES},
       kMax,
       "beach.jpg"},
      {"permission denied after the first",
       "beach.jpg",
       {"beach.jpg"},
       {kReal, EACCES},
       kMax,
       "beach_1.jpg"},
      {"every numbered name too long",
       "beach.jpg",
       {"beach.jpg"},
       {kReal, ENAMETOOLONG},
       kMax,
       "beach_1.jpg"},
      {"everything up to the limit taken",
       "beach.jpg",
       {"beach.jpg", "beach_1.jpg", "beach_2.jpg", "beach_3.jpg"},
       {},
       3,
       "beach_3.jpg"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedDisk disk;
    for (const std::string& name : row.taken) disk.addEntry(name);
    disk.script("stat", row.status);
    EXPECT_EQ(makeUniqueFilename(row.filename, disk, {row.maxCounter}),
              row.expected);
  }
}

// ---------------------------------------------------------------------------
// renameFile on real files in a temporary directory

constexpr std::string_view kImage = "JPEG image bytes";

enum class Kind { kFile, kDirectory, kDanglingLink };

struct Entry {
  Kind kind;
  std::string name;
};

void makeEntry(const TempDir& dir, const Entry& entry) {
  switch (entry.kind) {
    case Kind::kFile:
      dir.write(entry.name, "existing " + entry.name);
      break;
    case Kind::kDirectory:
      fs::create_directory(dir.path() / entry.name);
      break;
    case Kind::kDanglingLink:
      fs::create_symlink("nowhere.jpg", dir.path() / entry.name);
      break;
  }
}

void expectUntouched(const TempDir& dir, const Entry& entry) {
  SCOPED_TRACE(entry.name);
  const fs::path path = dir.path() / entry.name;
  switch (entry.kind) {
    case Kind::kFile:
      EXPECT_EQ(readFile(path), "existing " + entry.name);
      break;
    case Kind::kDirectory:
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
      EXPECT_TRUE(fs::is_empty(path));
      break;
    case Kind::kDanglingLink:
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path)));
      EXPECT_EQ(fs::read_symlink(path), "nowhere.jpg");
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere.jpg")));
      break;
  }
}

// The ways a disk may be seen by the rename: as it is; with a status query
// that sees nothing, as when other programs create the names between the
// query and the move; without the refusing rename and hard links, as FAT and
// exFAT through FUSE, so that the name is reserved; the same where the plain
// rename refuses an existing name, as Debian 13's fusefat; and each of these
// with the query that sees nothing.
struct DiskMode {
  const char* name;
  bool blind;
  bool reserves;
  bool refuses = false;
};

constexpr DiskMode kDiskModes[] = {
    {"as it is", false, false},
    {"query that sees nothing", true, false},
    {"reserving the name", false, true},
    {"query that sees nothing, reserving the name", true, true},
    {"rename refusing an existing name", false, true, true},
    {"query that sees nothing, rename refusing an existing name", true, true,
     true},
};

void apply(const DiskMode& mode, ScriptedDisk& disk) {
  if (mode.blind) disk.blindStatus();
  if (mode.refuses) disk.refuseReplacingRename();
  if (mode.reserves) {
    // Each is asked once: a move found missing is not asked for again.
    disk.script("renameNoReplace", {EINVAL});
    disk.script("link", {EPERM});
  }
}

struct RenameCase {
  const char* name;
  std::string image;  // relative to the directory
  std::vector<Entry> existing;
  std::string suggestion;
  std::string expected;
};

// Every row runs in every disk mode: no entry is replaced and the image
// takes the same name.
TEST(RenameFile, TakesTheFirstFreeNameAndReplacesNothing) {
  const RenameCase cases[] = {
      {"free name", "shots/IMG_0042.jpg", {}, "beach.jpg", "beach.jpg"},
      {"file taken",
       "shots/IMG_0042.jpg",
       {{Kind::kFile, "beach.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"file and first number taken",
       "shots/IMG_0042.jpg",
       {{Kind::kFile, "beach.jpg"}, {Kind::kFile, "beach_1.jpg"}},
       "beach.jpg",
       "beach_2.jpg"},
      {"gap in the numbers used",
       "shots/IMG_0042.jpg",
       {{Kind::kFile, "beach.jpg"}, {Kind::kFile, "beach_2.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"numbered suggestion taken",
       "shots/IMG_0042.jpg",
       {{Kind::kFile, "beach_1.jpg"}},
       "beach_1.jpg",
       "beach_1_1.jpg"},
      {"an empty file (another run's reservation) taken",
       "shots/IMG_0042.jpg",
       {{Kind::kFile, "beach.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"directory taken",
       "shots/IMG_0042.jpg",
       {{Kind::kDirectory, "beach.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"dangling symbolic link taken",
       "shots/IMG_0042.jpg",
       {{Kind::kDanglingLink, "beach.jpg"}},
       "beach.jpg",
       "beach_1.jpg"},
      {"the image's own name", "beach.jpg", {}, "beach.jpg", "beach_1.jpg"},
      {"suggestion sanitised",
       "shots/IMG_0042.jpg",
       {{Kind::kFile, "Beach_ Sunset_.jpg"}},
       "2023 Beach: Sunset?.jpg",
       "Beach_ Sunset__1.jpg"},
      {"directory part of the suggestion dropped",
       "shots/IMG_0042.jpg",
       {},
       "../beach.jpg",
       "beach.jpg"},
  };
  for (const DiskMode& mode : kDiskModes) {
    for (const auto& row : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + row.name);
      DiskDirectory directory;
      const TempDir& dir = directory.dir();
      ScriptedDisk disk(directory.disk());
      apply(mode, disk);
      dir.write(row.image, kImage);
      for (const auto& entry : row.existing) makeEntry(dir, entry);

      const auto result = renameFile(row.image, row.suggestion,
                                     directory.stateOf(row.image), disk);

      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.expected);
      EXPECT_EQ(readFile(dir.path() / row.expected), kImage);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / row.image)));
      for (const auto& entry : row.existing) expectUntouched(dir, entry);
      // Nothing else made: no reservation left behind.
      EXPECT_EQ(directory.listing().size(),
                row.existing.size() + 1 + (row.image.starts_with("shots/")));
    }
  }
}

// Another program or run takes the name after the query found it free.
struct TakenCase {
  const char* name;
  DiskMode mode;
  const char* moment;  // the call right after which the name is taken
  std::string other;   // what then stands at beach.jpg
};

TEST(RenameFile, NameTakenAfterTheQueryGoesToTheNextNumber) {
  const TakenCase cases[] = {
      {"right after the query, refusing rename", kDiskModes[0],
       "stat beach.jpg", ""},
      // The other run's own (empty) reservation is never renamed onto.
      {"right after the query, reserving the name", kDiskModes[2],
       "stat beach.jpg", ""},
      {"right after the query, rename refusing an existing name", kDiskModes[4],
       "stat beach.jpg", ""},
      // Where the rename never replaces, the refusal onto this run's own
      // reservation finds another run's photo there instead: that is a
      // taken name too, and the reservation is gone with it.
      {"the reservation replaced by another run's photo, rename refusing an "
       "existing name",
       kDiskModes[4], "createExclusive beach.jpg", "another run's photo"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    DiskDirectory directory;
    const TempDir& dir = directory.dir();
    ScriptedDisk disk(directory.disk());
    apply(row.mode, disk);
    dir.write("shots/x.jpg", kImage);
    bool taken = false;
    disk.afterCall = [&](const std::string& call) {
      if (call == row.moment && !taken) {
        taken = true;
        fs::remove(dir.path() / "beach.jpg");
        dir.write("beach.jpg", row.other);
      }
    };

    const auto result = renameFile("shots/x.jpg", "beach.jpg",
                                   directory.stateOf("shots/x.jpg"), disk);

    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(taken);
    EXPECT_EQ(*result, "beach_1.jpg");
    EXPECT_EQ(directory.contents(),
              (std::map<std::string, std::string>{
                  {"beach.jpg", row.other},
                  {"beach_1.jpg", std::string(kImage)},
                  {"shots", std::string(DiskDirectory::kDirectory)}}));
  }
}

TEST(RenameFile, GivesUpAtTheCounterLimitWithFileExists) {
  for (const DiskMode& mode : kDiskModes) {
    SCOPED_TRACE(mode.name);
    DiskDirectory directory;
    const TempDir& dir = directory.dir();
    ScriptedDisk disk(directory.disk());
    apply(mode, disk);
    dir.write("shots/x.jpg", kImage);
    for (const char* name : {"beach.jpg", "beach_1.jpg", "beach_2.jpg"}) {
      dir.write(name, name);
    }
    const auto before = directory.contents();

    const auto result = renameFile("shots/x.jpg", "beach.jpg",
                                   directory.stateOf("shots/x.jpg"), disk, {2});

    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().message(),
              "rename shots/x.jpg beach_2.jpg: " + systemReason(EEXIST));
    EXPECT_EQ(directory.contents(), before);
  }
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
      renameFile("shots/x.jpg", stem + ".jpg", directory.stateOf("shots/x.jpg"),
                 directory.disk());

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().message(),
      "rename shots/x.jpg " + stem + "_1.jpg: " + systemReason(ENAMETOOLONG));
  EXPECT_EQ(readFile(dir.path() / "shots/x.jpg"), kImage);
  EXPECT_EQ(readFile(dir.path() / (stem + ".jpg")), "existing");
}

// The image as read is replaced, removed or written before the rename:
// nothing is renamed, the reservation made for it is removed, and what now
// stands at the old name is left as it is.
struct ChangedCase {
  const char* name;
  std::function<void(const TempDir&)> change;
  std::string left;  // what stands at shots/x.jpg afterwards, or "-"
};

TEST(RenameFile, RenamesOnlyTheFileThatWasRead) {
  const std::string directoryText(DiskDirectory::kDirectory);
  const ChangedCase cases[] = {
      {"replaced by another file",
       [](const TempDir& dir) {
         fs::rename(dir.path() / "shots/x.jpg", dir.path() / "original.jpg");
         dir.write("shots/x.jpg", "tax return");
       },
       "tax return"},
      {"replaced by a directory",
       [](const TempDir& dir) {
         fs::rename(dir.path() / "shots/x.jpg", dir.path() / "original.jpg");
         fs::create_directory(dir.path() / "shots/x.jpg");
       },
       directoryText},
      {"truncated",
       [](const TempDir& dir) {
         fs::resize_file(dir.path() / "shots/x.jpg", 0);
       },
       ""},
      {"written with as many bytes",
       [](const TempDir& dir) {
         const fs::path path = dir.path() / "shots/x.jpg";
         const auto time = fs::last_write_time(path);
         dir.write("shots/x.jpg", std::string(kImage.size(), 'x'));
         fs::last_write_time(path, time + std::chrono::seconds(1));
       },
       std::string(kImage.size(), 'x')},
      {"removed",
       [](const TempDir& dir) { fs::remove(dir.path() / "shots/x.jpg"); }, "-"},
  };
  const DiskMode modes[] = {kDiskModes[0], kDiskModes[2], kDiskModes[4]};
  // Changed before the chain starts, or right after the name was reserved.
  for (const char* moment : {"stat beach.jpg", "createExclusive beach.jpg"}) {
    for (const DiskMode& mode : modes) {
      if (std::string_view(moment) != "stat beach.jpg" && !mode.reserves) {
        continue;
      }
      for (const auto& row : cases) {
        SCOPED_TRACE(std::string(moment) + ", " + mode.name + ": " + row.name);
        DiskDirectory directory;
        const TempDir& dir = directory.dir();
        ScriptedDisk disk(directory.disk());
        apply(mode, disk);
        dir.write("shots/x.jpg", kImage);
        const FileState read = directory.stateOf("shots/x.jpg");
        bool changed = false;
        disk.afterCall = [&](const std::string& call) {
          if (call == moment && !changed) {
            changed = true;
            row.change(dir);
          }
        };

        const auto result = renameFile("shots/x.jpg", "beach.jpg", read, disk);

        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error().message(),
                  "rename shots/x.jpg: the file changed while its name was "
                  "being asked for, so it was not renamed");
        std::map<std::string, std::string> after = {{"shots", directoryText}};
        if (row.left != "-") after["shots/x.jpg"] = row.left;
        if (fs::exists(dir.path() / "original.jpg")) {
          after["original.jpg"] = std::string(kImage);
        }
        EXPECT_EQ(directory.contents(), after);
        EXPECT_TRUE(changed);
      }
    }
  }
}

// Where the file system gives a file a new inode number once the kernel
// forgets its inode, the number alone is no change; size and modification
// time still are. Elsewhere a new number is another file.
struct RenumberCase {
  const char* name;
  bool renumbers;
  std::function<void(const TempDir&)> change;
  bool renamed;
};

TEST(RenameFile, ANewInodeNumberIsAChangeOnlyWhereTheFileSystemKeepsThem) {
  const auto untouched = [](const TempDir&) {};
  // Put in its place, with the same size and modification time.
  const auto copied = [](const TempDir& dir) {
    const fs::path path = dir.path() / "shots/x.jpg";
    const auto time = fs::last_write_time(path);
    fs::rename(path, dir.path() / "original.jpg");
    dir.write("shots/x.jpg", kImage);
    fs::last_write_time(path, time);
  };
  const auto rewritten = [](const TempDir& dir) {
    const fs::path path = dir.path() / "shots/x.jpg";
    const auto time = fs::last_write_time(path);
    dir.write("shots/x.jpg", std::string(kImage.size(), 'x'));
    fs::last_write_time(path, time + std::chrono::seconds(2));
  };
  const RenumberCase cases[] = {
      {"numbers kept, untouched", false, untouched, true},
      {"numbers kept, a copy of the same size and time", false, copied, false},
      {"renumbered, untouched", true, untouched, true},
      {"renumbered, as many bytes written at another time", true, rewritten,
       false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    DiskDirectory directory;
    const TempDir& dir = directory.dir();
    ScriptedDisk disk(directory.disk());
    apply(kDiskModes[2], disk);
    if (row.renumbers) disk.renumberInodes();
    dir.write("shots/x.jpg", kImage);
    const FileState read = directory.stateOf("shots/x.jpg");
    disk.afterCall = [&](const std::string& call) {
      if (call == "stat beach.jpg") row.change(dir);
    };

    const auto result = renameFile("shots/x.jpg", "beach.jpg", read, disk);

    if (row.renamed) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, "beach.jpg");
      EXPECT_EQ(readFile(dir.path() / "beach.jpg"), kImage);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message(),
                "rename shots/x.jpg: the file changed while its name was "
                "being asked for, so it was not renamed");
      EXPECT_FALSE(fs::exists(dir.path() / "beach.jpg"));
    }
  }
}

// Each way the file system can answer along the chain: the refusing rename,
// else a hard link and the old name's removal, else a reservation and the
// rename onto it. The image is shots/x.jpg, the suggestion beach.jpg.
struct ChainCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<int>>> script;
  bool ok;
  std::string result;              // the final name, or the error's message
  std::vector<std::string> calls;  // after the look at the image's link
  std::map<std::string, std::string> after;  // every entry and its content
};

TEST(RenameFile, FallsBackAlongTheChainAsTheFileSystemAnswers) {
  const std::string failed = "rename shots/x.jpg beach.jpg: ";
  const std::string image(kImage);
  const std::string shots(DiskDirectory::kDirectory);
  const std::map<std::string, std::string> moved = {{"beach.jpg", image},
                                                    {"shots", shots}};
  const std::map<std::string, std::string> movedToFirst = {
      {"beach_1.jpg", image}, {"shots", shots}};
  const std::map<std::string, std::string> kept = {{"shots", shots},
                                                   {"shots/x.jpg", image}};
  const std::string stat = "stat beach.jpg";
  const std::string check = "identify shots/x.jpg";
  const std::string renameNoReplace = "renameNoReplace shots/x.jpg beach.jpg";
  const std::string link = "link shots/x.jpg beach.jpg";
  const std::string unlinkOld = "unlink shots/x.jpg";
  const std::string reserve = "createExclusive beach.jpg";
  const std::string rename = "rename shots/x.jpg beach.jpg";
  const std::string identify = "identify beach.jpg";
  const std::string unlinkNew = "unlink beach.jpg";
  const std::string stat1 = "stat beach_1.jpg";
  const std::string renameNoReplace1 =
      "renameNoReplace shots/x.jpg beach_1.jpg";
  const std::string link1 = "link shots/x.jpg beach_1.jpg";
  const std::string reserve1 = "createExclusive beach_1.jpg";
  const std::string rename1 = "rename shots/x.jpg beach_1.jpg";
  using Script = std::vector<std::pair<std::string, std::vector<int>>>;
  const Script noLinks = {{"renameNoReplace", {EINVAL}}, {"link", {EPERM}}};
  const auto withoutLinks = [&](Script more) {
    Script script = noLinks;
    script.insert(script.end(), more.begin(), more.end());
    return script;
  };

  const ChainCase cases[] = {
      {"refusing rename",
       {},
       true,
       "beach.jpg",
       {stat, check, renameNoReplace},
       moved},
      {"refusing rename finds the name taken since the query",
       {{"renameNoReplace", {EEXIST}}},
       true,
       "beach_1.jpg",
       {stat, check, renameNoReplace, stat1, check, renameNoReplace1},
       movedToFirst},
      {"no refusing rename in the kernel (ENOSYS): link",
       {{"renameNoReplace", {ENOSYS}}},
       true,
       "beach.jpg",
       {stat, check, renameNoReplace, check, link, unlinkOld},
       moved},
      {"no refusing rename in the file system (EINVAL): link",
       {{"renameNoReplace", {EINVAL}}},
       true,
       "beach.jpg",
       {stat, check, renameNoReplace, check, link, unlinkOld},
       moved},
      {"no refusing rename (ENOTSUP): link",
       {{"renameNoReplace", {ENOTSUP}}},
       true,
       "beach.jpg",
       {stat, check, renameNoReplace, check, link, unlinkOld},
       moved},
      {"another file system (EXDEV): refused",
       {{"renameNoReplace", {EXDEV}}},
       false,
       failed + systemReason(EXDEV),
       {stat, check, renameNoReplace},
       kept},
      {"directory not writable (EACCES): refused",
       {{"renameNoReplace", {EACCES}}},
       false,
       failed + systemReason(EACCES),
       {stat, check, renameNoReplace},
       kept},
      {"EPERM from the rename is a refusal, not a missing feature",
       {{"renameNoReplace", {EPERM}}},
       false,
       failed + systemReason(EPERM),
       {stat, check, renameNoReplace},
       kept},
      {"link finds the name taken since the query; the missing rename is "
       "not asked for again",
       {{"renameNoReplace", {EINVAL}}, {"link", {EEXIST}}},
       true,
       "beach_1.jpg",
       {stat, check, renameNoReplace, check, link, stat1, check, link1,
        unlinkOld},
       movedToFirst},
      {"link across file systems (EXDEV): refused",
       {{"renameNoReplace", {EINVAL}}, {"link", {EXDEV}}},
       false,
       failed + systemReason(EXDEV),
       {stat, check, renameNoReplace, check, link},
       kept},
      {"old name not removed after the link: link undone",
       {{"renameNoReplace", {EINVAL}}, {"unlink", {EIO}}},
       false,
       failed + systemReason(EIO),
       {stat, check, renameNoReplace, check, link, unlinkOld, unlinkNew},
       kept},
      {"old name not removed and the undo fails: both names said",
       {{"renameNoReplace", {EINVAL}}, {"unlink", {EIO, EIO}}},
       false,
       failed + systemReason(EIO) +
           "; the image now stands under both names, shots/x.jpg and "
           "beach.jpg",
       {stat, check, renameNoReplace, check, link, unlinkOld, unlinkNew},
       {{"beach.jpg", image}, {"shots", shots}, {"shots/x.jpg", image}}},
      {"no hard links (EPERM, as on FAT): reserve, then rename onto it",
       noLinks,
       true,
       "beach.jpg",
       {stat, check, renameNoReplace, check, link, reserve, check, rename},
       moved},
      {"no hard links (ENOTSUP, as on exFAT): reserve, then rename onto it",
       {{"renameNoReplace", {ENOTSUP}}, {"link", {ENOTSUP}}},
       true,
       "beach.jpg",
       {stat, check, renameNoReplace, check, link, reserve, check, rename},
       moved},
      {"no hard links (ENOSYS, as on some FUSE): reserve, then rename",
       {{"renameNoReplace", {ENOSYS}}, {"link", {ENOSYS}}},
       true,
       "beach.jpg",
       {stat, check, renameNoReplace, check, link, reserve, check, rename},
       moved},
      {"the name is taken when reserved (EEXIST): next number, straight to "
       "the reservation",
       withoutLinks({{"createExclusive", {EEXIST}}}),
       true,
       "beach_1.jpg",
       {stat, check, renameNoReplace, check, link, reserve, stat1, reserve1,
        check, rename1},
       movedToFirst},
      {"the reservation cannot be made (EACCES): nothing renamed",
       withoutLinks({{"createExclusive", {EACCES}}}),
       false,
       failed + systemReason(EACCES),
       {stat, check, renameNoReplace, check, link, reserve},
       kept},
      {"the reservation cannot be made (ENOSPC): nothing renamed",
       withoutLinks({{"createExclusive", {ENOSPC}}}),
       false,
       failed + systemReason(ENOSPC),
       {stat, check, renameNoReplace, check, link, reserve},
       kept},
      {"the rename onto the reservation fails: the reservation removed",
       withoutLinks({{"rename", {EIO}}}),
       false,
       failed + systemReason(EIO),
       {stat, check, renameNoReplace, check, link, reserve, check, rename,
        identify, unlinkNew},
       kept},
      {"the reservation cannot be removed either: said",
       withoutLinks({{"rename", {EIO}}, {"unlink", {EACCES}}}),
       false,
       failed + systemReason(EIO) +
           "; the empty file made to reserve beach.jpg is left behind",
       {stat, check, renameNoReplace, check, link, reserve, check, rename,
        identify, unlinkNew},
       {{"beach.jpg", ""}, {"shots", shots}, {"shots/x.jpg", image}}},
      {"the reservation cannot be looked at: left alone, and said",
       withoutLinks(
           {{"rename", {EIO}}, {"identify", {kReal, kReal, kReal, EACCES}}}),
       false,
       failed + systemReason(EIO) +
           "; beach.jpg was left alone, as it could not be shown to be the "
           "empty file made to reserve the name",
       {stat, check, renameNoReplace, check, link, reserve, check, rename,
        identify},
       {{"beach.jpg", ""}, {"shots", shots}, {"shots/x.jpg", image}}},
      {"the rename onto its own reservation refused (EEXIST, as by Debian "
       "13's fusefat): the reservation removed, then the plain rename",
       withoutLinks({{"rename", {EEXIST}}}),
       true,
       "beach.jpg",
       {stat, check, renameNoReplace, check, link, reserve, check, rename,
        identify, unlinkNew, check, rename},
       moved},
      {"refused, and the name taken since: the next number by the plain "
       "rename, without a reservation",
       withoutLinks({{"rename", {EEXIST, EEXIST}}}),
       true,
       "beach_1.jpg",
       {stat, check, renameNoReplace, check, link, reserve, check, rename,
        identify, unlinkNew, check, rename, stat1, check, rename1},
       movedToFirst},
      {"refused, and the reservation cannot be looked at: left alone, and "
       "said",
       withoutLinks(
           {{"rename", {EEXIST}}, {"identify", {kReal, kReal, kReal, EACCES}}}),
       false,
       failed + systemReason(EEXIST) +
           "; beach.jpg was left alone, as it could not be shown to be the "
           "empty file made to reserve the name",
       {stat, check, renameNoReplace, check, link, reserve, check, rename,
        identify},
       {{"beach.jpg", ""}, {"shots", shots}, {"shots/x.jpg", image}}},
      {"the image cannot be looked at before the rename (EACCES): nothing "
       "renamed",
       {{"identify", {EACCES}}},
       false,
       failed + systemReason(EACCES),
       {stat, check},
       kept},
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

    const auto result = renameFile("shots/x.jpg", "beach.jpg",
                                   directory.stateOf("shots/x.jpg"), disk);

    if (row.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.result);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message(), row.result);
    }
    std::vector<std::string> calls = {"readLink shots/x.jpg"};
    calls.insert(calls.end(), row.calls.begin(), row.calls.end());
    EXPECT_EQ(disk.calls(), calls);
    EXPECT_EQ(directory.contents(), row.after);
  }
}

// What stands at the new name when the rename onto the reservation reports
// a failure decides whether the reservation is removed: only the empty file
// this run made is, so that a rename that happened after all (a network
// file system retrying it) or another program's file is never removed.
struct CleanupCase {
  const char* name;
  // Done right after the failed rename, with the directory's real disk.
  std::function<void(const TempDir&, RealDiskInterface&)> meanwhile;
  std::string message;  // after "rename shots/x.jpg beach.jpg: "
  std::map<std::string, std::string> after;
};

TEST(RenameFile, AFailedRenameRemovesOnlyItsOwnReservation) {
  const std::string image(kImage);
  const std::string shots(DiskDirectory::kDirectory);
  const std::string eio = systemReason(EIO);
  const std::string leftAlone =
      "; beach.jpg was left alone, as it could not be shown to be the empty "
      "file made to reserve the name";
  const CleanupCase cases[] = {
      {"the rename happened after all: the image stays under the new name",
       [](const TempDir&, RealDiskInterface& real) {
         EXPECT_EQ(real.rename("shots/x.jpg", "beach.jpg"), 0);
       },
       eio + leftAlone,
       {{"beach.jpg", image}, {"shots", shots}}},
      {"another program put its own file there: kept",
       [](const TempDir& dir, RealDiskInterface& real) {
         EXPECT_EQ(real.unlink("beach.jpg"), 0);
         dir.write("beach.jpg", "other program");
       },
       eio + leftAlone,
       {{"beach.jpg", "other program"},
        {"shots", shots},
        {"shots/x.jpg", image}}},
      {"another program's empty file, made at another time: kept",
       [](const TempDir& dir, RealDiskInterface& real) {
         const fs::path path = dir.path() / "beach.jpg";
         const auto made = fs::last_write_time(path);
         // Moved aside, so that its inode number is not reused at once.
         EXPECT_EQ(real.rename("beach.jpg", "aside.jpg"), 0);
         dir.write("beach.jpg", "");
         fs::last_write_time(path, made + std::chrono::seconds(1));
       },
       eio + leftAlone,
       {{"aside.jpg", ""},
        {"beach.jpg", ""},
        {"shots", shots},
        {"shots/x.jpg", image}}},
      {"the reservation under a new inode number, as fusefat shows it once "
       "another process looks: removed",
       [](const TempDir& dir, RealDiskInterface& real) {
         const fs::path path = dir.path() / "beach.jpg";
         const auto made = fs::last_write_time(path);
         EXPECT_EQ(real.rename("beach.jpg", "aside.jpg"), 0);
         dir.write("beach.jpg", "");
         fs::last_write_time(path, made);
       },
       eio,
       {{"aside.jpg", ""}, {"shots", shots}, {"shots/x.jpg", image}}},
      {"another program removed the reservation: nothing to remove",
       [](const TempDir&, RealDiskInterface& real) {
         EXPECT_EQ(real.unlink("beach.jpg"), 0);
       },
       eio,
       {{"shots", shots}, {"shots/x.jpg", image}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    DiskDirectory directory;
    const TempDir& dir = directory.dir();
    ScriptedDisk disk(directory.disk());
    apply(kDiskModes[2], disk);
    disk.script("rename", {EIO});
    disk.afterCall = [&](const std::string& call) {
      if (call == "rename shots/x.jpg beach.jpg") {
        row.meanwhile(dir, directory.disk());
      }
    };
    dir.write("shots/x.jpg", kImage);

    const auto result = renameFile("shots/x.jpg", "beach.jpg",
                                   directory.stateOf("shots/x.jpg"), disk);

    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().message(),
              "rename shots/x.jpg beach.jpg: " + row.message);
    EXPECT_EQ(directory.contents(), row.after);
  }
}

// The link fallback and the rename onto a reservation move a symbolic link
// itself and never follow it.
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

    const auto result = renameFile("shots/x.jpg", "beach.jpg",
                                   directory.stateOf("shots/x.jpg"), disk);

    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, "beach.jpg");
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "beach.jpg")));
    EXPECT_EQ(fs::read_symlink(dir.path() / "beach.jpg"), target);
    EXPECT_EQ(readFile(target), kImage);
    EXPECT_TRUE(fs::is_empty(dir.path() / "shots"));
  }
}

// The real exclusive create: a new empty file whose identity it returns,
// and EEXIST for every kind of entry already there.
TEST(RealDiskInterface, CreateExclusiveMakesOnlyANewEmptyFile) {
  DiskDirectory directory;
  const TempDir& dir = directory.dir();
  RealDiskInterface& disk = directory.disk();
  for (const Entry& entry :
       {Entry{Kind::kFile, "file.jpg"}, Entry{Kind::kDirectory, "dir.jpg"},
        Entry{Kind::kDanglingLink, "link.jpg"}}) {
    SCOPED_TRACE(entry.name);
    makeEntry(dir, entry);
    const auto made = disk.createExclusive(entry.name);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), EEXIST);
    expectUntouched(dir, entry);
  }

  const auto made = disk.createExclusive("new.jpg");

  ASSERT_TRUE(made.has_value()) << systemReason(made.error());
  EXPECT_EQ(readFile(dir.path() / "new.jpg"), "");
  const auto status = disk.identify("new.jpg");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, *made);
  EXPECT_EQ(disk.createExclusive("new.jpg"), std::unexpected(EEXIST));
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

  const auto result = renameFile("sub/link.jpg", "beach.jpg",
                                 directory.stateOf("sub/link.jpg"), disk);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("rename sub/link.jpg: "))
      << result.error().message();
  // It only looked.
  EXPECT_EQ(disk.calls(),
            (std::vector<std::string>{"readLink sub/link.jpg", "identify sub",
                                      "identify ."}));
  EXPECT_EQ(fs::read_symlink(dir.path() / "sub/link.jpg"), "real.jpg");
  EXPECT_EQ(directory.listing(),
            (std::vector<std::string>{"sub", "sub/link.jpg", "sub/real.jpg"}));
}

}  // namespace
}  // namespace pictitle
