#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml.h>

#include "base/file.hpp"
#include "base/text.hpp"

namespace pictitle {
namespace {

// ---------------------------------------------------------------------------
// Lexical path cleaning.

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        // Above the start of a relative path: the ".." has to stay.
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

// ---------------------------------------------------------------------------
// Scalar resolution: which tag a scalar has and what number it stands for.

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kNullTag = "!!null";
constexpr std::string_view kBoolTag = "!!bool";
constexpr std::string_view kIntTag = "!!int";
constexpr std::string_view kFloatTag = "!!float";
constexpr std::string_view kStrTag = "!!str";
constexpr std::string_view kTimestampTag = "!!timestamp";
constexpr std::string_view kSeqTag = "!!seq";
constexpr std::string_view kMapTag = "!!map";
constexpr std::string_view kMergeTag = "!!merge";

// An explicit tag as it is shown in messages: the standard ones as "!!name".
std::string shortTag(std::string_view tag) {
  if (tag == "!") return std::string(kStrTag);  // the non-specific tag
  if (tag.starts_with(kYamlTagPrefix)) {
    return "!!" + std::string(tag.substr(kYamlTagPrefix.size()));
  }
  return std::string(tag);
}

bool isNullWord(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" ||
         text == "NULL";
}

bool isBoolWord(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE" ||
         text == "false" || text == "False" || text == "FALSE";
}

// True when `digits` is one or more digits of `base`, with single
// underscores allowed only between two digits.
bool wellFormedDigits(std::string_view digits, int base) {
  if (digits.empty()) return false;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      if (i == 0 || i + 1 == digits.size() || digits[i + 1] == '_') {
        return false;
      }
    } else if (const int digit = hexDigitValue(digits[i]);
               digit < 0 || digit >= base) {
      return false;
    }
  }
  return true;
}

std::string withoutUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// The value of well-formed `digits` in a power-of-two or octal base; exact
// while it fits 64 bits, the nearest double after that (rounded at each step).
double valueInBase(std::string_view digits, int base) {
  std::uint64_t exact = 0;
  double approximate = 0;
  bool fits = true;
  for (char c : digits) {
    if (c == '_') continue;
    const int digit = hexDigitValue(c);
    if (fits && exact <= (std::numeric_limits<std::uint64_t>::max() -
                          static_cast<std::uint64_t>(digit)) /
                             static_cast<std::uint64_t>(base)) {
      exact = exact * static_cast<std::uint64_t>(base) +
              static_cast<std::uint64_t>(digit);
      continue;
    }
    if (fits) approximate = static_cast<double>(exact);
    fits = false;
    approximate = approximate * base + digit;
  }
  return fits ? static_cast<double>(exact) : approximate;
}

// A decimal text (digits, '.', exponent) as a double; nullopt when it does
// not fit. The program runs in the C locale, so the decimal point is '.'.
std::optional<double> decimalValue(std::string_view text) {
  const std::string plain = withoutUnderscores(text);
  const double value = std::strtod(plain.c_str(), nullptr);
  if (std::isinf(value)) return std::nullopt;
  return value;
}

// Decimal float syntax: ".5", "1", "1.", "1.5", each with an optional
// exponent, underscores allowed between the mantissa's digits.
bool isDecimalFloat(std::string_view body) {
  std::string_view mantissa = body;
  const std::size_t e = body.find_first_of("eE");
  if (e != std::string_view::npos) {
    mantissa = body.substr(0, e);
    std::string_view exponent = body.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      exponent.remove_prefix(1);
    }
    if (exponent.empty()) return false;
    for (char c : exponent) {
      if (!isAsciiDigit(c)) return false;
    }
  }
  const std::size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return wellFormedDigits(mantissa, 10);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return wellFormedDigits(fraction, 10);
  return wellFormedDigits(whole, 10) &&
         (fraction.empty() || wellFormedDigits(fraction, 10));
}

struct Number {
  double value = 0;
  bool integral = false;  // written in one of the integer forms
};

// The number a plain scalar's text stands for, or nullopt when the text is
// no number this decoder reads or its value does not fit a double.
std::optional<Number> parseNumber(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return Number{std::numeric_limits<double>::quiet_NaN(), false};
  }
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Number{sign * std::numeric_limits<double>::infinity(), false};
  }

  int base = 0;
  std::string_view digits;
  if (body.starts_with("0x")) {
    base = 16;
    digits = body.substr(2);
  } else if (body.starts_with("0o")) {
    base = 8;
    digits = body.substr(2);
  } else if (body.starts_with("0b")) {
    base = 2;
    digits = body.substr(2);
  } else if (body.size() > 1 && body[0] == '0' && wellFormedDigits(body, 8)) {
    base = 8;  // a leading zero means octal: 010 is 8
    digits = body;
  }
  if (base != 0) {
    if (!wellFormedDigits(digits, base)) return std::nullopt;
    const double value = valueInBase(digits, base);
    if (std::isinf(value)) return std::nullopt;
    return Number{sign * value, true};
  }

  // Everything left is decimal. Digits with a leading zero that are not
  // octal (08, 019) read as a decimal number, not as an integer.
  if (!isDecimalFloat(body)) return std::nullopt;
  const auto value = decimalValue(body);
  if (!value) return std::nullopt;
  const bool integral = wellFormedDigits(body, 10) && body[0] != '0';
  return Number{sign * *value, integral || body == "0"};
}

