// A small JSON reader for the one record the program reads, written by hand
// because the rules it must keep are not those of the JSON libraries at
// hand: invalid UTF-8 and lone surrogates become U+FFFD instead of failing
// the parse, syntax errors name the offending character and where it was
// met, member names match without regard to case, and a wrong type deep in
// the choices is reported only after the whole body was read. Adapting a
// general library to all of that would take more code than this reader.
#include "suggest/reply.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// Open containers are kept on an explicit stack of one bit each (object or
// array), so nesting depth is bounded by memory only, not by the call stack:
// the reader holds nothing else beside the record.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : text_(text) {}

  [[nodiscard]] std::expected<void, Error> check() {
    std::vector<bool> open;  // true for an object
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
            open.push_back(true);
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
            open.push_back(false);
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
        const bool inObject = open.back();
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
      } else if (jsonEscapedByte(escape)) {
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
// letters): equal, or equal under Unicode simple case folding. For the
// letters of "choices", "message" and "content" folding adds to ASCII case
// only U+017F (long s), which folds to s.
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
                      (want == 's' && got == 0x17F);
    if (!same) return false;
  }
  return pos == key.size();
}

// The longest member key worth reading: the named members have at most 22
// letters, and of their letters only s folds from a longer character (the
// two bytes of U+017F).
constexpr std::size_t kLongestMemberKey = 32;

std::string contentTooLarge(std::size_t limit) {
  return "content too large (over " + sizeText(limit) + ")";
}

// Reads the OpenAIResponse out of text that passed the SyntaxChecker, so it
// never meets a syntax fault or the end of the text unexpectedly. The named
// members sit at a fixed depth; everything else is skipped by a flat scan.
class ResponseReader {
 public:
  ResponseReader(std::string_view text, std::size_t maxContentBytes)
      : text_(text), maxContentBytes_(maxContentBytes) {}

