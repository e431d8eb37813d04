#include "http/gzip.hpp"

#include <array>

#include "base/text.hpp"

namespace pictitle::http {

std::string tooLargeCause(std::uint64_t limit) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string size = limit % kMiB == 0 && limit > 0
                               ? decimal(limit / kMiB) + " MiB"
                               : decimal(limit) + " bytes";
  return "reply body too large (over " + size + ")";
}

GzipDecoder::~GzipDecoder() {
  if (initialized_) inflateEnd(&stream_);
}

std::expected<void, std::string> GzipDecoder::feed(std::string_view data,
                                                   std::string& out) {
  if (data.empty()) return {};
  if (!initialized_) {
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
      return std::unexpected("gzip: out of memory");
    }
    initialized_ = true;
    inMember_ = true;
  }
  // zlib takes a uInt count; the pieces libcurl hands over are far smaller.
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  std::array<char, 16384> buffer;
  for (;;) {
    if (!inMember_) {
      if (stream_.avail_in == 0) break;
      inflateReset(&stream_);
      inMember_ = true;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream_.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - stream_.avail_out;
    if (out.size() > limit_ || produced > limit_ - out.size()) {
      return std::unexpected(tooLargeCause(limit_));
    }
    out.append(buffer.data(), produced);
    if (rc == Z_STREAM_END) {
      inMember_ = false;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
      if (rc == Z_BUF_ERROR && produced == 0) {
        return std::unexpected("flate: corrupt input");
      }
      continue;
    }
    return std::unexpected(describe(rc));
  }
  return {};
}

std::expected<void, std::string> GzipDecoder::finish() const {
  if (initialized_ && inMember_) return std::unexpected("unexpected EOF");
  return {};
}

std::string GzipDecoder::describe(int rc) const {
  if (rc == Z_MEM_ERROR) return "gzip: out of memory";
  const std::string_view message = stream_.msg != nullptr ? stream_.msg : "";
  if (message == "incorrect data check" ||
      message == "incorrect length check") {
    return "gzip: invalid checksum";
  }
  if (message.starts_with("incorrect header check") ||
      message.starts_with("unknown compression method") ||
      message.starts_with("unknown header flags") ||
      message.starts_with("invalid window size")) {
    return "gzip: invalid header";
  }
  return "flate: corrupt input";
}

}  // namespace pictitle::http
