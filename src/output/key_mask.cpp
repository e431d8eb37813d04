#include "output/key_mask.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace pictitle {

namespace {

// Finds one key in a text, each character of it in any form an echo may
// write it in. Several forms can fit at one place ("\\" may be a backslash
// written as itself or the start of an escape), so the match keeps the set
// of text offsets reachable after each character of the key, as an NFA does,
// instead of trying the choices one after the other, which could take time
// exponential in the key's length.
class SecretMatcher {
 public:
  explicit SecretMatcher(std::string_view secret) {
    for (std::size_t pos = 0; pos < secret.size();) {
      const Utf8Char ch = decodeUtf8(secret, pos);
      chars_.push_back({secret.substr(pos, ch.length), ch.codePoint, ch.valid});
      pos += ch.length;
    }
    const auto first = static_cast<unsigned char>(secret.front());
    mayStart_[first] = true;
    mayStart_['%'] = true;
    mayStart_['\\'] = true;
    if (first == ' ') mayStart_['+'] = true;
  }

  // The end of the longest occurrence that starts at text[pos], or 0.
  [[nodiscard]] std::size_t longestAt(std::string_view text, std::size_t pos) {
    if (!mayStart_[static_cast<unsigned char>(text[pos])]) return 0;
    // A text byte that starts no escape ('%', '\\', '+') can only be a
    // one-byte character of the key written as itself: such bytes are
    // compared directly, and the general match starts at the first other.
    std::size_t at = pos;
    std::size_t matched = 0;
    for (; matched < chars_.size(); ++matched, ++at) {
      const Char& ch = chars_[matched];
      if (ch.bytes.size() != 1 || at >= text.size()) break;
      const char c = text[at];
      if (c == '%' || c == '\\' || c == '+') break;
      if (c != ch.bytes[0]) return 0;
    }
    if (matched == chars_.size()) return at;
    now_.assign(1, at);
    for (std::size_t i = matched; i < chars_.size(); ++i) {
      const Char& ch = chars_[i];
      next_.clear();
      for (const std::size_t from : now_) step(text, from, ch);
      if (next_.empty()) return 0;
      if (next_.size() > 1) {
        std::sort(next_.begin(), next_.end());
        next_.erase(std::unique(next_.begin(), next_.end()), next_.end());
      }
      now_.swap(next_);
    }
    return now_.back();
  }

 private:
  struct Char {
    std::string_view bytes;
    char32_t codePoint;
    bool valid;
  };

  // The value of the two hexadecimal digits at text[at], or -1.
  static int hexByte(std::string_view text, std::size_t at) {
    if (text.size() - at < 2) return -1;
    const int high = hexDigitValue(text[at]);
    const int low = hexDigitValue(text[at + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
  }

  // The value of the escape "\uXXXX" at text[at], or -1.
  static long unicodeEscape(std::string_view text, std::size_t at) {
    if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') {
      return -1;
    }
    const int high = hexByte(text, at + 2);
    const int low = hexByte(text, at + 4);
    return high < 0 || low < 0 ? -1 : high * 256L + low;
  }

  // Adds to next_ every offset where `ch`, written from text[at] on, ends.
  void step(std::string_view text, std::size_t at, const Char& ch) {
    // Byte by byte, each as itself or percent-encoded. Offsets after j bytes
    // lie between at + j and at + 3j, so at most five for four bytes.
    std::array<std::size_t, 5> ends{at};
    std::size_t count = 1;
    for (const char byte : ch.bytes) {
      std::array<std::size_t, 5> following{};
      std::size_t found = 0;
      auto add = [&](std::size_t end) {
        if (std::find(following.begin(), following.begin() + found, end) ==
            following.begin() + found) {
          following[found++] = end;
        }
      };
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t u = ends[i];
        if (u >= text.size()) continue;
        if (text[u] == byte || (byte == ' ' && text[u] == '+')) add(u + 1);
        if (text[u] == '%' &&
            hexByte(text, u + 1) == static_cast<unsigned char>(byte)) {
          add(u + 3);
        }
      }
      ends = following;
      count = found;
    }
    next_.insert(next_.end(), ends.begin(), ends.begin() + count);

    // The whole character as one JSON escape.
    if (text.size() - at < 2 || text[at] != '\\') return;
    if (ch.bytes.size() == 1 && jsonEscapedByte(text[at + 1]) == ch.bytes[0]) {
      next_.push_back(at + 2);
    }
    if (!ch.valid) return;
    const long unit = unicodeEscape(text, at);
    if (ch.codePoint < 0x10000) {
      if (unit == static_cast<long>(ch.codePoint)) next_.push_back(at + 6);
      return;
    }
    const long offset = static_cast<long>(ch.codePoint) - 0x10000;
    if (unit == 0xD800 + (offset >> 10) &&
        unicodeEscape(text, at + 6) == 0xDC00 + (offset & 0x3FF)) {
      next_.push_back(at + 12);
    }
  }

  std::vector<Char> chars_;
  std::array<bool, 256> mayStart_{};
  std::vector<std::size_t> now_;
  std::vector<std::size_t> next_;
};

}  // namespace

std::string maskSecret(std::string text, std::string_view secret) {
  return maskSecrets(std::move(text), {std::string(secret)});
}

std::string maskSecrets(std::string text,
                        const std::vector<std::string>& secrets) {
  std::vector<SecretMatcher> matchers;
  for (const std::string& secret : secrets) {
    const std::string_view sent = trim(secret, " \t\r\n");
    if (sent.size() >= kMinMaskedSecretSize) matchers.emplace_back(sent);
    if (secret.size() >= kMinMaskedSecretSize && secret != sent) {
      matchers.emplace_back(secret);
    }
  }
  if (matchers.empty()) return text;

  // The result is written over the text itself, behind the place being
  // looked at: a run of at least eight bytes becomes three, and a run's
  // "***" is written only once the run has ended.
  const std::string_view view = text;
  char* const data = text.data();
  std::size_t written = 0;  // data[0, written) is the result so far
  std::size_t pending = 0;  // view[pending, pos) is still to be copied
  bool hiding = false;
  std::size_t hiddenEnd = 0;  // the end of the run being hidden
  auto copyPending = [&](std::size_t to) {
    if (written != pending) {
      std::memmove(data + written, data + pending, to - pending);
    }
    written += to - pending;
    pending = to;
  };
  auto endRun = [&] {
    constexpr std::string_view kMask = "***";
    std::copy(kMask.begin(), kMask.end(), data + written);
    written += kMask.size();
    pending = hiddenEnd;
    hiding = false;
  };
  for (std::size_t pos = 0; pos < view.size(); ++pos) {
    if (hiding && pos >= hiddenEnd) endRun();
    std::size_t end = 0;
    for (SecretMatcher& matcher : matchers) {
      end = std::max(end, matcher.longestAt(view, pos));
    }
    if (end == 0) continue;
    if (!hiding) {
      copyPending(pos);
      hiding = true;
    }
    hiddenEnd = std::max(hiddenEnd, end);
  }
  if (hiding) endRun();
  copyPending(view.size());
  text.resize(written);
  return text;
}

}  // namespace pictitle