// The YAML timestamp forms: 2001-12-14, or a date, 'T', 't' or blanks, a
// time with optional fraction and an optional zone (Z or +hh[:mm]).
bool isTimestamp(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t least, std::size_t most) {
    std::size_t n = 0;
    while (i < s.size() && n < most && isAsciiDigit(s[i])) {
      ++i;
      ++n;
    }
    return n >= least;
  };
  const auto literal = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  const auto blanks = [&] {
    std::size_t n = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
      ++i;
      ++n;
    }
    return n;
  };
  const auto done = [&] { return i == s.size(); };

  if (!digits(4, 4) || !literal('-')) return false;
  const std::size_t afterYear = i;
  if (digits(2, 2) && literal('-') && digits(2, 2) && done()) return true;
  i = afterYear;
  if (!digits(1, 2) || !literal('-') || !digits(1, 2)) return false;
  if (!literal('T') && !literal('t') && blanks() == 0) return false;
  if (!digits(1, 2) || !literal(':') || !digits(2, 2) || !literal(':') ||
      !digits(2, 2)) {
    return false;
  }
  if (literal('.')) digits(0, s.size());
  if (done()) return true;
  blanks();
  if (literal('Z')) return done();
  if (!literal('+') && !literal('-')) return false;
  if (!digits(1, 2)) return false;
  if (literal(':') && !digits(2, 2)) return false;
  return done();
}

// ---------------------------------------------------------------------------
// Message helpers.

// ---------------------------------------------------------------------------
// U+FEFF inside the text.
//
// Only a byte-order mark at the very start selects the encoding and is
// skipped; anywhere else U+FEFF is an ordinary character. libyaml, though,
// also drops it wherever a line starts between two tokens, and counts it as
// a column, which then breaks the indentation. So before parsing, every later
// U+FEFF is replaced by a placeholder: a private-use code point that the text
// neither contains nor can produce with a \U escape. libyaml treats the
// placeholder exactly like U+FEFF elsewhere (an ordinary non-blank character
// of one column), and scalars get U+FEFF back in its place.

constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr char32_t kFirstPlaceholder = 0xF0000;  // planes 15 and 16
constexpr char32_t kLastPlaceholder = 0x10FFFD;

struct MarksReplaced {
  std::string text;         // the input with the placeholder for U+FEFF
  std::string placeholder;  // the placeholder in UTF-8, as scalars carry it
};

enum class Encoding { kUtf8, kUtf16LE, kUtf16BE };

// One character of the input: its code point (U+FFFD for bytes that do not
// form one) and its length in bytes.
struct InputChar {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

// The character at `text[pos]` (pos < text.size()) in `encoding`.
InputChar charAt(std::string_view text, Encoding encoding, std::size_t pos) {
  if (encoding == Encoding::kUtf8) {
    const Utf8Char c = decodeUtf8(text, pos);
    return {c.codePoint, c.length};
  }
  const auto unitAt = [&](std::size_t at) {
    const auto first = static_cast<unsigned char>(text[at]);
    const auto second = static_cast<unsigned char>(text[at + 1]);
    return encoding == Encoding::kUtf16LE
               ? char32_t{first} | (char32_t{second} << 8)
               : (char32_t{first} << 8) | char32_t{second};
  };
  if (text.size() - pos < 2) return {0xFFFD, text.size() - pos};
  const char32_t unit = unitAt(pos);
  if (unit >= 0xD800 && unit <= 0xDBFF && text.size() - pos >= 4) {
    const char32_t low = unitAt(pos + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 4};
    }
  }
  return {unit, 2};
}

// The code point a \U escape at `text[pos]` (the backslash) names, if one
// stands there.
std::optional<char32_t> escapeAt(std::string_view text, Encoding encoding,
                                 std::size_t pos) {
  pos += charAt(text, encoding, pos).length;
  if (pos >= text.size() || charAt(text, encoding, pos).codePoint != 'U') {
    return std::nullopt;
  }
  pos += charAt(text, encoding, pos).length;
  char32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= text.size()) return std::nullopt;
    const InputChar c = charAt(text, encoding, pos);
    const int digit =
        c.codePoint < 0x80 ? hexDigitValue(static_cast<char>(c.codePoint)) : -1;
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<char32_t>(digit);
    pos += c.length;
  }
  return value;
}

