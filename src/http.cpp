#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace pictitle::http {

std::size_t StringBody::readAt(std::uint64_t offset,
                               std::span<char> out) const {
  if (offset >= text_.size()) return 0;
  const std::size_t count =
      std::min<std::uint64_t>(out.size(), text_.size() - offset);
  std::memcpy(out.data(), text_.data() + offset, count);
  return count;
}

std::expected<Response, Error> post(std::string_view /*url*/,
                                    const std::vector<Header>& /*headers*/,
                                    const Body& /*body*/) {
  return std::unexpected(Error("error sending HTTP request: not built yet"));
}

}  // namespace pictitle::http
