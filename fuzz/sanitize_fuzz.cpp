// Any bytes as the model's suggestion, under each of the four image
// extensions in a mixture of case chosen by the first byte. A sanitised name
// must stand as one safe path component that keeps the extension it was given.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

// The free-name search with `name` and its first `taken - 1` numbered
// forms taken: it gives the first free candidate, numbered STEM_N +
// extension, after one query per candidate.
void checkUniqueName(const std::string& name, std::string_view extension,
                     std::size_t taken) {
  const std::string stem = name.substr(0, name.size() - extension.size());
  pictitle::testing::ScriptedDisk disk;
  for (std::size_t n = 0; n < taken; ++n) {
    disk.addEntry(n == 0 ? name
                         : stem + "_" + std::to_string(n) +
                               std::string(extension));
  }
  const std::string unique = pictitle::makeUniqueFilename(name, disk);
  require(disk.calls().size() == taken + 1,
          "the search stops at the first free name");
  if (taken == 0) {
    require(unique == name, "a free name is kept");
    return;
  }
  require(unique == stem + "_" + std::to_string(taken) + std::string(extension),
          "a taken name is numbered STEM_N with its extension");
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
