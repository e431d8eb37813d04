// A request body held in memory, for the transport's tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "http/body.hpp"

namespace pictitle::testing {

class StringBody final : public http::Body {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] std::uint64_t size() const override { return text_.size(); }

  [[nodiscard]] std::expected<std::size_t, Error> readAt(
      std::uint64_t offset, std::span<char> out) const override {
    if (offset >= text_.size()) return 0;
    const std::size_t count =
        std::min<std::uint64_t>(out.size(), text_.size() - offset);
    std::memcpy(out.data(), text_.data() + offset, count);
    return count;
  }

 private:
  std::string text_;
};

}  // namespace pictitle::testing
