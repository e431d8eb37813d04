// YAML scalars: which tag a scalar resolves to and, for a number, its value.
// Pure functions of the scalar's text, tag and style; no libyaml here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pictitle {

// Tags as messages show them.
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kMergeTag = "!!merge";

// A scalar as the document gives it.
struct YamlScalar {
  std::string text;
  std::string tag;     // the explicit tag in full ("tag:yaml.org,2002:int",
                       // "!", "!local"); empty when none is written
  bool plain = false;  // neither quoted nor a block scalar
};

// `tag` as messages show it: the standard ones ("tag:yaml.org,2002:NAME")
// as "!!NAME", the non-specific "!" as "!!str", any other unchanged.
[[nodiscard]] std::string shortTag(std::string_view tag);

// Whether `scalar` is null: tagged !!null, or untagged and plain with the
// text "", "~", "null", "Null" or "NULL". A quoted "null" is text.
[[nodiscard]] bool isNullScalar(const YamlScalar& scalar);

// Whether `key` is the merge key: "<<" plain (untagged or with the
// non-specific tag "!") or tagged !!merge. A quoted "<<" is an ordinary key.
[[nodiscard]] bool isMergeKey(const YamlScalar& key);

// What a scalar resolves to.
struct ResolvedScalar {
  std::string tag;               // as shortTag shows it
  std::optional<double> number;  // set for an !!int or !!float that fits
};

// The scalar's tag and, for a number, its value. An explicit tag wins: !!int
// takes the integer forms, !!float every number form, and any other tag (or
// a number that does not fit its tag) gives no value. A quoted or block
// scalar is !!str. A plain one resolves by its form: the null words, the
// boolean words (true, True, TRUE, false, False, FALSE), then the numbers
// (decimal, 0x, 0o, 0b, leading-zero octal, underscores between digits,
// decimals with an exponent, .inf and .nan in their three spellings, signed
// but for .nan), then the timestamps (2001-12-14, and a date with a time),
// else !!str. A number too large for a double is !!str.
[[nodiscard]] ResolvedScalar resolveScalar(const YamlScalar& scalar);

}  // namespace pictitle
