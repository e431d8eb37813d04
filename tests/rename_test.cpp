/*
 * Checks with GoogleTest how a suggested name is cleaned, how a counter finds a free one, and how
 * an image moves there without replacing anything. The cleaning and counting tests use only
 * strings and scripted answers; the others work on real entries in temporary directories. A status
 * query, which returns 0 for a taken name or else an error number, is passed into the rename, so a
 * test can supply lstat, a blind query or one that stages a race. Target names are relative, so
 * the rename tests enter a temporary directory first.
 */
#include "rename.hpp"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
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
  // A std::string, not a C string, because one row holds a NUL byte that would otherwise end the
  // input early.
  std::string input;
  std::string expected;
};

// Replacement comes before the leading bytes are dropped, and the part from the last dot on is
// left alone. "2023 Beach: Sunset?.jpg" first becomes "2023 Beach_ Sunset_", then loses "2023 "
// and gets ".jpg" back. A stem with no letter byte left becomes "A_". Letters are judged byte by
// byte, not by character: in the Hebrew rows 0xD7 is dropped, while 0xAA counts as a letter and
// starts the result.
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

// The "@" after the letter makes the check sharp. It is kept inside a stem but dropped at the
// front, so if the letter byte were not recognised, both would go and the result would be
// "A_.jpg".
TEST(SanitizeFilename, KeepsEveryLetterByteAtTheEdgeOfItsRange) {
  // Unsigned, since values above 0x7F would not fit a signed char in a braced list. 0xAA, 0xB5 and
  // 0xBA stand alone; the other values are the two ends of ranges.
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
// makeUniqueFilename with a scripted status query

struct SearchCase {
  const char* name;
  std::string filename;
  // 0 means the name is taken; any other value is an error number. Must hold at least one answer,
  // because the query subtracts 1 from the size.
  std::vector<int> answers;  // one per query; the last one repeats
  std::string expected;
};

// Only the answer 0 moves the search on. ENOENT, EACCES and ENAMETOOLONG all end it with the name
// just asked about, so a real failure is left for the rename to report. With answers 0, 0, 0,
// ENOENT the names beach.jpg, beach_1.jpg and beach_2.jpg are taken and beach_3.jpg is returned. A
// query that says 0 forever still ends, at beach_1000000.jpg.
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
    std::size_t calls = 0;
    const auto query = [&](const std::string&) {
      // Stays on the last answer once the list is used up: with two answers, calls 0, 1, 2 and 3
      // read indexes 0, 1, 1 and 1.
      const std::size_t index = std::min(calls, row.answers.size() - 1);
      ++calls;
      return row.answers[index];
    };
    EXPECT_EQ(makeUniqueFilename(row.filename, query), row.expected);
  }
}

// ---------------------------------------------------------------------------
// renameFile in a temporary working directory

// Runs the test inside a directory and restores the old one afterwards.
class WorkingDirectoryGuard {
 public:
  // The old directory is saved in the initialiser list, before the body changes it.
  explicit WorkingDirectoryGuard(const fs::path& directory)
      : saved_(fs::current_path()) {
    fs::current_path(directory);
  }
  // A copy would restore the saved directory a second time, at a moment nobody chose.
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;
  ~WorkingDirectoryGuard() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program.
    std::error_code ignored;
    fs::current_path(saved_, ignored);
  }

 private:
  fs::path saved_;
};

// The member order matters. The directory must exist before the guard enters it, and since members
// are destroyed in reverse, the old working directory is restored before the temporary one is
// destroyed.
class RenameFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  WorkingDirectoryGuard inDir_{dir_.path()};
};

constexpr std::string_view kImage = "JPEG image bytes";

// Uses lstat so that a symbolic link counts as taken even when its target is missing; stat would
// answer ENOENT for it. errno is read only after a failure, when it is meaningful.
int realQuery(const std::string& name) {
  struct stat status;
  return ::lstat(name.c_str(), &status) == 0 ? 0 : errno;
}

// Calls every name free, so that only the rename itself can notice a taken one.
int sayNoSuchEntry(const std::string&) { return ENOENT; }

enum class Kind { File, Directory, DanglingLink };

struct Entry {
  Kind kind;
  std::string name;
};

