// The gzip content decoder of replies, with a bound on what it produces.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <zlib.h>

#include "http/reply_limit.hpp"

namespace pictitle::http {

// Decodes a gzip stream fed piece by piece; concatenated gzip members are
// read one after the other. Not copyable or movable (it owns zlib's state).
class GzipDecoder {
 public:
  // `limit`: the most decoded bytes `out` may hold.
  explicit GzipDecoder(std::uint64_t limit) : limit_(limit) {}
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  GzipDecoder(GzipDecoder&&) = delete;
  GzipDecoder& operator=(GzipDecoder&&) = delete;
  ~GzipDecoder();

  // Decodes `data` and appends the result to `out`. Errors: "gzip: invalid
  // header", "gzip: invalid checksum", "flate: corrupt input", "gzip: out of
  // memory", or tooLargeCause(limit) as soon as `out` would grow past the
  // limit (it then holds at most `limit` bytes). After an error the decoder
  // must not be fed again.
  [[nodiscard]] std::expected<void, std::string> feed(std::string_view data,
                                                      std::string& out);

  // Checks that the stream ended where a member ended: "unexpected EOF"
  // otherwise. An empty stream is an empty body.
  [[nodiscard]] std::expected<void, std::string> finish() const;

 private:
  [[nodiscard]] std::string describe(int rc) const;

  std::uint64_t limit_;
  z_stream stream_{};
  bool initialized_ = false;
  bool inMember_ = false;
};

}  // namespace pictitle::http