void appendUtf16(std::string& out, char32_t codePoint, Encoding encoding) {
  const auto unit = [&](char32_t value) {
    const auto high = static_cast<char>((value >> 8) & 0xFF);
    const auto low = static_cast<char>(value & 0xFF);
    if (encoding == Encoding::kUtf16LE) {
      out += low;
      out += high;
    } else {
      out += high;
      out += low;
    }
  };
  const char32_t offset = codePoint - 0x10000;
  unit(0xD800 + (offset >> 10));
  unit(0xDC00 + (offset & 0x3FF));
}

// The input with each U+FEFF after the start replaced by a placeholder, or
// nullopt when there is none (or, for texts of many megabytes crafted to
// hold every candidate, no placeholder is free: libyaml then reads the marks
// its own way). Reads the input twice and keeps only the code points that
// rule a placeholder out, each of which takes at least four bytes.
std::optional<MarksReplaced> replaceInnerMarks(std::string_view yaml) {
  Encoding encoding = Encoding::kUtf8;
  std::size_t start = 0;
  if (yaml.starts_with("\xff\xfe")) {
    encoding = Encoding::kUtf16LE;
    start = 2;
  } else if (yaml.starts_with("\xfe\xff")) {
    encoding = Encoding::kUtf16BE;
    start = 2;
  } else if (yaml.starts_with("\xef\xbb\xbf")) {
    start = 3;
  }
  if (encoding == Encoding::kUtf8 &&
      yaml.find("\xef\xbb\xbf", start) == std::string_view::npos) {
    return std::nullopt;
  }

  bool marked = false;
  std::vector<char32_t> taken;
  for (std::size_t pos = start; pos < yaml.size();) {
    const InputChar c = charAt(yaml, encoding, pos);
    marked = marked || c.codePoint == kByteOrderMark;
    if (c.codePoint >= kFirstPlaceholder) taken.push_back(c.codePoint);
    if (c.codePoint == '\\') {
      const std::optional<char32_t> escaped = escapeAt(yaml, encoding, pos);
      if (escaped && *escaped >= kFirstPlaceholder) taken.push_back(*escaped);
    }
    pos += c.length;
  }
  if (!marked) return std::nullopt;
  std::sort(taken.begin(), taken.end());
  char32_t placeholder = kFirstPlaceholder;
  for (char32_t used : taken) {
    if (used > placeholder) break;
    if (used == placeholder) ++placeholder;
  }
  if (placeholder > kLastPlaceholder) return std::nullopt;

  MarksReplaced replaced;
  appendUtf8(replaced.placeholder, placeholder);
  replaced.text.reserve(yaml.size());
  replaced.text.append(yaml.substr(0, start));
  for (std::size_t pos = start; pos < yaml.size();) {
    const InputChar c = charAt(yaml, encoding, pos);
    if (c.codePoint != kByteOrderMark) {
      replaced.text.append(yaml.substr(pos, c.length));
    } else if (encoding == Encoding::kUtf8) {
      replaced.text += replaced.placeholder;
    } else {
      appendUtf16(replaced.text, placeholder, encoding);
    }
    pos += c.length;
  }
  return replaced;
}

// ---------------------------------------------------------------------------
// libyaml handles.

// Owns one parsed event; each parse clears the previous one.
class YamlEvent {
 public:
  YamlEvent() = default;
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;
  ~YamlEvent() { yaml_event_delete(&event_); }

  [[nodiscard]] const yaml_event_t& get() const { return event_; }
  [[nodiscard]] yaml_event_type_t type() const { return event_.type; }
  [[nodiscard]] std::size_t line() const { return event_.start_mark.line + 1; }

  // Frees the held event and returns the emptied slot to parse into.
  yaml_event_t* clear() {
    yaml_event_delete(&event_);
    return &event_;
  }

 private:
  yaml_event_t event_{};
};

// Owns a libyaml event parser reading from a string that must outlive it.
class YamlParser {
 public:
  explicit YamlParser(std::string_view input) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      // No encoding is forced: libyaml honours a UTF-8 or UTF-16 byte-order
      // mark and reads UTF-8 otherwise.
      // libyaml insists on a non-null pointer even for empty input.
      const char* text = input.data() != nullptr ? input.data() : "";
      yaml_parser_set_input_string(
          &parser_, reinterpret_cast<const unsigned char*>(text), input.size());
    }
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
  ~YamlParser() {
    if (ready_) yaml_parser_delete(&parser_);
  }

  [[nodiscard]] std::expected<void, Error> parse(YamlEvent& event) {
    if (!ready_) return std::unexpected(Error("yaml: out of memory"));
    if (yaml_parser_parse(&parser_, event.clear()) == 0) {
      return std::unexpected(failure());
    }
    return {};
  }

 private:
  [[nodiscard]] Error failure() const {
    const std::string problem = parser_.problem != nullptr
                                    ? parser_.problem
                                    : "unknown problem parsing YAML content";
    switch (parser_.error) {
      case YAML_MEMORY_ERROR:
        return Error("yaml: out of memory");
      case YAML_SCANNER_ERROR:
      case YAML_PARSER_ERROR:
        // The problem mark points at what broke the syntax; the context
        // mark only at the construct it broke.
        return Error("yaml: line " + decimal(parser_.problem_mark.line + 1) +
                     ": " + problem);
      default:
        // Reader errors (encoding, forbidden characters) carry no line.
        return Error("yaml: " + problem);
    }
  }

  yaml_parser_t parser_{};
  bool ready_ = false;
};

