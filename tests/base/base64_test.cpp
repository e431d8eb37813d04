#include "base/base64.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace pictitle {
namespace {

std::span<const unsigned char> bytesOf(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string encode(std::span<const unsigned char> bytes) {
  std::string text(base64Length(bytes.size()), '\0');
  EXPECT_EQ(encodeBase64(bytes, text.data()), text.size());
  return text;
}

// A plain bit-by-bit encoder to compare with.
std::string referenceEncode(std::span<const unsigned char> bytes) {
  constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::vector<unsigned char> randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

// `size` bytes that end where a page begins that may be neither read nor
// written, so that a kernel reading or writing one byte past the end
// crashes in every build, not only under the sanitizers.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t room = (size + page - 1) / page * page;
    length_ = room + page;
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<unsigned char*>(base);
    if (mprotect(base_ + room, page, PROT_NONE) != 0) {
      munmap(base_, length_);
      throw std::bad_alloc();
    }
    data_ = base_ + room - size;
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer() { munmap(base_, length_); }

  [[nodiscard]] unsigned char* data() const { return data_; }
  [[nodiscard]] std::span<unsigned char> bytes() const {
    return {data_, size_};
  }
  [[nodiscard]] char* chars() const { return reinterpret_cast<char*>(data_); }

 private:
  std::size_t size_;
  std::size_t length_ = 0;
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
};

TEST(Base64Test, EncodesTheVectorsOfRfc4648) {
  const struct {
    std::string_view input;
    std::string_view text;
  } rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(base64Length(row.input.size()), row.text.size());
    EXPECT_EQ(encode(bytesOf(row.input)), row.text);
  }
}

TEST(Base64Test, UsesTheWholeAlphabetAndEveryByteValue) {
  // 0x00 0x10 0x83 0x10 0x51 0x87 ... spells the alphabet in order.
  const std::vector<unsigned char> alphabet = {
      0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F,
      0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9B, 0x71, 0xD7, 0x9F,
      0x82, 0x18, 0xA3, 0x92, 0x59, 0xA7, 0xA2, 0x9A, 0xAB, 0xB2, 0xDB, 0xAF,
      0xC3, 0x1C, 0xB3, 0xD3, 0x5D, 0xB7, 0xE3, 0x9E, 0xBB, 0xF3, 0xDF, 0xBF};
  EXPECT_EQ(encode(alphabet),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

  std::vector<unsigned char> everyByte;
  for (int i = 0; i < 256; ++i)
    everyByte.push_back(static_cast<unsigned char>(i));
  EXPECT_EQ(encode(everyByte), referenceEncode(everyByte));
}

TEST(Base64Test, AgreesWithThePlainEncoderForEveryLengthAndTail) {
  // Lengths across the four-group steps and the single groups after them,
  // each with tails of zero, one and two bytes; then a long random input.
  const std::vector<unsigned char> data = randomBytes(100'003, 1);
  const std::span<const unsigned char> all(data);
  for (std::size_t size = 0; size <= 64; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(encode(all.first(size)), referenceEncode(all.first(size)));
  }
  EXPECT_EQ(encode(all), referenceEncode(all));
}

TEST(Base64Test, EveryKernelAgreesWithThePlainEncoder) {
  // Each length up to 200 crosses the vector step (12 bytes), the room it
  // needs past its last byte and the scalar tail; each input
  // and output ends at a guard page, so that a read or a write past either
  // end crashes. Then long inputs, and the dispatched encoder against the
  // scalar one.
  const struct {
    Base64Kernel kernel;
    const char* name;
  } kernels[] = {{Base64Kernel::kScalar, "scalar"},
                 {Base64Kernel::kSSSE3, "SSSE3"}};
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 200; ++size) sizes.push_back(size);
  for (const std::size_t size : {4096, 65'535, 65'536, 1'048'577})
    sizes.push_back(size);
  for (const std::size_t size : sizes) {
    const std::vector<unsigned char> random =
        randomBytes(size, static_cast<unsigned>(size) + 5);
    const GuardedBuffer input(size);
    std::copy(random.begin(), random.end(), input.data());
    const std::span<const unsigned char> data = input.bytes();
    const std::string expected = referenceEncode(data);
    const std::size_t length = base64Length(size);
    const GuardedBuffer scalar(length);
    ASSERT_EQ(encodeBase64With(Base64Kernel::kScalar, data, scalar.chars()),
              length);
    const GuardedBuffer dispatched(length);
    ASSERT_EQ(encodeBase64(data, dispatched.chars()), length);
    EXPECT_EQ(std::string_view(dispatched.chars(), length),
              std::string_view(scalar.chars(), length))
        << size << " bytes";
    for (const auto& row : kernels) {
      if (!base64KernelSupported(row.kernel)) continue;
      SCOPED_TRACE(std::string(row.name) + ", " + decimal(size) + " bytes");
      const GuardedBuffer out(length);
      ASSERT_EQ(encodeBase64With(row.kernel, data, out.chars()), length);
      ASSERT_EQ(std::string_view(out.chars(), length), expected);
    }
  }
}

TEST(Base64Test, WritesNoMoreThanTheTextLength) {
  for (std::size_t size = 0; size <= 20; ++size) {
    SCOPED_TRACE(size);
    const std::vector<unsigned char> data = randomBytes(size, 2);
    std::string out(base64Length(size) + 8, '#');
    EXPECT_EQ(encodeBase64(data, out.data()), base64Length(size));
    EXPECT_EQ(out.substr(base64Length(size)), "########");
  }
}

TEST(Base64Test, EncodesAnySliceOfTheTextFromAnyOffset) {
  // Every offset and a range of output sizes, for inputs ending in each tail
  // length: the slice must equal the same slice of the whole text, and the
  // count must stop at the text's end.
  for (const std::size_t size : {0, 1, 2, 3, 4, 5, 13, 14, 15, 40}) {
    const std::vector<unsigned char> data = randomBytes(size, 3);
    const std::string whole = referenceEncode(data);
    for (std::size_t offset = 0; offset <= whole.size() + 2; ++offset) {
      for (std::size_t room = 0; room <= 21; ++room) {
        SCOPED_TRACE(decimal(size) + " bytes, offset " + decimal(offset) +
                     ", room " + decimal(room));
        std::string out(room + 1, '#');
        const std::size_t count =
            encodeBase64At(data, offset, std::span<char>(out.data(), room));
        const std::string expected =
            offset < whole.size() ? whole.substr(offset, room) : "";
        ASSERT_EQ(count, expected.size());
        EXPECT_EQ(out.substr(0, count), expected);
        EXPECT_EQ(out.substr(count), std::string(room + 1 - count, '#'));
      }
    }
  }
}

TEST(Base64Test, PiecesFromAlignedWindowsMakeTheWholeText) {
  // How a long input is encoded without holding it: windows of whole groups
  // read one after the other, each encoded into pieces of odd sizes.
  const std::vector<unsigned char> data = randomBytes(10'000, 4);
  const std::string whole = referenceEncode(data);
  for (const std::size_t window : {3, 300, 3000, 9999}) {
    SCOPED_TRACE(window);
    std::string joined;
    for (std::size_t first = 0; first < data.size(); first += window) {
      const std::span<const unsigned char> bytes =
          std::span(data).subspan(first, std::min(window, data.size() - first));
      char piece[7];
      for (std::uint64_t at = 0;;) {
        const std::size_t count = encodeBase64At(bytes, at, piece);
        if (count == 0) break;
        joined.append(piece, count);
        at += count;
      }
    }
    EXPECT_EQ(joined, whole);
  }
}

}  // namespace
}  // namespace pictitle
