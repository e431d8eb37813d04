// Any bytes as a gzip-encoded reply body, fed in pieces: the decoder either
// gives the text or fails with one of its known causes, and never holds more
// than its limit.
#include "http/gzip.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"

namespace {

bool isKnownCause(std::string_view cause, std::uint64_t limit) {
  return cause == "gzip: invalid header" || cause == "gzip: invalid checksum" ||
         cause == "flate: corrupt input" || cause == "gzip: out of memory" ||
         cause == "unexpected EOF" ||
         cause == pictitle::http::tooLargeCause(limit);
}

}  // namespace

// The first byte picks the piece size (1 to 256 bytes); the limit is small,
// so that a short input can reach it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  constexpr std::uint64_t kLimit = 64 * 1024;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1,
                               size - 1);
  pictitle::http::GzipDecoder decoder(kLimit);
  std::string out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const auto fed = decoder.feed(input.substr(at, piece), out);
    pictitle::fuzz::require(out.size() <= kLimit, "output within the limit");
    if (!fed) {
      pictitle::fuzz::require(isKnownCause(fed.error(), kLimit),
                              "a known cause");
      return 0;
    }
  }
  const auto finished = decoder.finish();
  pictitle::fuzz::require(finished || isKnownCause(finished.error(), kLimit),
                          "a known cause at the end");
  return 0;
}