// ---------------------------------------------------------------------------
// The decoder.

enum class NodeKind { kScalar, kSequence, kMapping };

struct Scalar {
  std::string text;
  std::string tag;  // the explicit tag as libyaml gives it; empty when none
  bool plain = false;
};

struct View;

struct Node {
  NodeKind kind = NodeKind::kScalar;
  Scalar scalar;          // for kScalar
  std::size_t line = 0;   // where the node (or the alias naming it) stands
  std::size_t order = 0;  // its event's place in the stream
  bool opened = false;    // a collection whose events follow and must be read
  bool flow = false;      // an opened collection in flow style
  View* view = nullptr;   // an anchored mapping: what it gives a merge
};

enum class Field { kAPIKey, kModel, kEndpoint, kTemperature, kNone };
constexpr std::size_t kFieldCount = 4;

Field fieldForKey(std::string_view key) {
  if (key == "apikey") return Field::kAPIKey;
  if (key == "model") return Field::kModel;
  if (key == "endpoint") return Field::kEndpoint;
  if (key == "temperature") return Field::kTemperature;
  return Field::kNone;
}

// The merge key: "<<" plain (untagged or with the non-specific tag "!") or
// tagged !!merge. A quoted "<<", or one named through an alias, is an
// ordinary key.
bool isMergeKey(const Scalar& key) {
  if (key.text != "<<") return false;
  if (!key.tag.empty() && key.tag != "!") {
    return shortTag(key.tag) == kMergeTag;
  }
  return key.plain;
}

bool isNull(const Scalar& scalar) {
  if (!scalar.tag.empty()) return shortTag(scalar.tag) == kNullTag;
  return scalar.plain && isNullWord(scalar.text);
}

struct Resolved {
  std::string tag;
  std::optional<double> number;
};

// The scalar's tag and, for a number, its value: an explicit tag wins, a
// quoted or block scalar is text, a plain one is resolved by its form.
Resolved resolve(const Scalar& scalar) {
  if (!scalar.tag.empty()) {
    std::string tag = shortTag(scalar.tag);
    if (tag == kIntTag || tag == kFloatTag) {
      const auto number = parseNumber(scalar.text);
      if (number && (number->integral || tag == kFloatTag)) {
        return {std::move(tag), number->value};
      }
    }
    return {std::move(tag), std::nullopt};
  }
  if (!scalar.plain) return {std::string(kStrTag), std::nullopt};
  if (isNullWord(scalar.text)) return {std::string(kNullTag), std::nullopt};
  if (isBoolWord(scalar.text)) return {std::string(kBoolTag), std::nullopt};
  if (const auto number = parseNumber(scalar.text)) {
    return {std::string(number->integral ? kIntTag : kFloatTag), number->value};
  }
  if (isTimestamp(scalar.text)) {
    return {std::string(kTimestampTag), std::nullopt};
  }
  return {std::string(kStrTag), std::nullopt};
}

// A value given to a field, and where it stands: an alias stands where it is
// written, not where its anchor is.
struct FieldValue {
  const Node* node = nullptr;  // nullptr: the field is not given
  std::size_t line = 0;
  std::size_t order = 0;
};
using FieldValues = std::array<FieldValue, kFieldCount>;

void fillMissing(FieldValues& into, const FieldValues& from) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (into[i].node == nullptr) into[i] = from[i];
  }
}

// One mapping a "<<" key merges, written in place or named by an alias.
struct MergeSource {
  View* view = nullptr;  // nullptr: not a mapping, so the merge fails
  std::string anchor;    // the alias's anchor; empty for a mapping in place
  bool entered = false;  // being resolved through this alias right now
};

// What a mapping gives the record: the fields written in it and the
// mappings its "<<" key merges, in their order.
struct View {
  FieldValues fields;
  std::vector<MergeSource> merged;
  std::size_t mergeOrder = 0;  // the "<<" key's place in the stream
  bool resolved = false;
  FieldValues result;  // once resolved: the fields with the merged ones
};

// One line of "yaml: unmarshal errors:", with its place for the sort into
// the order of the file.
struct Problem {
  std::size_t order = 0;     // the event it belongs to
  std::size_t suborder = 0;  // among the values a merge brings in
  std::string text;
};

std::size_t saturatingSum(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b
             ? std::numeric_limits<std::size_t>::max()
             : a + b;
}

