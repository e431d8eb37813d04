// U+FEFF after the start of the configuration's text, kept as the ordinary
// character it is there, which libyaml would drop or miscount.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pictitle {

enum class Utf16Order { kLittleEndian, kBigEndian };

// One character read from UTF-16 text.
struct Utf16Char {
  char32_t codePoint = 0;
  std::size_t length = 0;  // bytes taken
};

// Reads the character that starts at `text[pos]` (pos < text.size()) of
// UTF-16 text in byte order `order`: a surrogate pair as its code point (4
// bytes), any other unit as itself (2 bytes), a surrogate that is no half of
// a pair included, and a last odd byte as U+FFFD (1 byte).
[[nodiscard]] Utf16Char decodeUtf16(std::string_view text, std::size_t pos,
                                    Utf16Order order);

class InnerMarks {
 public:
  // Looks for U+FEFF after the start of `yaml`, which must outlive this
  // object, in the encoding its byte-order mark selects (UTF-8 without one).
  explicit InnerMarks(std::string_view yaml);

  // The text for libyaml: `yaml` with each U+FEFF after the start replaced
  // by the placeholder, in the input's own encoding, bytes that form no
  // character kept as they are. `yaml` itself when it holds no such U+FEFF,
  // or when no placeholder is free (a text of many megabytes crafted to hold
  // every one): libyaml then reads the marks its own way.
  [[nodiscard]] std::string_view text() const;

  // The placeholder in UTF-8, as libyaml hands scalars over; empty when
  // text() is `yaml` itself.
  [[nodiscard]] std::string_view placeholder() const { return placeholder_; }

  // Puts U+FEFF back in place of each placeholder in `scalar`, the UTF-8
  // text of a scalar that libyaml read from text().
  void restore(std::string& scalar) const;

 private:
  std::string_view yaml_;
  std::string rewritten_;  // text() when placeholder_ is set
  std::string placeholder_;
};

}  // namespace pictitle
