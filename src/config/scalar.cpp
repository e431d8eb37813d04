#include "config/scalar.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace pictitle {
namespace {

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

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

}  // namespace

std::string shortTag(std::string_view tag) {
  if (tag == "!") return std::string(kStrTag);  // the non-specific tag
  if (tag.starts_with(kYamlTagPrefix)) {
    return "!!" + std::string(tag.substr(kYamlTagPrefix.size()));
  }
  return std::string(tag);
}

bool isNullScalar(const YamlScalar& scalar) {
  if (!scalar.tag.empty()) return shortTag(scalar.tag) == kNullTag;
  return scalar.plain && isNullWord(scalar.text);
}

bool isMergeKey(const YamlScalar& key) {
  if (key.text != "<<") return false;
  if (!key.tag.empty() && key.tag != "!") {
    return shortTag(key.tag) == kMergeTag;
  }
  return key.plain;
}

ResolvedScalar resolveScalar(const YamlScalar& scalar) {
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

}  // namespace pictitle
