#include "rename.hpp"

namespace pictitle {

std::string sanitizeFilename(std::string_view filename) {
  return std::string(filename);  // TODO
}

std::string makeUniqueFilename(std::string_view filename) {
  return std::string(filename);  // TODO
}

std::expected<std::string, Error> renameFile(const std::string& /*oldFilename*/,
                                             const std::string& /*newFilename*/) {
  return std::unexpected(Error("not built yet"));
}

}  // namespace pictitle
