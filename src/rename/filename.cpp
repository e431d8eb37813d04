#include "rename/filename.hpp"

namespace pictitle {

std::string_view extensionOf(std::string_view name) {
  const std::size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return {};
  return name.substr(dot);
}

std::string_view stemOf(std::string_view name) {
  return name.substr(0, name.size() - extensionOf(name).size());
}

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