  [[nodiscard]] std::expected<OpenAIResponse, Error> read() {
    OpenAIResponse response;
    skipSpace();
    if (peek() == '{') {
      forEachMember([&](std::string_view key) {
        if (namesMember(key, "choices")) {
          readChoices(response);
        } else if (namesMember(key, "error")) {
          readError(response.ErrorMessage);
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

  // Keeps the first error met.
  void fail(std::string message) {
    if (!firstError_) firstError_.emplace(std::move(message));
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
    fail(std::move(message));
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

  // Undoes the escapes of the string at `at` (its opening quote), appending
  // the result, as valid UTF-8, to `out` unless it is null, and there only
  // the whole characters that fit in `keep` bytes. Returns the result's
  // length and the offset after the closing quote. Run once without `out`
  // to learn the length, the string is then built in a buffer of exactly
  // its size.
  struct Scanned {
    std::size_t length = 0;
    std::size_t end = 0;
  };
  [[nodiscard]] Scanned scanString(std::size_t at, std::string* out,
                                   std::size_t keep = std::string::npos) const {
    Scanned scanned;
    bool full = false;
    auto append = [&](std::string_view bytes) {
      scanned.length += bytes.size();
      if (out == nullptr || full) return;
      if (bytes.size() > keep - out->size()) {
        // Only the characters before the first that does not fit.
        std::size_t fits = 0;
        while (fits < bytes.size()) {
          const std::size_t next = fits + decodeUtf8(bytes, fits).length;
          if (next > keep - out->size()) break;
          fits = next;
        }
        out->append(bytes.substr(0, fits));
        full = true;
        return;
      }
      out->append(bytes);
    };
    auto appendCodePoint = [&](char32_t codePoint) {
      std::string bytes;  // at most four: never leaves the small buffer
      appendUtf8(bytes, codePoint);
      append(bytes);
    };
    std::size_t pos = at + 1;
    for (;;) {
      const char c = text_[pos];
      if (c == '"') break;
      if (c != '\\') {
        // A run of plain ASCII goes in one piece.
        std::size_t plain = pos;
        while (static_cast<unsigned char>(text_[plain]) < 0x80 &&
               text_[plain] != '"' && text_[plain] != '\\') {
          ++plain;
        }
        if (plain > pos) {
          append(text_.substr(pos, plain - pos));
          pos = plain;
          continue;
        }
        const Utf8Char ch = decodeUtf8(text_, pos);
        if (ch.valid) {
          append(text_.substr(pos, ch.length));
        } else {
          appendCodePoint(0xFFFD);
        }
        pos += ch.length;
        continue;
      }
      const char escape = text_[pos + 1];
      pos += 2;
      if (escape != 'u') {
        const char decoded = *jsonEscapedByte(escape);
        append(std::string_view(&decoded, 1));
        continue;
      }
      char32_t codePoint = hex4(pos);
      pos += 4;
      if (isHighSurrogate(codePoint) || isLowSurrogate(codePoint)) {
        // Only a high surrogate followed by an escaped low one is a pair;
        // anything else stands for U+FFFD and the next escape is read anew.
        char32_t low = 0;
        if (isHighSurrogate(codePoint) && text_[pos] == '\\' &&
            text_[pos + 1] == 'u') {
          low = hex4(pos + 2);
        }
        if (isLowSurrogate(low)) {
          codePoint = joinSurrogates(codePoint, low);
          pos += 6;
        } else {
          codePoint = 0xFFFD;
        }
      }
      appendCodePoint(codePoint);
    }
    scanned.end = pos + 1;
    return scanned;
  }

  // The string at pos_ with its escapes undone, or nullopt (and the string
  // skipped) when it would be longer than `limit`.
  [[nodiscard]] std::optional<std::string> readString(std::size_t limit) {
    const Scanned scanned = scanString(pos_, nullptr);
    if (scanned.length > limit) {
      pos_ = scanned.end;
      return std::nullopt;
    }
    std::string out;
    out.reserve(scanned.length);
    pos_ = scanString(pos_, &out).end;
    return out;
  }

  // The string at pos_, its first kMaxExplanationBytes kept.
  [[nodiscard]] std::string readExplanation() {
    std::string out;
    pos_ = scanString(pos_, &out, kMaxExplanationBytes).end;
    return out;
  }

  // Whether the string at pos_, which is consumed, is not empty.
  [[nodiscard]] bool readNonEmptyString() {
    const Scanned scanned = scanString(pos_, nullptr);
    pos_ = scanned.end;
    return scanned.length > 0;
  }

  // An error as servers send it: an object with a "message", or a string.
  void readError(std::string& message) {
    message.clear();
    if (peek() == '"') {
      message = readExplanation();
    } else if (peek() == '{') {
      forEachMember([&](std::string_view key) {
        if (namesMember(key, "message") && peek() == '"') {
          message = readExplanation();
        } else {
          skipValue();
        }
      });
    } else {
      skipValue();
    }
  }

  // A content filter's verdict: an object of categories, each an object
  // with "filtered" and, for some, "severity".
  void readFilterResults(std::string& categories) {
    categories.clear();
    if (peek() != '{') {
      skipValue();
      return;
    }
    forEachMember([&](std::string_view category) {
      if (peek() != '{') {
        skipValue();
        return;
      }
      bool filtered = false;
      std::string severity;
      forEachMember([&](std::string_view key) {
        if (namesMember(key, "filtered")) {
          filtered = peek() == 't';
          skipValue();
        } else if (namesMember(key, "severity") && peek() == '"') {
          severity = readString(kLongestMemberKey).value_or("");
        } else {
          skipValue();
        }
      });
      if (!filtered || categories.size() >= kMaxExplanationBytes) return;
      if (!categories.empty()) categories += ", ";
      categories += category.empty() ? "unnamed" : category;
      if (!severity.empty()) categories += " (" + severity + ")";
    });
  }

  // At '{': calls onMember(key) with pos_ at each member's value, which
  // onMember must consume. A key too long to name a member is read as "".
  template <typename OnMember>
  void forEachMember(OnMember onMember) {
    ++pos_;
    skipSpace();
    while (peek() != '}') {
      const std::string key = readString(kLongestMemberKey).value_or("");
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

  // At '[': calls onElement(index) with pos_ at each element, which
  // onElement must consume.
  template <typename OnElement>
  void forEachElement(OnElement onElement) {
    ++pos_;
    skipSpace();
    for (std::size_t index = 0; peek() != ']'; ++index) {
      onElement(index);
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
      }
    }
    ++pos_;
  }

  void readChoices(OpenAIResponse& response) {
    response.ChoiceCount = 0;
    response.FirstChoice = {};
    if (peek() == '[') {
      forEachElement([&](std::size_t index) {
        ++response.ChoiceCount;
        // Later choices are read into a scrap record, for their types only,
        // so that a reply of millions of choices costs no more than its bytes.
        ResponseChoice later;
        readChoice(index == 0 ? response.FirstChoice : later, index == 0);
      });
      return;
    }
    if (peek() != 'n') typeError("choices", "array");
    skipValue();
  }

  void readChoice(ResponseChoice& choice, bool kept) {
    if (peek() == '{') {
      forEachMember([&](std::string_view key) {
        if (namesMember(key, "message")) {
          readMessage(choice.Message, kept);
        } else if (!kept || !readChoiceExplanation(choice, key)) {
          skipValue();
        }
      });
      return;
    }
    if (peek() != 'n') typeError("choices", "object");
    skipValue();
  }

  // Reads the value of the choice's member `key` when it is one that
  // explains a missing answer; returns whether it was.
  [[nodiscard]] bool readChoiceExplanation(ResponseChoice& choice,
                                           std::string_view key) {
    if (namesMember(key, "finish_reason")) {
      choice.FinishReason.clear();
      if (peek() != '"') return false;
      choice.FinishReason = readString(kLongestMemberKey).value_or("");
    } else if (namesMember(key, "error")) {
      readError(choice.ErrorMessage);
    } else if (namesMember(key, "content_filter_results")) {
      readFilterResults(choice.FilteredCategories);
    } else {
      return false;
    }
    return true;
  }

  void readMessage(ResponseMessage& message, bool kept) {
    message = {};
    if (peek() == '{') {
      forEachMember([&](std::string_view key) {
        if (namesMember(key, "content")) {
          readContent(message.Content, kept);
        } else if (!kept || !readMessageExplanation(message, key)) {
          skipValue();
        }
      });
      return;
    }
    if (peek() != 'n') typeError("choices.message", "object");
    skipValue();
  }

  // The same for the message's member `key`.
  [[nodiscard]] bool readMessageExplanation(ResponseMessage& message,
                                            std::string_view key) {
    if (namesMember(key, "refusal")) {
      message.Refusal.clear();
      if (peek() != '"') return false;
      message.Refusal = readExplanation();
    } else if (namesMember(key, "reasoning") ||
               namesMember(key, "reasoning_content")) {
      if (peek() != '"') return false;
      message.HasReasoning = readNonEmptyString() || message.HasReasoning;
    } else if (namesMember(key, "tool_calls") ||
               namesMember(key, "function_call")) {
      // Only looked at: the caller skips it.
      message.HasToolCalls = message.HasToolCalls || isFilledContainer();
      return false;
    } else {
      return false;
    }
    return true;
  }

  // Whether the value at pos_ is an object or an array that holds something.
  [[nodiscard]] bool isFilledContainer() const {
    if (peek() != '{' && peek() != '[') return false;
    std::size_t inside = pos_ + 1;
    while (isSpace(text_[inside])) ++inside;
    return text_[inside] != '}' && text_[inside] != ']';
  }

  // The content of a choice that is not kept is only checked for its type.
  void readContent(std::string& content, bool kept) {
    // The value it replaces is freed first (an assignment would keep its
    // buffer), for the memory target of a content given twice.
    std::string().swap(content);
    if (peek() == '"') {
      if (!kept) {
        skipString();
        return;
      }
      // Only bytes that are not UTF-8 can pass the reply's own cap here: each
      // becomes the three bytes of U+FFFD.
      auto read = readString(maxContentBytes_);
      if (read) {
        content = std::move(*read);
      } else {
        fail(contentTooLarge(maxContentBytes_));
      }
      return;
    }
    if (peek() != 'n') typeError("choices.message.content", "string");
    skipValue();
  }

  std::string_view text_;
  std::size_t maxContentBytes_;
  std::size_t pos_ = 0;
  std::optional<Error> firstError_;
};

}  // namespace

std::expected<OpenAIResponse, Error> decodeOpenAIResponse(
    std::string_view body, std::size_t maxContentBytes) {
  if (auto syntax = SyntaxChecker(body).check(); !syntax) {
    return std::unexpected(std::move(syntax.error()));
  }
  return ResponseReader(body, maxContentBytes).read();
}

}  // namespace pictitle
