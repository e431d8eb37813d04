#include "suggest.hpp"

namespace pictitle {

std::expected<std::string, Error> getSuggestedFilename(
    const std::string& /*imageFilename*/, const Config& /*config*/) {
  return std::unexpected(Error("not built yet"));
}

std::expected<std::string, Error> sendJSONRequest(
    const http::Body& /*requestBody*/, std::string_view /*originalExtension*/,
    const Config& /*config*/) {
  return std::unexpected(Error("not built yet"));
}

}  // namespace pictitle
