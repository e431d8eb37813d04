#include "base/name.hpp"

namespace pictitle {

std::string_view extensionOf(std::string_view name) {
  const std::size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return {};
  return name.substr(dot);
}

std::string_view stemOf(std::string_view name) {
  return name.substr(0, name.size() - extensionOf(name).size());
}

}  // namespace pictitle