// A file's content is built from its own name, so expectUntouched can work out what it must still
// hold, and one file put in place of another would show.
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

// The counterpart of makeEntry. It looks at entries with symlink_status, which does not follow
// links, so a link that now stands where a directory was would not pass for it.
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
      // Asserted rather than expected, because read_symlink throws on anything but a link. The
      // assertion leaves only this helper; the calling test goes on.
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path)));
      EXPECT_EQ(fs::read_symlink(path), "nowhere.jpg");
      // The target must still be missing: a write that followed the link would have created it.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere.jpg")));
      break;
  }
}

struct RenameCase {
  const char* name;
  std::string image;  // relative to the working directory
  // Created after the image and checked again after the rename.
  std::vector<Entry> existing;
  std::string suggestion;
  std::string expected;
};

// Every row runs twice: with lstat, and with a query that sees nothing, as
// when other programs create the names between the query and the rename.
// Either way no entry is replaced and the image takes the same name.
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
  // Because the blind query never reports a taken name, its rows pass only if the rename refuses
  // an existing target and the search then goes on to the next number.
  const std::pair<const char*, StatusQuery> queries[] = {
      {"lstat", realQuery}, {"query that sees nothing", sayNoSuchEntry}};
  for (const auto& [queryName, query] : queries) {
    for (const auto& row : cases) {
      SCOPED_TRACE(std::string(queryName) + ": " + row.name);
      // Each row gets a fresh directory, so entries from one row cannot take names in the next.
      // The guard comes second so that it leaves the directory before it is destroyed.
      TempDir dir;
      WorkingDirectoryGuard inDir(dir.path());
      dir.write(row.image, kImage);
      for (const auto& entry : row.existing) makeEntry(dir, entry);

      const auto result = renameFile(row.image, row.suggestion, query);

      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.expected);
      EXPECT_EQ(readFile(dir.path() / row.expected), kImage);
      // The old name must be gone too, which shows a move and not a copy. This also holds for the
      // row where beach.jpg is its own suggestion and ends up as beach_1.jpg.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / row.image)));
      for (const auto& entry : row.existing) expectUntouched(dir, entry);
    }
  }
}

TEST_F(RenameFileTest, UsesLstatByDefault) {
  dir_.write("photos/x.jpg", kImage);
  makeEntry(dir_, {Kind::DanglingLink, "beach.jpg"});

  // This direct call is what proves the default query is lstat: with stat the dangling link would
  // look free and the result would be beach.jpg. The rename below would reach beach_1.jpg either
  // way.
  EXPECT_EQ(makeUniqueFilename("beach.jpg"), "beach_1.jpg");
  const auto result = renameFile("photos/x.jpg", "beach.jpg");

  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, "beach_1.jpg");
  EXPECT_EQ(readFile(dir_.path() / "beach_1.jpg"), kImage);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "photos"));
  expectUntouched(dir_, {Kind::DanglingLink, "beach.jpg"});
}

TEST_F(RenameFileTest, NameTakenAfterTheQueryGoesToTheNextNumber) {
  dir_.write("shots/x.jpg", kImage);
  bool created = false;
  // Another program creates the name right after the query found it free.
  const auto racingQuery = [&](const std::string& name) {
    // The answer is taken before the file is created, so the caller is told ENOENT about a name
    // that exists by the time it renames. The flag limits this to the first query, and a repeated
    // one would report the name as taken.
    const int answer = realQuery(name);
    if (name == "beach.jpg" && !created) {
      created = true;
      dir_.write("beach.jpg", "other program");
    }
    return answer;
  };

  const auto result = renameFile("shots/x.jpg", "beach.jpg", racingQuery);

  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(created);
  EXPECT_EQ(*result, "beach_1.jpg");
  EXPECT_EQ(readFile(dir_.path() / "beach.jpg"), "other program");
  EXPECT_EQ(readFile(dir_.path() / "beach_1.jpg"), kImage);
}

