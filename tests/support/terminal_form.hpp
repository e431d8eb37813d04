// A text's terminal form in one string, to compare with what a test expects.
#pragma once

#include <string>
#include <string_view>

#include "output/terminal.hpp"

namespace pictitle::testing {

inline std::string escapeForTerminal(std::string_view text,
                                     LineBreaks lineBreaks) {
  std::string out;
  writeForTerminal(text, lineBreaks,
                   [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace pictitle::testing
