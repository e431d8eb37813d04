// A request body as the transport sends it: of known length and produced on
// demand, so that it never has to be held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/error.hpp"

namespace pictitle::http {

// A request body of known length that can be produced more than once, so
// that a 307 or 308 redirect, or the one resend of a request, can send it
// again. Implementations generate it on demand instead of holding it whole.
class Body {
 public:
  virtual ~Body() = default;

  // The body's total length in bytes, sent in advance as Content-Length.
  [[nodiscard]] virtual std::uint64_t size() const = 0;

  // Copies the body's bytes from `offset` on into `out`, as many as fit and
  // exist, and returns how many were copied (0 at or past the end), or the
  // error that kept the body from being produced (a complete message, such
  // as a failed read of the file it comes from).
  [[nodiscard]] virtual std::expected<std::size_t, Error> readAt(
      std::uint64_t offset, std::span<char> out) const = 0;
};

}  // namespace pictitle::http
