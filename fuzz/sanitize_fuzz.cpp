// Any bytes as the model's suggestion, under each of the four image
// extensions in a mixture of case chosen by the first byte. A sanitised name
// must stand as one safe path component that keeps the extension it was given.
// The same bytes then script the disk's answers along the rename chain, on
// names in memory, on a file system whose plain rename replaces and on one
// whose rename refuses an existing name: whatever the file system answers, no
// entry is replaced or removed, and the image ends under the one name
// reported, or under its old name with the error saying what else was left.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "rename/rename.hpp"
#include "scripted_disk.hpp"

namespace {

using pictitle::fuzz::require;

constexpr std::array<std::string_view, 4> kExtensions = {".jpg", ".jpeg",
                                                         ".png", ".gif"};

// The letters of ISO 8859-1, taking each byte by itself as a character code.
bool isLetterByte(unsigned char c) {
  return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || c == 0xAA ||
         c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

// `extension` with the letter at position k upper-cased when bit k of
// `caseBits` is set.
std::string withCase(std::string_view extension, unsigned caseBits) {
  std::string out(extension);
  for (std::size_t k = 1; k < out.size(); ++k) {
    if (((caseBits >> (k - 1)) & 1U) != 0) {
      out[k] = static_cast<char>(out[k] - 'a' + 'A');
    }
  }
  return out;
}

// The names `name` and its first `taken - 1` numbered forms, as entries.
void addTaken(pictitle::testing::ScriptedDisk& disk, const std::string& name,
              std::string_view extension, std::size_t taken) {
  const std::string stem = name.substr(0, name.size() - extension.size());
  for (std::size_t n = 0; n < taken; ++n) {
    disk.addEntry(n == 0 ? name
                         : stem + "_" + std::to_string(n) +
                               std::string(extension));
  }
}

// The free-name search with `name` and its first `taken - 1` numbered
// forms taken: it gives the first free candidate, numbered STEM_N +
// extension, after one query per candidate.
void checkUniqueName(const std::string& name, std::string_view extension,
                     std::size_t taken) {
  pictitle::testing::ScriptedDisk disk;
  addTaken(disk, name, extension, taken);
  const std::string unique = pictitle::makeUniqueFilename(name, disk);
  require(disk.calls().size() == taken + 1,
          "the search stops at the first free name");
  if (taken == 0) {
    require(unique == name, "a free name is kept");
    return;
  }
  const std::string stem = name.substr(0, name.size() - extension.size());
  require(unique == stem + "_" + std::to_string(taken) + std::string(extension),
          "a taken name is numbered STEM_N with its extension");
}

using pictitle::testing::ScriptedDisk;
constexpr int kReal = ScriptedDisk::kReal;

// For each call of the chain, the answers a file system may give: the one the
// names in memory give (kReal), or a failure, which changes nothing, so that
// the names in memory stay true to what was done.
struct Answers {
  const char* operation;
  std::vector<int> answers;
};

const std::array<Answers, 7>& chainAnswers() {
  static const std::array<Answers, 7> answers = {{
      {"stat", {kReal, kReal, ENOENT, EACCES, ENAMETOOLONG}},
      {"renameNoReplace",
       {kReal, EEXIST, EINVAL, ENOSYS, ENOTSUP, EXDEV, EACCES, EIO}},
      {"link", {kReal, EEXIST, EPERM, ENOSYS, ENOTSUP, EXDEV, EIO}},
      {"unlink", {kReal, kReal, EIO, EACCES}},
      {"createExclusive", {kReal, kReal, EEXIST, EACCES, ENOSPC, EIO}},
      {"rename", {kReal, kReal, EIO, EACCES, EXDEV}},
      {"identify", {kReal, kReal, EACCES, EIO}},
  }};
  return answers;
}

// The image shots/x.jpg renamed to `name`, with `taken` of its candidates
// taken, and the calls of operation k answered by the bytes k, k + 7,
// k + 14, ... of `script`, then by the names in memory.
void checkRename(const std::string& name, std::string_view extension,
                 std::size_t taken, std::string_view script, bool refusing) {
  ScriptedDisk disk;
  if (refusing) disk.refuseReplacingRename();
  addTaken(disk, name, extension, taken);
  const std::string image = "shots/x.jpg";
  disk.addEntry(image);
  const auto before = disk.entries();
  const auto imageIdentity = before.at(image);
  std::array<std::vector<int>, 7> scripts;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const auto& options = chainAnswers()[i % scripts.size()].answers;
    scripts[i % scripts.size()].push_back(
        options[static_cast<unsigned char>(script[i]) % options.size()]);
  }
  for (std::size_t op = 0; op < scripts.size(); ++op) {
    disk.script(chainAnswers()[op].operation, scripts[op]);
  }

  const pictitle::FileState read{imageIdentity};
  const auto result = pictitle::renameFile(image, name, read, disk, {20});

  auto added = disk.entries();
  for (const auto& [entry, identity] : before) {
    if (entry == image) continue;
    const auto found = added.find(entry);
    require(found != added.end() && found->second == identity,
            "no entry that was there is replaced or removed");
    added.erase(found);
  }
  if (result) {
    require(added.size() == 1 && added.contains(*result) &&
                added.at(*result) == imageIdentity,
            "a renamed image stands under the reported name only");
    return;
  }
  const std::string& message = result.error().message();
  require(message.starts_with("rename " + image + " ") ||
              message.starts_with(
                  "rename " + image +
                  ": the file changed while its name was being asked for, so "
                  "it was not renamed"),
          "a failed rename names the image");
  require(added.contains(image) && added.at(image) == imageIdentity,
          "a failed rename leaves the image under its old name");
  added.erase(image);
  if (added.empty()) return;
  require(added.size() == 1, "a failed rename leaves at most one more name");
  const auto& [left, identity] = *added.begin();
  if (identity == imageIdentity) {
    require(message.ends_with("; the image now stands under both names, " +
                              image + " and " + left),
            "an image left under two names is said so");
  } else {
    require(message.ends_with("; the empty file made to reserve " + left +
                              " is left behind") ||
                message.ends_with("; " + left +
                                  " was left alone, as it could not be shown "
                                  "to be the empty file made to reserve the "
                                  "name"),
            "a reservation left behind is said so");
  }
}

void checkSanitized(std::string_view stem, std::string_view extension) {
  const std::string input = std::string(stem) + std::string(extension);
  const std::string name = pictitle::sanitizeFilename(input);

  require(name.size() > extension.size() && name.ends_with(extension),
          "the name ends with its extension and has a stem");
  const std::string_view newStem =
      std::string_view(name).substr(0, name.size() - extension.size());
  require(isLetterByte(static_cast<unsigned char>(newStem.front())),
          "the name starts with a letter byte");
  require(newStem.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) ==
              std::string_view::npos,
          "the stem holds no slash, NUL or other replaced character");
  require(newStem.size() <= std::max<std::size_t>(stem.size(), 2),
          "sanitising never lengthens a stem beyond A_");
  require(pictitle::sanitizeFilename(name) == name,
          "a sanitised name is left as it is");
  checkUniqueName(name, extension, stem.size() % 7);
  checkRename(name, extension, stem.size() % 5, stem, false);
  checkRename(name, extension, stem.size() % 5, stem, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const unsigned caseBits = size > 0 ? data[0] : 0;
  const std::string_view stem =
      size > 0
          ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)
          : std::string_view();
  for (const std::string_view extension : kExtensions) {
    checkSanitized(stem, withCase(extension, caseBits));
  }
  return 0;
}
