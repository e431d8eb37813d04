#include "rename/filename.hpp"

namespace pictitle {

// ECMAScript's "$" without the multiline flag matches only at the end of the
// text, and icase in the classic locale folds ASCII letters only.
const std::regex ImageExtensionRegex(R"(\.(jpg|jpeg|png|gif)$)",
                                     std::regex::ECMAScript |
                                         std::regex::icase);

bool hasImageExtension(std::string_view argument) {
  return std::regex_search(argument.begin(), argument.end(),
                           ImageExtensionRegex);
}

}  // namespace pictitle
