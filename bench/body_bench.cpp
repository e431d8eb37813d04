// Micro-benchmark of the request body's producers, without a network:
// the Base64 encoder on an input in memory (as dispatched, each kernel the
// processor runs, and a plain one-character-per-lookup encoder for
// comparison), and the whole request body streamed from an image file (in
// the page cache) as the transfer reads it, in pieces of the upload
// buffer's size.
//
// Usage: body_bench [MIB]      (default 64)
// Prints one line per producer: output bytes per second, the best of
// several passes.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "suggest/request.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1024 * 1024;  // the upload buffer's size
constexpr int kPasses = 15;

// One character per lookup, as a straightforward encoder writes it.
std::size_t plainEncode(std::span<const unsigned char> in, char* out) {
  constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char* start = out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 0x3) << 4) | (b1 >> 4)];
    *out++ = kAlphabet[((b1 & 0xF) << 2) | (b2 >> 6)];
    *out++ = kAlphabet[b2 & 0x3F];
  }
  if (i < in.size()) {
    pictitle::encodeBase64(in.subspan(i), out);
    out += 4;
  }
  return static_cast<std::size_t>(out - start);
}

// Runs `produce` (which returns the bytes it made) kPasses times; prints
// the best rate.
template <typename Produce>
void report(const char* name, Produce produce) {
  double best = 0;
  std::uint64_t bytes = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto start = Clock::now();
    bytes = produce();
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds > 0)
      best = std::max(best, static_cast<double>(bytes) / seconds);
  }
  std::printf("%-28s %8.2f GB/s  (%llu bytes out per pass)\n", name, best / 1e9,
              static_cast<unsigned long long>(bytes));
}

volatile char sink;

}  // namespace

int main(int argc, char* argv[]) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  std::vector<unsigned char> image(mib * 1024 * 1024);
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
    const std::uint64_t value = random();
    for (int k = 0; k < 8; ++k)
      image[i + k] = static_cast<unsigned char>(value >> (8 * k));
  }
  // Output into one buffer of the upload buffer's size, as the transfer does.
  std::vector<char> out(kChunk);
  const std::size_t inChunk = kChunk / 4 * 3;

  auto encodeWith = [&](auto encoder) {
    std::uint64_t total = 0;
    const std::span<const unsigned char> all(image);
    for (std::size_t at = 0; at < all.size(); at += inChunk) {
      const std::size_t count = std::min(inChunk, all.size() - at);
      total += encoder(all.subspan(at, count), out.data());
      sink = out[0];
    }
    return total;
  };
  report("base64, dispatched",
         [&] { return encodeWith(pictitle::encodeBase64); });
  const struct {
    pictitle::Base64Kernel kernel;
    const char* name;
  } kernels[] = {
      {pictitle::Base64Kernel::kSSSE3, "base64, SSSE3"},
      {pictitle::Base64Kernel::kScalar, "base64, table of pairs"},
  };
  for (const auto& row : kernels) {
    if (!pictitle::base64KernelSupported(row.kernel)) continue;
    report(row.name, [&] {
      return encodeWith([&](std::span<const unsigned char> in, char* to) {
        return pictitle::encodeBase64With(row.kernel, in, to);
      });
    });
  }
  report("base64, one char per lookup",
         [&] { return encodeWith(plainEncode); });

  // The body streamed from a file holding the same bytes.
  char path[] = "/tmp/body_bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, image.data(), image.size()) !=
                    static_cast<ssize_t>(image.size())) {
    std::perror("body_bench: temporary image");
    return 1;
  }
  close(fd);
  auto file = pictitle::openRegularFile(path);
  unlink(path);
  if (!file) {
    std::fprintf(stderr, "body_bench: %s\n", file.error().message().c_str());
    return 1;
  }
  auto body = pictitle::encodeOpenAIRequest(
      pictitle::imageFromFile(std::move(*file), path), "jpg", "m", 0);
  if (!body) return 1;
  report("request body from the file", [&] {
    std::uint64_t offset = 0;
    for (;;) {
      const auto got = body->readAt(offset, out);
      if (!got || *got == 0) break;
      offset += *got;
      sink = out[0];
    }
    return offset;
  });
  return 0;
}
