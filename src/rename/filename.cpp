#include "rename/filename.hpp"

namespace pictitle {

CompiledPattern::CompiledPattern(const char* pattern, int flags)
    : valid_(regcomp(&compiled_, pattern, flags | REG_NOSUB) == 0) {}

CompiledPattern::~CompiledPattern() {
  if (valid_) regfree(&compiled_);
}

bool CompiledPattern::search(std::string_view text) const {
  if (!valid_) return false;
  // REG_STARTEND: the text is the span given, which may hold NUL bytes and
  // needs no terminator.
  regmatch_t span[1];
  span[0].rm_so = 0;
  span[0].rm_eo = static_cast<regoff_t>(text.size());
  return regexec(&compiled_, text.data(), 1, span, REG_STARTEND) == 0;
}

// An extended expression without REG_NEWLINE: "$" matches only at the very
// end of the text. The process keeps the "C" locale, in which REG_ICASE
// folds ASCII letters alone and every byte is one character.
const CompiledPattern ImageExtensionRegex(R"(\.(jpg|jpeg|png|gif)$)",
                                          REG_EXTENDED | REG_ICASE);

bool hasImageExtension(std::string_view argument) {
  return ImageExtensionRegex.search(argument);
}

}  // namespace pictitle
