#include "http/gzip.hpp"

#include <string>

#include <gtest/gtest.h>

#include "test_server.hpp"

namespace pictitle::http {
namespace {

using pictitle::testing::gzipCompress;

// Feeds `data` in pieces of `piece` bytes; the decoded text or the cause.
std::string decode(const std::string& data, std::size_t piece,
                   std::uint64_t limit) {
  GzipDecoder decoder(limit);
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    if (auto fed = decoder.feed(std::string_view(data).substr(at, piece), out);
        !fed) {
      EXPECT_LE(out.size(), limit);
      return "error: " + fed.error();
    }
  }
  if (auto finished = decoder.finish(); !finished) {
    return "error: " + finished.error();
  }
  return out;
}

TEST(GzipDecoderTest, DecodesMembersFedInAnyPieces) {
  const std::string text = "hello gzip world";
  const std::string two = gzipCompress("hello ") + gzipCompress("world");
  for (std::size_t piece : {1u, 7u, 4096u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(decode(gzipCompress(text), piece, 1024), text);
    EXPECT_EQ(decode(two, piece, 1024), "hello world");
    EXPECT_EQ(decode("", piece, 1024), "");
  }
}

TEST(GzipDecoderTest, NeverProducesMoreThanTheLimit) {
  const std::string bomb =
      gzipCompress(std::string(std::size_t{48} << 20, 'a'));
  struct Row {
    const char* name;
    std::string data;
    std::uint64_t limit;
    std::string expected;
  } const rows[] = {
      {"exactly the limit", gzipCompress(std::string(1000, 'b')), 1000,
       std::string(1000, 'b')},
      {"one byte over", gzipCompress(std::string(1001, 'b')), 1000,
       "error: reply body too large (over 1000 bytes)"},
      {"over, in a second member",
       gzipCompress(std::string(600, 'b')) +
           gzipCompress(std::string(600, 'c')),
       1000, "error: reply body too large (over 1000 bytes)"},
      {"48 MiB from 48 KiB", bomb, std::uint64_t{16} << 20,
       "error: reply body too large (over 16 MiB)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode(row.data, 65536, row.limit), row.expected);
  }
}

TEST(GzipDecoderTest, NamesWhatIsWrongWithABrokenStream) {
  const std::string whole = gzipCompress("some reply text");
  std::string badChecksum = whole;
  badChecksum[badChecksum.size() - 6] ^= 0x55;  // inside the CRC-32
  std::string badLength = whole;
  badLength[badLength.size() - 1] ^= 0x01;  // inside ISIZE
  std::string badDeflate = whole;
  badDeflate[10] = '\xff';  // a reserved block type
  struct Row {
    const char* name;
    std::string data;
    const char* cause;
  } const rows[] = {
      {"not gzip", "{\"choices\":[]}", "error: gzip: invalid header"},
      {"cut off", whole.substr(0, whole.size() - 5), "error: unexpected EOF"},
      {"header only", whole.substr(0, 4), "error: unexpected EOF"},
      {"bad checksum", badChecksum, "error: gzip: invalid checksum"},
      {"bad length", badLength, "error: gzip: invalid checksum"},
      {"bad deflate data", badDeflate, "error: flate: corrupt input"},
      {"garbage after a member", whole + "trailing",
       "error: gzip: invalid header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode(row.data, 3, 1024), row.cause);
  }
}

TEST(TooLargeCauseTest, NamesTheLimitInMiBWhenWhole) {
  EXPECT_EQ(tooLargeCause(16 << 20), "reply body too large (over 16 MiB)");
  EXPECT_EQ(tooLargeCause(65536), "reply body too large (over 65536 bytes)");
}

}  // namespace
}  // namespace pictitle::http
