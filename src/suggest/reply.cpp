// A small JSON reader for the one record the program reads, written by hand
// because the rules it must keep are not those of the JSON libraries at
// hand: invalid UTF-8 and lone surrogates become U+FFFD instead of failing
// the parse, syntax errors name the offending character and where it was
// met, member names match without regard to case, and a wrong type deep in
// the choices is reported only after the whole body was read. Adapting a
// general library to all of that would take more code than this reader.
#include "suggest/reply.hpp"

#include <optional>
#include <utility>

#include "base/text.hpp"

namespace pictitle {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The character at `text[pos]` in single quotes, as a message shows it:
// printable characters as they are, others as escapes ('\n', '\x01',
// '\u200b'); a byte that is not valid UTF-8 as '\xNN'.
std::string quoteCharAt(std::string_view text, std::size_t pos) {
  return quote(text.substr(pos, decodeUtf8(text, pos).length), '\'');
}

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

// Checks that the text is one JSON value with only white space around it.
// Open containers are kept on an explicit stack, so nesting depth is bounded
// by memory only, not by the call stack.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : text_(text) {}

  [[nodiscard]] std::expected<void, Error> check() {
    std::vector<char> open;
    skipSpace();
    for (;;) {
      // A value starts here.
      if (atEnd()) return std::unexpected(unexpectedEnd());
      switch (text_[pos_]) {
        case '{':
          ++pos_;
          skipSpace();
          if (atEnd()) return std::unexpected(unexpectedEnd());
          if (text_[pos_] != '}') {
            open.push_back('{');
            if (auto key = scanKey(); !key) return key;
            continue;
          }
          ++pos_;
          break;
        case '[':
          ++pos_;
          skipSpace();
          if (atEnd()) return std::unexpected(unexpectedEnd());
          if (text_[pos_] != ']') {
            open.push_back('[');
            continue;
          }
          ++pos_;
          break;
        case '"':
          if (auto string = scanString(); !string) return string;
          break;
        case 't':
          if (auto literal = scanLiteral("true"); !literal) return literal;
          break;
        case 'f':
          if (auto literal = scanLiteral("false"); !literal) return literal;
          break;
        case 'n':
          if (auto literal = scanLiteral("null"); !literal) return literal;
          break;
        default:
          if (text_[pos_] != '-' && !isAsciiDigit(text_[pos_])) {
            return std::unexpected(invalid("looking for beginning of value"));
          }
          if (auto number = scanNumber(); !number) return number;
          break;
      }

      // A value ended: close what it ends, until another value is due.
      for (;;) {
        skipSpace();
        if (open.empty()) {
          if (!atEnd()) {
            return std::unexpected(invalid("after top-level value"));
          }
          return {};
        }
        if (atEnd()) return std::unexpected(unexpectedEnd());
        const char c = text_[pos_];
        const bool inObject = open.back() == '{';
        if (c == (inObject ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') {
          return std::unexpected(invalid(inObject
                                             ? "after object key:value pair"
                                             : "after array element"));
        }
        ++pos_;
        skipSpace();
        if (inObject) {
          if (atEnd()) return std::unexpected(unexpectedEnd());
          if (auto key = scanKey(); !key) return key;
        }
        break;
      }
    }
  }

 private:
  [[nodiscard]] bool atEnd() const { return pos_ >= text_.size(); }

  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_])) ++pos_;
  }

  [[nodiscard]] Error invalid(std::string_view where) const {
    std::string message = "invalid character ";
    message += quoteCharAt(text_, pos_);
    message += ' ';
    message += where;
    return Error(std::move(message));
  }

  // At a member's key (not at the end): the key, the colon and the blanks
  // before the value.
  [[nodiscard]] std::expected<void, Error> scanKey() {
    if (text_[pos_] != '"') {
      return std::unexpected(
          invalid("looking for beginning of object key string"));
    }
    if (auto string = scanString(); !string) return string;
    skipSpace();
    if (atEnd()) return std::unexpected(unexpectedEnd());
    if (text_[pos_] != ':') return std::unexpected(invalid("after object key"));
    ++pos_;
    skipSpace();
    return {};
  }

  // At the opening quote.
  [[nodiscard]] std::expected<void, Error> scanString() {
    ++pos_;
    for (;;) {
      if (atEnd()) return std::unexpected(unexpectedEnd());
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(invalid("in string literal"));
      }
      ++pos_;
      if (c != '\\') continue;
      if (atEnd()) return std::unexpected(unexpectedEnd());
      const char escape = text_[pos_];
      if (escape == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (atEnd()) return std::unexpected(unexpectedEnd());
          if (hexDigitValue(text_[pos_]) < 0) {
            return std::unexpected(
                invalid("in \\u hexadecimal character escape"));
          }
        }
      } else if (std::string_view("\"\\/bfnrt").find(escape) !=
                 std::string_view::npos) {
        ++pos_;
      } else {
        return std::unexpected(invalid("in string escape code"));
      }
    }
  }

  // At the first character, a minus sign or a digit.
  [[nodiscard]] std::expected<void, Error> scanNumber() {
    auto digits = [this] {
      while (!atEnd() && isAsciiDigit(text_[pos_])) ++pos_;
    };
    if (text_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return std::unexpected(unexpectedEnd());
    }
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (isAsciiDigit(text_[pos_])) {
      digits();
    } else {
      return std::unexpected(invalid("in numeric literal"));
    }
    if (!atEnd() && text_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return std::unexpected(unexpectedEnd());
      if (!isAsciiDigit(text_[pos_])) {
        return std::unexpected(
            invalid("after decimal point in numeric literal"));
      }
      digits();
    }
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (atEnd()) return std::unexpected(unexpectedEnd());
      if (text_[pos_] == '+' || text_[pos_] == '-') {
        ++pos_;
        if (atEnd()) return std::unexpected(unexpectedEnd());
      }
      if (!isAsciiDigit(text_[pos_])) {
        return std::unexpected(invalid("in exponent of numeric literal"));
      }
      digits();
    }
    return {};
  }

  // At the literal's first letter, which is known to match.
  [[nodiscard]] std::expected<void, Error> scanLiteral(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return std::unexpected(unexpectedEnd());
      if (text_[pos_] != word[i]) {
        std::string where = "in literal ";
        where += word;
        where += " (expecting '";
        where += word[i];
        where += "')";
        return std::unexpected(invalid(where));
      }
    }
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether the member name `key` names the member `name` (lower-case ASCII
// letters and underscores): equal, or equal under Unicode simple case
// folding. For such names folding adds to ASCII case only two characters:
// U+017F (long s) folds to s and U+212A (Kelvin sign) to k.
bool namesMember(std::string_view key, std::string_view name) {
  std::size_t pos = 0;
  for (const char want : name) {
    if (pos >= key.size()) return false;
    const Utf8Char ch = decodeUtf8(key, pos);
    pos += ch.length;
    const char32_t got = ch.codePoint;
    const bool same = got == static_cast<char32_t>(want) ||
                      (want >= 'a' && want <= 'z' &&
                       got == static_cast<char32_t>(want - 'a' + 'A')) ||
                      (want == 's' && got == 0x17F) ||
                      (want == 'k' && got == 0x212A);
    if (!same) return false;
  }
  return pos == key.size();
}

// Decodes text that passed the SyntaxChecker, so it never meets a syntax
// fault or the end of the text unexpectedly. The named members sit at a
// fixed depth; everything else is skipped by a flat scan.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  [[nodiscard]] std::expected<OpenAIResponse, Error> decode() {
    OpenAIResponse response;
    skipSpace();
    if (peek() == '{') {
      forEachMember([&](std::string_view key) {
        if (namesMember(key, "choices")) {
          decodeChoices(response.Choices);
        } else {
          skipValue();
        }
      });
    } else if (peek() == 'n') {
      skipValue();
    } else {
      typeError("", "object");
      skipValue();
    }
    if (firstError_) return std::unexpected(std::move(*firstError_));
    return response;
  }

 private:
  [[nodiscard]] char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  // The JSON kind of the value at pos_, as a type error names it.
  [[nodiscard]] std::string_view kind() const {
    switch (peek()) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  // Keeps the first wrong type met for the value at pos_.
  void typeError(std::string_view path, std::string_view expected) {
    if (firstError_) return;
    std::string message = "json: cannot unmarshal ";
    message += kind();
    if (path.empty()) {
      message += " into value";
    } else {
      message += " into field ";
      message += path;
    }
    message += " of type ";
    message += expected;
    firstError_.emplace(std::move(message));
  }

  void skipString() {
    ++pos_;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  void skipValue() {
    const char c = peek();
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      std::size_t depth = 0;
      do {
        const char d = peek();
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0);
    } else {
      while (pos_ < text_.size() &&
             std::string_view(",:]} \t\r\n").find(text_[pos_]) ==
                 std::string_view::npos) {
        ++pos_;
      }
    }
  }

  [[nodiscard]] char32_t hex4(std::size_t at) const {
    char32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      const int digit = hexDigitValue(c);
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
  }

  // The string at pos_ with its escapes undone, as valid UTF-8.
  [[nodiscard]] std::string readString() {
    std::string out;
    ++pos_;
    for (;;) {
      const char c = text_[pos_];
      if (c == '"') break;
      if (c != '\\') {
        const Utf8Char ch = decodeUtf8(text_, pos_);
        if (ch.valid) {
          out.append(text_.substr(pos_, ch.length));
        } else {
          appendUtf8(out, 0xFFFD);
        }
        pos_ += ch.length;
        continue;
      }
      const char escape = text_[pos_ + 1];
      pos_ += 2;
      switch (escape) {
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'u':
          break;
        default:
          out += escape;
          continue;  // '"', '\\' or '/'
      }
      char32_t codePoint = hex4(pos_);
      pos_ += 4;
      if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
        // Only a high surrogate followed by an escaped low one is a pair;
        // anything else stands for U+FFFD and the next escape is read anew.
        char32_t low = 0;
        if (codePoint < 0xDC00 && text_[pos_] == '\\' &&
            text_[pos_ + 1] == 'u') {
          low = hex4(pos_ + 2);
        }
        if (low >= 0xDC00 && low <= 0xDFFF) {
          codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        } else {
          codePoint = 0xFFFD;
        }
      }
      appendUtf8(out, codePoint);
    }
    ++pos_;
    return out;
  }

  // At '{': calls onMember(key) with pos_ at each member's value, which
  // onMember must consume.
  template <typename OnMember>
  void forEachMember(OnMember onMember) {
    ++pos_;
    skipSpace();
    while (peek() != '}') {
      const std::string key = readString();
      skipSpace();
      ++pos_;  // ':'
      skipSpace();
      onMember(key);
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
      }
    }
    ++pos_;
  }

  // At '[': calls onElement() with pos_ at each element, which onElement
  // must consume.
  template <typename OnElement>
  void forEachElement(OnElement onElement) {
    ++pos_;
    skipSpace();
    while (peek() != ']') {
      onElement();
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
      }
    }
    ++pos_;
  }

  void decodeChoices(std::vector<ResponseChoice>& choices) {
    if (peek() == '[') {
      choices.clear();
      forEachElement([&] {
        choices.emplace_back();
        decodeChoice(choices.back());
      });
      return;
    }
    if (peek() == 'n') {
      choices.clear();
    } else {
      typeError("choices", "array");
    }
    skipValue();
  }

  void decodeChoice(ResponseChoice& choice) {
    if (peek() == '{') {
      forEachMember([&](std::string_view key) {
        if (namesMember(key, "message")) {
          decodeMessage(choice.Message);
        } else {
          skipValue();
        }
      });
      return;
    }
    if (peek() != 'n') typeError("choices", "object");
    skipValue();
  }

  void decodeMessage(ResponseMessage& message) {
    message = {};
    if (peek() == '{') {
      forEachMember([&](std::string_view key) {
        if (namesMember(key, "content")) {
          decodeContent(message.Content);
        } else {
          skipValue();
        }
      });
      return;
    }
    if (peek() != 'n') typeError("choices.message", "object");
    skipValue();
  }

  void decodeContent(std::string& content) {
    if (peek() == '"') {
      content = readString();
      return;
    }
    content.clear();
    if (peek() != 'n') typeError("choices.message.content", "string");
    skipValue();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Error> firstError_;
};

}  // namespace

std::expected<OpenAIResponse, Error> decodeOpenAIResponse(
    std::string_view body) {
  if (auto syntax = SyntaxChecker(body).check(); !syntax) {
    return std::unexpected(std::move(syntax.error()));
  }
  return Decoder(body).decode();
}

}  // namespace pictitle
