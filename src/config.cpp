#include "config.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml.h>

#include "file.hpp"
#include "text.hpp"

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

std::string decimal(std::size_t number) { return std::to_string(number); }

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

struct Node {
  NodeKind kind = NodeKind::kScalar;
  Scalar scalar;         // for kScalar
  std::size_t line = 0;  // where the node (or the alias naming it) stands
  bool opened = false;   // a collection whose events follow and must be read
};

enum class Field { kNone, kAPIKey, kModel, kEndpoint, kTemperature };

Field fieldForKey(std::string_view key) {
  if (key == "apikey") return Field::kAPIKey;
  if (key == "model") return Field::kModel;
  if (key == "endpoint") return Field::kEndpoint;
  if (key == "temperature") return Field::kTemperature;
  return Field::kNone;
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

// Collections nested deeper than this are refused: no configuration needs
// it, and libyaml's scanner slows down quadratically with the depth.
constexpr std::size_t kMaxNesting = 1000;

// Text brought in through aliases (keys and the fields' values) may total
// the input's size plus this much; beyond it the input is taken as an
// attempt to make the decoder expand aliases without bound.
constexpr std::size_t kAliasAllowance = std::size_t{1} << 20;

class Decoder {
 public:
  explicit Decoder(std::string_view yaml)
      : parser_(yaml), aliasBudget_(yaml.size() + kAliasAllowance) {}

  [[nodiscard]] std::expected<Config, Error> decode() {
    if (auto ok = next(); !ok) return std::unexpected(ok.error());  // stream
    if (auto ok = next(); !ok) return std::unexpected(ok.error());
    if (event_.type() == YAML_STREAM_END_EVENT) return Config{};
    if (auto ok = next(); !ok) return std::unexpected(ok.error());  // root

    Config config;
    auto root = readNode();
    if (!root) return std::unexpected(root.error());
    if (root->kind == NodeKind::kMapping && root->opened) {
      if (auto ok = decodeMapping(config); !ok) {
        return std::unexpected(ok.error());
      }
    } else {
      if (root->kind != NodeKind::kScalar || !isNull(root->scalar)) {
        typeError(*root, "Config");
      }
      if (auto ok = skipIfOpened(*root, 0); !ok) {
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

    if (!problems_.empty()) {
      std::string message = "yaml: unmarshal errors:";
      for (const std::string& problem : problems_) {
        message += "\n  ";
        message += problem;
      }
      return std::unexpected(Error(std::move(message)));
    }
    return config;
  }

 private:
  using KeyLines = std::unordered_map<std::string, std::size_t>;

  [[nodiscard]] std::expected<void, Error> next() {
    return parser_.parse(event_);
  }

  // The node the current event starts. Anchors are recorded; an alias gives
  // a copy of the node it names, standing at the alias's line.
  [[nodiscard]] std::expected<Node, Error> readNode() {
    const yaml_event_t& event = event_.get();
    Node node;
    node.line = event_.line();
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
        if (event.data.scalar.tag != nullptr) {
          node.scalar.tag =
              reinterpret_cast<const char*>(event.data.scalar.tag);
        }
        node.scalar.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        break;
      case YAML_SEQUENCE_START_EVENT:
        node.kind = NodeKind::kSequence;
        node.opened = true;
        break;
      case YAML_MAPPING_START_EVENT:
        node.kind = NodeKind::kMapping;
        node.opened = true;
        break;
      default:
        return std::unexpected(Error("yaml: unexpected event"));
    }
    recordAnchor(node);
    return node;
  }

  void recordAnchor(const Node& node) {
    const yaml_event_t& event = event_.get();
    const yaml_char_t* anchor = nullptr;
    if (event.type == YAML_SCALAR_EVENT) anchor = event.data.scalar.anchor;
    if (event.type == YAML_SEQUENCE_START_EVENT) {
      anchor = event.data.sequence_start.anchor;
    }
    if (event.type == YAML_MAPPING_START_EVENT) {
      anchor = event.data.mapping_start.anchor;
    }
    if (anchor == nullptr) return;
    Node& slot = anchors_[reinterpret_cast<const char*>(anchor)];
    slot = node;
    slot.opened = false;  // an alias never reopens the collection's events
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
    return &found->second;
  }

  // Records a repeated key; true when `key` was already in `seen`.
  bool checkDuplicate(KeyLines& seen, const std::string& key,
                      std::size_t line) {
    const auto [at, inserted] = seen.try_emplace(key, line);
    if (inserted) return false;
    problems_.push_back("line " + decimal(line) + ": mapping key " +
                        quote(key) + " already defined at line " +
                        decimal(at->second));
    return true;
  }

  void typeError(const Node& node, std::string_view target) {
    std::string message = "line " + decimal(node.line) + ": cannot unmarshal ";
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
    problems_.push_back(std::move(message));
  }

  // The top-level mapping: its events after the start, through its end.
  [[nodiscard]] std::expected<void, Error> decodeMapping(Config& config) {
    KeyLines seen;
    for (;;) {
      if (auto ok = next(); !ok) return ok;
      if (event_.type() == YAML_MAPPING_END_EVENT) return {};

      auto key = readNode();
      if (!key) return std::unexpected(key.error());
      Field field = Field::kNone;
      bool repeated = false;
      if (key->kind == NodeKind::kScalar) {
        repeated = checkDuplicate(seen, key->scalar.text, key->line);
        field = fieldForKey(key->scalar.text);
      }
      if (auto ok = skipIfOpened(*key, 1); !ok) return ok;

      if (auto ok = next(); !ok) return ok;
      auto value = readNode();
      if (!value) return std::unexpected(value.error());
      // A repeated key is already an error; its value is only checked
      // for well-formedness, so that no value is decoded twice.
      if (!repeated) {
        switch (field) {
          case Field::kAPIKey:
            decodeString(*value, config.APIKey);
            break;
          case Field::kModel:
            decodeString(*value, config.Model);
            break;
          case Field::kEndpoint:
            decodeString(*value, config.Endpoint);
            break;
          case Field::kTemperature:
            decodeFloat(*value, config.Temperature);
            break;
          case Field::kNone:
            break;
        }
      }
      if (auto ok = skipIfOpened(*value, 1); !ok) return ok;
    }
  }

  void decodeString(Node& node, std::string& target) {
    if (node.kind != NodeKind::kScalar) {
      typeError(node, "string");
      return;
    }
    if (!isNull(node.scalar)) target = std::move(node.scalar.text);
  }

  void decodeFloat(const Node& node, double& target) {
    if (node.kind == NodeKind::kScalar && isNull(node.scalar)) return;
    if (node.kind == NodeKind::kScalar) {
      const Resolved resolved = resolve(node.scalar);
      if (resolved.number) {
        target = *resolved.number;
        return;
      }
    }
    typeError(node, "float64");
  }

  // `enclosing` counts the open collections around the node.
  [[nodiscard]] std::expected<void, Error> skipIfOpened(const Node& node,
                                                        std::size_t enclosing) {
    if (!node.opened) return {};
    return skipCollection(node.kind == NodeKind::kMapping, enclosing);
  }

  // Reads the rest of a collection whose start event was just read, keeping
  // an explicit stack so that nesting depth costs heap, not call stack.
  // Nested mappings are still checked for repeated keys, anchors recorded
  // and aliases checked, but aliased collections are never expanded.
  [[nodiscard]] std::expected<void, Error> skipCollection(
      bool mapping, std::size_t enclosing) {
    struct Frame {
      bool mapping = false;
      bool atKey = true;
      KeyLines keys;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{mapping, true, {}});
    while (!stack.empty()) {
      if (auto ok = next(); !ok) return ok;
      const yaml_event_type_t type = event_.type();
      if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
        stack.pop_back();
      } else {
        Frame& parent = stack.back();
        const bool isKey = parent.mapping && parent.atKey;
        if (type == YAML_ALIAS_EVENT && !isKey) {
          auto anchored = lookUpAnchor(event_.get().data.alias.anchor);
          if (!anchored) return std::unexpected(anchored.error());
        } else {
          auto node = readNode();
          if (!node) return std::unexpected(node.error());
          if (isKey && node->kind == NodeKind::kScalar) {
            checkDuplicate(parent.keys, node->scalar.text, node->line);
          }
          if (node->opened) {
            if (enclosing + stack.size() + 1 > kMaxNesting) {
              return std::unexpected(Error("yaml: line " + decimal(node->line) +
                                           ": collections nested deeper than " +
                                           decimal(kMaxNesting) + " levels"));
            }
            stack.push_back(Frame{node->kind == NodeKind::kMapping, true, {}});
            continue;  // the new collection is complete only at its end
          }
        }
      }
      if (!stack.empty() && stack.back().mapping) {
        stack.back().atKey = !stack.back().atKey;
      }
    }
    return {};
  }

  YamlParser parser_;
  YamlEvent event_;
  std::unordered_map<std::string, Node> anchors_;
  std::vector<std::string> problems_;
  std::size_t aliasBudget_;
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

std::expected<Config, Error> decodeConfig(std::string_view yaml) {
  Decoder decoder(yaml);
  return decoder.decode();
}

std::expected<Config, Error> loadConfig(const std::string& configFilePath) {
  auto text = readWholeFile(configFilePath);
  if (!text) return std::unexpected(text.error());
  return decodeConfig(*text);
}

}  // namespace pictitle