TEST_F(RenameFileTest, SearchEndsWhenEveryNumberedNameIsTooLong) {
  const long nameMax = ::pathconf(dir_.path().c_str(), _PC_NAME_MAX);
  // pathconf returns -1 for an error or for no limit, which the lower bound catches. That bound
  // also keeps the subtraction below from wrapping round to a huge length; the upper one keeps the
  // name a reasonable size.
  if (nameMax <= 4 || nameMax > 4096) GTEST_SKIP() << "no usable NAME_MAX";
  // The longest name that fits is taken; every numbered one is too long.
  const std::string stem(static_cast<std::size_t>(nameMax) - 4, 'a');
  dir_.write("shots/x.jpg", kImage);
  dir_.write(stem + ".jpg", "existing");

  const auto result = renameFile("shots/x.jpg", stem + ".jpg");

  ASSERT_FALSE(result.has_value());
  // The message names the first numbered name, which shows that the search stopped there instead
  // of trying the later numbers, all at least as long.
  EXPECT_EQ(
      result.error().message(),
      "rename shots/x.jpg " + stem + "_1.jpg: " + systemReason(ENAMETOOLONG));
  EXPECT_EQ(readFile(dir_.path() / "shots/x.jpg"), kImage);
  EXPECT_EQ(readFile(dir_.path() / (stem + ".jpg")), "existing");
}

struct FailureCase {
  const char* name;
  bool imagePresent;
  std::string suggestion;
  std::string expected;
};

// The expected reason is written out instead of being taken from systemReason, so this test also
// fixes its wording.
TEST(RenameFile, FailureNamesBothNamesAndTheReason) {
  const FailureCase cases[] = {
      {"image missing", false, "beach.jpg",
       "rename shots/x.jpg beach.jpg: no such file or directory"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    WorkingDirectoryGuard inDir(dir.path());
    if (row.imagePresent) dir.write("shots/x.jpg", kImage);

    const auto result = renameFile("shots/x.jpg", row.suggestion);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), row.expected);
    // Nothing new in the working directory, the image where it was.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      entries.push_back(e.path().filename());
    }
    if (row.imagePresent) {
      EXPECT_EQ(entries, std::vector<fs::path>{"shots"});
      EXPECT_EQ(readFile(dir.path() / "shots/x.jpg"), kImage);
    } else {
      // A failed rename must not leave a placeholder under the suggested name.
      EXPECT_TRUE(entries.empty());
    }
  }
}

// A file in a fresh directory on the memory file system, removed afterwards.
class ImageOnOtherFileSystem {
 public:
  // mkdtemp overwrites the X characters in place, so it needs a writable string. If it fails,
  // directory_ stays empty, and the tests check for that and skip.
  ImageOnOtherFileSystem() {
    std::string pattern = "/dev/shm/pictitle-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }
  // Not copyable, because the first copy destroyed would remove the directory while the other
  // still refers to it.
  ImageOnOtherFileSystem(const ImageOnOtherFileSystem&) = delete;
  ImageOnOtherFileSystem& operator=(const ImageOnOtherFileSystem&) = delete;
  ~ImageOnOtherFileSystem() {
    std::error_code ignored;
    if (!directory_.empty()) fs::remove_all(directory_, ignored);
  }
  [[nodiscard]] const fs::path& directory() const { return directory_; }

 private:
  fs::path directory_;
};

// Compares device numbers. A path that cannot be examined gives false, the same answer as two
// different file systems.
bool sameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat statusA;
  struct stat statusB;
  return ::stat(a.c_str(), &statusA) == 0 && ::stat(b.c_str(), &statusB) == 0 &&
         statusA.st_dev == statusB.st_dev;
}

TEST_F(RenameFileTest, ImageOnAnotherFileSystemStaysWhereItIs) {
  ImageOnOtherFileSystem other;
  // The empty path is tested first, since sameFileSystem would return false for it and the test
  // would run without a directory.
  if (other.directory().empty() ||
      sameFileSystem(other.directory(), dir_.path())) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path image = other.directory() / "x.jpg";
  dir_.write(image, kImage);  // absolute: written there

  const auto result = renameFile(image.string(), "beach.jpg");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "rename " + image.string() + " beach.jpg: " + systemReason(EXDEV));
  EXPECT_EQ(readFile(image), kImage);
  // Nothing may appear under the target name, not even a partial copy.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "beach.jpg")));
}

