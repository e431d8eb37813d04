// The argument filter.
#pragma once

#include <regex.h>

#include <string_view>

namespace pictitle {

// A POSIX extended regular expression, compiled once and freed with its
// owner.
class CompiledPattern {
 public:
  // A pattern that does not compile (a fault of the program's own) matches
  // nothing.
  CompiledPattern(const char* pattern, int flags);
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern();

  // Whether the pattern matches anywhere in `text`, NUL bytes included.
  [[nodiscard]] bool search(std::string_view text) const;

 private:
  regex_t compiled_{};
  bool valid_ = false;
};

// Admits a command-line argument that ends in a dot and one of jpg, jpeg,
// png or gif in any mixture of ASCII case. Only the very end of the text
// counts: a trailing line break or blank refuses it. Built before main runs
// and only read afterwards.
extern const CompiledPattern ImageExtensionRegex;

// Whether ImageExtensionRegex admits `argument`.
[[nodiscard]] bool hasImageExtension(std::string_view argument);

}  // namespace pictitle
