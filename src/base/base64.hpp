// Base64 with the standard alphabet of RFC 4648 ("A-Za-z0-9+/") and "="
// padding, on one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pictitle {

// The length of the Base64 text of `byteCount` bytes: four characters for
// each group of three bytes, the last group padded.
[[nodiscard]] constexpr std::uint64_t base64Length(std::uint64_t byteCount) {
  return (byteCount + 2) / 3 * 4;
}

// Writes the Base64 text of all of `bytes` to `out`, which must have room
// for base64Length(bytes.size()) characters, and returns that count. Bytes
// that do not fill a last group of three are padded with "=".
std::size_t encodeBase64(std::span<const unsigned char> bytes, char* out);

// Writes the Base64 text of `bytes` from character `textOffset` on into
// `out`: as many characters as fit and exist, returned as the count (0 when
// `textOffset` is at or past the text's end). Equal to the matching slice
// of encodeBase64's text, so a text can be produced in pieces of any size
// and from any offset. To encode a long input in windows, pass windows that
// begin on a multiple of three bytes and hold whole groups, except the one
// that reaches the input's end.
std::size_t encodeBase64At(std::span<const unsigned char> bytes,
                           std::uint64_t textOffset, std::span<char> out);

// The encoder's implementations, for tests and benchmarks: encodeBase64
// uses the best one the processor supports.
enum class Base64Kernel { kScalar, kSSSE3 };

// Whether this build and processor can run `kernel` (kScalar always).
[[nodiscard]] bool base64KernelSupported(Base64Kernel kernel);

// encodeBase64 with the given kernel, or with kScalar when it is not
// supported here.
std::size_t encodeBase64With(Base64Kernel kernel,
                             std::span<const unsigned char> bytes, char* out);

}  // namespace pictitle