// Root may write anywhere, so the rename runs in a child process that gives
// up root first.
TEST(RenameFile, WorkingDirectoryNotWritable) {
  TempDir dir;
  // Execute permission for group and others lets the child pass through to photos and work after
  // it has given up root.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec |
                                  fs::perms::others_exec);
  const fs::path photos = dir.path() / "photos";
  const fs::path work = dir.path() / "work";
  const fs::path image = dir.write("photos/x.jpg", kImage);
  fs::create_directory(work);
  // A move also removes the entry from its old directory, which needs write permission there.
  // Opening up photos and the image leaves work as the only thing that can refuse.
  fs::permissions(photos, fs::perms::all);
  fs::permissions(image, fs::perms::all);
  fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec |
                            fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);

  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(pipeEnds[0]);
    constexpr uid_t kNobody = 65534;
    // Groups go first and the user last, because after setuid the process no longer has the right
    // to change its groups. Without root this block is skipped, and work is closed to its owner as
    // well.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
         ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    if (::chdir(work.c_str()) != 0) ::_exit(3);
    // A failed check in the child would not reach the parent's test result, so the child only
    // sends its outcome as text and the parent compares it. The child leaves with _exit, which
    // runs no destructors and so keeps the temporary directory in place for the parent.
    const auto result = renameFile(image.string(), "beach.jpg");
    const std::string report =
        result ? "renamed to " + *result : result.error().message();
    const ssize_t written = ::write(pipeEnds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 4);
  }
  ::close(pipeEnds[1]);
  std::string report;
  char buffer[512];
  // Reading ends when no write end is open any more, which is why the parent closed its own first.
  // It is done before waitpid so that the child can never block on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended normally and not by a signal. Code 2
  // means root could not be given up, 3 that work could not be entered, 4 that the report was not
  // fully written.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot give up root";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(report,
            "rename " + image.string() + " beach.jpg: " + systemReason(EACCES));
  EXPECT_EQ(readFile(image), kImage);
  EXPECT_TRUE(fs::is_empty(work));
}

// ---------------------------------------------------------------------------
// moveByLink, the move used where the refusing rename is missing

struct LinkMoveCase {
  const char* name;
  bool fromIsLink;
  bool toTaken;
  // 0 for success, otherwise the error number that moveByLink returns.
  int expected;
};

TEST(MoveByLink, MovesTheEntryItselfAndNeverReplaces) {
  const LinkMoveCase cases[] = {
      {"file to a free name", false, false, 0},
      {"symbolic link moved, not followed", true, false, 0},
      {"taken name left alone", false, true, EEXIST},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path from = dir.path() / "shots/x.jpg";
    const fs::path to = dir.path() / "beach.jpg";
    if (row.fromIsLink) {
      fs::create_directory(dir.path() / "shots");
      // The target does not exist, so a move that followed the link would find nothing to move.
      fs::create_symlink("nowhere.jpg", from);
    } else {
      dir.write("shots/x.jpg", kImage);
    }
    if (row.toTaken) dir.write("beach.jpg", "existing");

    EXPECT_EQ(moveByLink(from.string(), to.string()), row.expected);

    // Where the image must be now: at the new name after success, still at the old one after a
    // failure.
    const fs::path image = row.expected == 0 ? to : from;
    // symlink_status is needed here because plain exists would follow the dangling link and report
    // it as absent even if it had never moved.
    EXPECT_EQ(fs::exists(fs::symlink_status(from)), row.expected != 0);
    if (row.fromIsLink) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(image)));
      EXPECT_EQ(fs::read_symlink(image), "nowhere.jpg");
    } else {
      EXPECT_EQ(readFile(image), kImage);
    }
    if (row.toTaken) {
      EXPECT_EQ(readFile(to), "existing");
    }
  }
}

// A hard link cannot cross file systems, so the result is EXDEV. The image must then still be at
// its old place, with nothing created in the target directory.
TEST(MoveByLink, AcrossFileSystemsKeepsTheImage) {
  TempDir dir;
  ImageOnOtherFileSystem other;
  if (other.directory().empty() ||
      sameFileSystem(other.directory(), dir.path())) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path image = dir.write(other.directory() / "x.jpg", kImage);

  EXPECT_EQ(moveByLink(image.string(), (dir.path() / "beach.jpg").string()),
            EXDEV);
  EXPECT_EQ(readFile(image), kImage);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace pictitle
