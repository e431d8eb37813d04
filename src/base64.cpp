#include "base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace pictitle {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

// The two characters of every 12-bit value, the high six bits first, as a
// 16-bit word laid out in memory in that order.
using PairTable = std::array<std::uint16_t, 4096>;

constexpr PairTable makePairTable() {
  PairTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto first = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const auto second = static_cast<unsigned char>(kAlphabet[i & 0x3F]);
    table[i] = static_cast<std::uint16_t>(
        std::endian::native == std::endian::little ? first | (second << 8)
                                                   : (first << 8) | second);
  }
  return table;
}

constexpr PairTable kPairs = makePairTable();

inline void putPair(char* out, std::uint32_t twelveBits) {
  std::memcpy(out, &kPairs[twelveBits], 2);
}

inline std::uint64_t loadBigEndian(const unsigned char* in) {
  std::uint64_t word;
  std::memcpy(&word, in, 8);
  if constexpr (std::endian::native == std::endian::little) {
    word = __builtin_bswap64(word);
  }
  return word;
}

// The 24 bits of the group of three bytes at `in`.
inline std::uint32_t group(const unsigned char* in) {
  return (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
}

}  // namespace

std::size_t encodeBase64(std::span<const unsigned char> bytes, char* out) {
  const unsigned char* in = bytes.data();
  const unsigned char* const end = in + bytes.size();
  char* const start = out;

  // Four groups per step from two 64-bit loads, read as big-endian words so
  // that the groups' bits are in order. Each load covers two groups and two
  // bytes it does not use, so the step needs 14 bytes in reach. The table
  // (8 KiB) stays in L1.
  while (end - in >= 14) {
    const std::uint64_t a = loadBigEndian(in);
    const std::uint64_t b = loadBigEndian(in + 6);
    putPair(out, static_cast<std::uint32_t>(a >> 52));
    putPair(out + 2, static_cast<std::uint32_t>(a >> 40) & 0xFFF);
    putPair(out + 4, static_cast<std::uint32_t>(a >> 28) & 0xFFF);
    putPair(out + 6, static_cast<std::uint32_t>(a >> 16) & 0xFFF);
    putPair(out + 8, static_cast<std::uint32_t>(b >> 52));
    putPair(out + 10, static_cast<std::uint32_t>(b >> 40) & 0xFFF);
    putPair(out + 12, static_cast<std::uint32_t>(b >> 28) & 0xFFF);
    putPair(out + 14, static_cast<std::uint32_t>(b >> 16) & 0xFFF);
    in += 12;
    out += 16;
  }
  while (end - in >= 3) {
    const std::uint32_t g = group(in);
    putPair(out, g >> 12);
    putPair(out + 2, g & 0xFFF);
    in += 3;
    out += 4;
  }
  if (end - in == 2) {
    const std::uint32_t g = (std::uint32_t{in[0]} << 16) | (in[1] << 8);
    putPair(out, g >> 12);
    out[2] = kAlphabet[(g >> 6) & 0x3F];
    out[3] = '=';
    out += 4;
  } else if (end - in == 1) {
    putPair(out, std::uint32_t{in[0]} << 4);
    out[2] = '=';
    out[3] = '=';
    out += 4;
  }
  return static_cast<std::size_t>(out - start);
}

std::size_t encodeBase64At(std::span<const unsigned char> bytes,
                           std::uint64_t textOffset, std::span<char> out) {
  const std::uint64_t textLength = base64Length(bytes.size());
  if (textOffset >= textLength || out.empty()) return 0;
  const auto count = static_cast<std::size_t>(
      std::min<std::uint64_t>(out.size(), textLength - textOffset));

  // Group indices fit std::size_t: textOffset < textLength, which is
  // derived from a span's size.
  auto groupIndex = static_cast<std::size_t>(textOffset / 4);
  std::size_t done = 0;
  char quad[4];
  // Encodes group `index` (whole, or the padded last one) at `to`.
  auto encodeGroup = [&](std::size_t index, char* to) {
    const std::size_t first = index * 3;
    encodeBase64(
        bytes.subspan(first, std::min<std::size_t>(3, bytes.size() - first)),
        to);
  };

  if (const auto skip = static_cast<std::size_t>(textOffset % 4); skip != 0) {
    encodeGroup(groupIndex++, quad);
    done = std::min(count, 4 - skip);
    std::memcpy(out.data(), quad + skip, done);
  }
  if (const std::size_t whole = (count - done) / 4; whole != 0) {
    const std::size_t first = groupIndex * 3;
    const std::size_t last = std::min(bytes.size(), first + whole * 3);
    done += encodeBase64(bytes.subspan(first, last - first), out.data() + done);
    groupIndex += whole;
  }
  if (done < count) {
    encodeGroup(groupIndex, quad);
    std::memcpy(out.data() + done, quad, count - done);
    done = count;
  }
  return done;
}

}  // namespace pictitle