std::size_t saturatingProduct(std::size_t a, std::size_t b) {
  return b != 0 && a > std::numeric_limits<std::size_t>::max() / b
             ? std::numeric_limits<std::size_t>::max()
             : a * b;
}

// Reads the first document's events once, in order. Every collection is
// walked with an explicit stack, so that nesting costs heap, not call stack;
// mappings that can reach the record (the top level, anchored mappings and
// what their "<<" keys merge) keep a View, and the merges are resolved once
// the document is complete, since "<<" may stand before the keys it yields
// to.
class Decoder {
 public:
  Decoder(std::string_view yaml, const DecodeLimits& limits)
      : replaced_(replaceInnerMarks(yaml)),
        parser_(replaced_ ? std::string_view(replaced_->text) : yaml),
        limits_(limits),
        scanBudget_(saturatingSum(
            limits.flowScanAllowance,
            saturatingProduct(yaml.size(), limits.flowScanPerByte))),
        aliasBudget_(saturatingSum(yaml.size(), limits.aliasAllowance)) {}

  [[nodiscard]] std::expected<Config, Error> decode() {
    if (auto ok = next(); !ok) return std::unexpected(ok.error());  // stream
    if (auto ok = next(); !ok) return std::unexpected(ok.error());
    if (event_.type() == YAML_STREAM_END_EVENT) return Config{};
    if (auto ok = next(); !ok) return std::unexpected(ok.error());  // root

    auto root = readNode();
    if (!root) return std::unexpected(root.error());
    View* rootView = nullptr;
    if (root->kind == NodeKind::kMapping) {
      rootView = root->view != nullptr ? root->view : newView();
    } else if (root->kind != NodeKind::kScalar || !isNull(root->scalar)) {
      typeError(*root, root->line, "Config", root->order, 0);
    }
    if (root->opened) {
      if (auto ok = walk(*root, rootView); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = next(); !ok) return std::unexpected(ok.error());
    // libyaml ends a document without a "..." marker at whatever token
    // follows the root node, so only the next event shows that this is a
    // "---" (or the end) rather than text left over in this document.
    // Later documents themselves are never parsed.
    if (event_.get().data.document_end.implicit != 0) {
      if (auto ok = next(); !ok) return std::unexpected(ok.error());
    }

    Config config;
    if (rootView != nullptr) {
      if (auto ok = resolveMerges(*rootView); !ok) {
        return std::unexpected(ok.error());
      }
      decodeFields(*rootView, config);
    }
    if (!problems_.empty()) {
      std::stable_sort(problems_.begin(), problems_.end(),
                       [](const Problem& a, const Problem& b) {
                         return a.order != b.order ? a.order < b.order
                                                   : a.suborder < b.suborder;
                       });
      std::string message = "yaml: unmarshal errors:";
      for (const Problem& problem : problems_) {
        message += "\n  ";
        message += problem.text;
      }
      if (unlistedRepeats_ > 0) {
        message +=
            "\n  ... and " + decimal(unlistedRepeats_) + " more repeated keys";
      }
      return std::unexpected(Error(std::move(message)));
    }
    return config;
  }

 private:
  // Earlier lines of each key in one mapping.
  using KeyLines = std::unordered_map<std::string, std::vector<std::size_t>>;

  struct Frame {
    bool mapping = false;
    bool flow = false;
    bool atKey = true;
    KeyLines keys;
    View* view = nullptr;        // a mapping whose fields and merge are kept
    View* mergeInto = nullptr;   // a sequence given to "<<": merges its items
    Field field = Field::kNone;  // the key just read names this field
    bool mergeNext = false;      // the key just read is the merge key
  };
  using Stack = std::vector<Frame>;

  // Parses the next event. libyaml's scanner does work in proportion to the
  // open flow collections for every token, so their count, summed over the
  // events, is held to a budget that grows with the input's size.
  [[nodiscard]] std::expected<void, Error> next() {
    if (auto ok = parser_.parse(event_); !ok) return ok;
    ++order_;
    if (flowDepth_ > scanBudget_ - scanWork_) {  // scanWork_ <= scanBudget_
      return std::unexpected(
          Error("yaml: line " + decimal(event_.line()) +
                ": too much text inside deeply nested flow collections"));
    }
    scanWork_ += flowDepth_;
    return {};
  }

  View* newView() { return &views_.emplace_back(); }

  // libyaml hands scalars over in UTF-8, the placeholder included.
  void restoreMarks(std::string& text) const {
    if (!replaced_) return;
    const std::string& placeholder = replaced_->placeholder;
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + 3)) {
      text.replace(at, placeholder.size(), "\xef\xbb\xbf");
    }
  }

  // The node the current event starts. Anchors are recorded, an anchored
  // mapping with a View of its own; an alias gives a copy of the node it
  // names, standing at the alias's line.
  [[nodiscard]] std::expected<Node, Error> readNode() {
    const yaml_event_t& event = event_.get();
    Node node;
    node.line = event_.line();
    node.order = order_;
    const yaml_char_t* anchor = nullptr;
    switch (event.type) {
      case YAML_ALIAS_EVENT: {
        auto anchored = lookUpAnchor(event.data.alias.anchor);
        if (!anchored) return std::unexpected(anchored.error());
        const Node& target = **anchored;
        if (target.kind == NodeKind::kScalar) {
          const std::size_t size = target.scalar.text.size();
          if (size > aliasBudget_) {
            return std::unexpected(
                Error("yaml: document contains excessive aliasing"));
          }
          aliasBudget_ -= size;
        }
        node.kind = target.kind;
        node.scalar = target.scalar;
        return node;
      }
      case YAML_SCALAR_EVENT:
        node.scalar.text.assign(
            reinterpret_cast<const char*>(event.data.scalar.value),
            event.data.scalar.length);
        restoreMarks(node.scalar.text);
        if (event.data.scalar.tag != nullptr) {
          node.scalar.tag =
              reinterpret_cast<const char*>(event.data.scalar.tag);
        }
        node.scalar.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        anchor = event.data.scalar.anchor;
        break;
      case YAML_SEQUENCE_START_EVENT:
        node.kind = NodeKind::kSequence;
        node.opened = true;
        node.flow = event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        anchor = event.data.sequence_start.anchor;
        break;
      case YAML_MAPPING_START_EVENT:
        node.kind = NodeKind::kMapping;
        node.opened = true;
        node.flow = event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        anchor = event.data.mapping_start.anchor;
        if (anchor != nullptr) node.view = newView();
        break;
      default:
        return std::unexpected(Error("yaml: unexpected event"));
    }
    if (anchor != nullptr) {
      // A redefinition only changes what later aliases name: nodes already
      // taken from the old anchor keep pointing at it.
      Node& kept = nodes_.emplace_back(node);
      kept.opened = false;  // an alias never reopens the collection's events
      anchors_[reinterpret_cast<const char*>(anchor)] = &kept;
    }
    return node;
  }

  [[nodiscard]] std::expected<const Node*, Error> lookUpAnchor(
      const yaml_char_t* anchor) const {
    const std::string name(reinterpret_cast<const char*>(anchor));
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      return std::unexpected(Error("yaml: line " + decimal(event_.line()) +
                                   ": unknown anchor '" + name +
                                   "' referenced"));
    }
    return found->second;
  }

  // Records `key` in `seen` and one line for each earlier occurrence; true
  // when there was one. Past the listing limit the lines are only counted.
  bool checkDuplicate(KeyLines& seen, const std::string& key, std::size_t line,
                      std::size_t order) {
    std::vector<std::size_t>& lines = seen[key];
    const std::size_t listed =
        std::min(lines.size(), limits_.maxListedRepeats - listedRepeats_);
    for (std::size_t i = 0; i < listed; ++i) {
      problems_.push_back({order, 0,
                           "line " + decimal(line) + ": mapping key " +
                               quote(key) + " already defined at line " +
                               decimal(lines[i])});
    }
    listedRepeats_ += listed;
    unlistedRepeats_ += lines.size() - listed;
    const bool repeated = !lines.empty();
    lines.push_back(line);
    return repeated;
  }

  void typeError(const Node& node, std::size_t line, std::string_view target,
                 std::size_t order, std::size_t suborder) {
    std::string message = "line " + decimal(line) + ": cannot unmarshal ";
    switch (node.kind) {
      case NodeKind::kSequence:
        message += kSeqTag;
        break;
      case NodeKind::kMapping:
        message += kMapTag;
        break;
      case NodeKind::kScalar: {
        message += resolve(node.scalar).tag;
        const std::string_view text = node.scalar.text;
        message += " `";
        if (text.size() > 10) {
          message += text.substr(0, 7);
          message += "...";
        } else {
          message += text;
        }
        message += '`';
        break;
      }
    }
    message += " into ";
    message += target;
    problems_.push_back({order, suborder, std::move(message)});
  }

  // Opens a collection whose start event was just read.
  [[nodiscard]] std::expected<void, Error> push(Stack& stack, const Node& node,
                                                View* view, View* mergeInto) {
    // The stack holds the top-level node and the collections around `node`.
    if (stack.size() > limits_.maxNesting) {
      return std::unexpected(Error("yaml: line " + decimal(node.line) +
                                   ": collections nested deeper than " +
                                   decimal(limits_.maxNesting) + " levels"));
    }
    Frame& frame = stack.emplace_back();
    frame.mapping = node.kind == NodeKind::kMapping;
    frame.flow = node.flow;
    frame.view = frame.mapping ? view : nullptr;
    frame.mergeInto = mergeInto;
    if (frame.flow) ++flowDepth_;
    return {};
  }

  // Reads the events of the collection `top` starts, through its end.
  // Mappings are checked for repeated keys at every depth, anchors recorded
  // and aliases checked, but aliased collections are never expanded.
  [[nodiscard]] std::expected<void, Error> walk(const Node& top,
                                                View* topView) {
    Stack stack;
    if (auto ok = push(stack, top, topView, nullptr); !ok) return ok;
    while (!stack.empty()) {
      if (auto ok = next(); !ok) return ok;
      const yaml_event_type_t type = event_.type();
      if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
        if (stack.back().flow) --flowDepth_;
        stack.pop_back();
      } else {
        const bool atKey = stack.back().mapping && stack.back().atKey;
        auto opened = atKey ? readKey(stack) : readValue(stack);
        if (!opened) return std::unexpected(opened.error());
        if (*opened) continue;  // the new collection is complete at its end
      }
      if (!stack.empty() && stack.back().mapping) {
        stack.back().atKey = !stack.back().atKey;
      }
    }
    return {};
  }

  // A key of the mapping on top of the stack; true when it opened a
  // collection.
  [[nodiscard]] std::expected<bool, Error> readKey(Stack& stack) {
    Frame& frame = stack.back();
    const bool alias = event_.type() == YAML_ALIAS_EVENT;
    auto key = readNode();  // an alias key is copied: its text is compared
    if (!key) return std::unexpected(key.error());
    frame.field = Field::kNone;
    frame.mergeNext = false;
    if (key->kind == NodeKind::kScalar) {
      const bool repeated =
          checkDuplicate(frame.keys, key->scalar.text, key->line, key->order);
      // A repeated key is already an error; its value is only checked for
      // well-formedness, so that no value is decoded twice.
      if (frame.view != nullptr && !repeated) {
        if (!alias && isMergeKey(key->scalar)) {
          frame.mergeNext = true;
          frame.view->mergeOrder = key->order;
        } else {
          frame.field = fieldForKey(key->scalar.text);
        }
      }
    }
    if (!key->opened) return false;
    if (auto ok = push(stack, *key, key->view, nullptr); !ok) {
      return std::unexpected(ok.error());
    }
    return true;
  }

  // A value of the mapping, or an entry of the sequence, on top of the
  // stack; true when it opened a collection.
  [[nodiscard]] std::expected<bool, Error> readValue(Stack& stack) {
    Frame& frame = stack.back();
    if (frame.mergeInto != nullptr) {
      return readMergeSource(stack, *frame.mergeInto);
    }
    if (frame.mergeNext) {
      frame.mergeNext = false;
      View& target = *frame.view;
      if (event_.type() != YAML_SEQUENCE_START_EVENT) {
        return readMergeSource(stack, target);
      }
      auto node = readNode();
      if (!node) return std::unexpected(node.error());
      if (auto ok = push(stack, *node, nullptr, &target); !ok) {
        return std::unexpected(ok.error());
      }
      return true;
    }

    const Field field = frame.field;
    frame.field = Field::kNone;
    FieldValue* slot =
        field == Field::kNone
            ? nullptr
            : &frame.view->fields[static_cast<std::size_t>(field)];
    if (event_.type() == YAML_ALIAS_EVENT) {
      auto anchored = lookUpAnchor(event_.get().data.alias.anchor);
      if (!anchored) return std::unexpected(anchored.error());
      if (slot != nullptr) *slot = {*anchored, event_.line(), order_};
      return false;
    }
    auto node = readNode();
    if (!node) return std::unexpected(node.error());
    if (slot != nullptr) {
      *slot = {&nodes_.emplace_back(*node), node->line, node->order};
    }
    if (!node->opened) return false;
    if (auto ok = push(stack, *node, node->view, nullptr); !ok) {
      return std::unexpected(ok.error());
    }
    return true;
  }

  // One mapping for `target` to merge: the value of its "<<" key or an entry
  // of the sequence given there. Anything but a mapping fails the merge,
  // once the merge is decoded.
  [[nodiscard]] std::expected<bool, Error> readMergeSource(Stack& stack,
                                                           View& target) {
    if (event_.type() == YAML_ALIAS_EVENT) {
      const yaml_char_t* anchor = event_.get().data.alias.anchor;
      auto anchored = lookUpAnchor(anchor);
      if (!anchored) return std::unexpected(anchored.error());
      const Node& named = **anchored;
      target.merged.push_back(
          {named.kind == NodeKind::kMapping ? named.view : nullptr,
           reinterpret_cast<const char*>(anchor), false});
      return false;
    }
    auto node = readNode();
    if (!node) return std::unexpected(node.error());
    View* view = nullptr;
    if (node->kind == NodeKind::kMapping) {
      view = node->view != nullptr ? node->view : newView();
    }
    target.merged.push_back({view, "", false});
    if (!node->opened) return false;
    if (auto ok = push(stack, *node, view, nullptr); !ok) {
      return std::unexpected(ok.error());
    }
    return true;
  }

  // Gives each View reached from `top` its result: its own fields, and each
  // field it lacks from the first merged mapping that has it (after that
  // mapping's own merges). Iterative, since merges may chain without bound;
  // each View is resolved once. Coming back to an alias that is still being
  // resolved means that the anchor's value merges itself.
  [[nodiscard]] std::expected<void, Error> resolveMerges(View& top) {
    struct Step {
      View* view = nullptr;
      std::size_t next = 0;
      MergeSource* via = nullptr;  // the alias this View was reached through
      FieldValues fields;
    };
    std::vector<Step> steps;
    steps.push_back({&top, 0, nullptr, top.fields});
    while (!steps.empty()) {
      Step& step = steps.back();
      if (step.next == step.view->merged.size()) {
        step.view->result = step.fields;
        step.view->resolved = true;
        if (step.via != nullptr) step.via->entered = false;
        const FieldValues done = step.fields;
        steps.pop_back();
        if (!steps.empty()) fillMissing(steps.back().fields, done);
        continue;
      }
      MergeSource& source = step.view->merged[step.next++];
      if (source.view == nullptr) {
        return std::unexpected(Error(
            "yaml: map merge requires map or sequence of maps as the value"));
      }
      if (source.view->resolved) {
        fillMissing(step.fields, source.view->result);
        continue;
      }
      MergeSource* via = nullptr;
      if (!source.anchor.empty()) {
        if (source.entered) {
          return std::unexpected(Error("yaml: anchor '" + source.anchor +
                                       "' value contains itself"));
        }
        source.entered = true;
        via = &source;
      }
      steps.push_back({source.view, 0, via, source.view->fields});
    }
    return {};
  }

  // The record's fields from the top-level View: a field written there is
  // decoded where it stands, a merged one where the "<<" key stands.
  void decodeFields(const View& top, Config& config) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      const bool own = top.fields[i].node != nullptr;
      const FieldValue& value = own ? top.fields[i] : top.result[i];
      if (value.node == nullptr) continue;
      const std::size_t order = own ? value.order : top.mergeOrder;
      const std::size_t suborder = own ? 0 : value.order;
      switch (static_cast<Field>(i)) {
        case Field::kAPIKey:
          decodeString(value, order, suborder, config.APIKey);
          break;
        case Field::kModel:
          decodeString(value, order, suborder, config.Model);
          break;
        case Field::kEndpoint:
          decodeString(value, order, suborder, config.Endpoint);
          break;
        case Field::kTemperature:
          decodeFloat(value, order, suborder, config.Temperature);
          break;
        case Field::kNone:
          break;
      }
    }
  }

  void decodeString(const FieldValue& value, std::size_t order,
                    std::size_t suborder, std::string& target) {
    const Node& node = *value.node;
    if (node.kind != NodeKind::kScalar) {
      typeError(node, value.line, "string", order, suborder);
      return;
    }
    if (!isNull(node.scalar)) target = node.scalar.text;
  }

  void decodeFloat(const FieldValue& value, std::size_t order,
                   std::size_t suborder, double& target) {
    const Node& node = *value.node;
    if (node.kind == NodeKind::kScalar && isNull(node.scalar)) return;
    if (node.kind == NodeKind::kScalar) {
      const Resolved resolved = resolve(node.scalar);
      if (resolved.number) {
        target = *resolved.number;
        return;
      }
    }
    typeError(node, value.line, "float64", order, suborder);
  }

  std::optional<MarksReplaced> replaced_;
  YamlParser parser_;
  YamlEvent event_;
  DecodeLimits limits_;
  std::size_t order_ = 0;
  std::size_t flowDepth_ = 0;
  std::size_t scanWork_ = 0;
  std::size_t scanBudget_;
  std::size_t aliasBudget_;
  // Nodes that outlive their events (anchors' and fields' values) and the
  // mappings' Views, at stable addresses.
  std::deque<Node> nodes_;
  std::deque<View> views_;
  std::unordered_map<std::string, const Node*> anchors_;
  std::vector<Problem> problems_;
  std::size_t listedRepeats_ = 0;
  std::size_t unlistedRepeats_ = 0;
};

}  // namespace

std::string configFilePathForHome(std::string_view home) {
  return cleanPath(std::string(home) + "/.config/pictitle.yaml");
}

std::expected<std::string, Error> getConfigFilePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(Error("$HOME is not defined"));
  }
  return configFilePathForHome(home);
}

std::expected<Config, Error> decodeConfig(std::string_view yaml,
                                          const DecodeLimits& limits) {
  Decoder decoder(yaml, limits);
  return decoder.decode();
}

std::expected<Config, Error> decodeConfig(std::string_view yaml) {
  return decodeConfig(yaml, DecodeLimits{});
}

std::expected<Config, Error> loadConfig(const std::string& configFilePath) {
  auto text = readWholeFile(configFilePath);
  if (!text) return std::unexpected(text.error());
  return decodeConfig(*text);
}

}  // namespace pictitle
