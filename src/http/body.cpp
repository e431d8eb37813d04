#include "http/body.hpp"

#include <algorithm>
#include <cstring>

namespace pictitle::http {

std::expected<std::size_t, Error> StringBody::readAt(
    std::uint64_t offset, std::span<char> out) const {
  if (offset >= text_.size()) return 0;
  const std::size_t count =
      std::min<std::uint64_t>(out.size(), text_.size() - offset);
  std::memcpy(out.data(), text_.data() + offset, count);
  return count;
}

}  // namespace pictitle::http
