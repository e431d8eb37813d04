// The configuration file: where it lives and how its YAML is decoded.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/yaml_document.hpp"

namespace pictitle {

// The program's whole configuration. What the file does not say stays empty;
// nothing here is validated or normalised.
struct Config {
  std::string APIKey;      // "apikey": sent as the bearer token; never shown
  std::string Model;       // "model": written into every request
  std::string Endpoint;    // "endpoint": the URL the request is posted to
  double Temperature = 0;  // "temperature": 0 means none is sent
};

// The configuration file's path for the home directory `home` (HOME as the
// process inherits it, empty when unset): home, ".config" and
// "pictitle.yaml" joined by slashes and cleaned lexically (repeated slashes,
// a trailing slash, "." and ".." resolved in the text, the disk not looked
// at). "~" is not expanded; a relative home gives a relative path.
// Error: "$HOME is not defined" when `home` is empty.
[[nodiscard]] std::expected<std::string, Error> getConfigFilePath(
    std::string_view home);

// Decodes the YAML text `yaml` into a fresh Config. Only the first document
// counts (later ones are not parsed); an empty stream or a top-level null
// gives an all-empty Config. The top level must be a mapping; its keys
// "apikey", "model", "endpoint" and "temperature" fill the fields, other keys
// are skipped. Null values leave a field empty; the string fields take any
// scalar's text as written; the temperature takes the YAML integer and float
// forms (decimal, 0x, 0o, 0b, leading-zero octal, underscores between digits,
// exponents, .inf and .nan). Aliases resolve to their anchor's node.
// A byte-order mark at the very start selects UTF-8, UTF-16LE or UTF-16BE
// and is skipped; a U+FEFF anywhere else is an ordinary character.
// Merge keys: a plain "<<" (or one tagged !!merge) merges a mapping, an
// alias of one, or a sequence of those into the mapping that holds it, at
// any depth of merging. The mapping's own keys win wherever they stand; in a
// sequence an earlier mapping wins over a later one. A merged key is no
// repetition of an own key.
// Errors, with no record:
//  - "yaml: unmarshal errors:" followed by one "\n  line N: ..." per type
//    error ("cannot unmarshal TAG[ `VALUE`] into TYPE", VALUE cut to seven
//    bytes and "..." beyond ten) or pair of equal keys in one mapping
//    ("mapping key \"KEY\" already defined at line M", for each earlier
//    line), in the order of the file; a merged value's type error stands
//    where its "<<" key stands. Past limits.maxListedRepeats repeated-key
//    lines, a last line "... and N more repeated keys" counts the rest;
//  - "yaml: line N: DESCRIPTION" (or "yaml: DESCRIPTION") for malformed
//    YAML or a character YAML forbids, an alias to an unknown anchor,
//    collections nested more than limits.maxNesting deep, too much text
//    inside deeply nested flow collections for the scanning budget, or
//    aliases that bring in more text than the alias allowance;
//  - "yaml: map merge requires map or sequence of maps as the value" when a
//    merge that reaches the record is given anything else (a scalar, an
//    alias of one or of a sequence, a sequence holding one), and
//    "yaml: anchor 'NAME' value contains itself" when it merges the anchor
//    it stands in; these win over the unmarshal errors.
// Never puts a string field's value into an error.
[[nodiscard]] std::expected<Config, Error> decodeConfig(
    std::string_view yaml, const DecodeLimits& limits);
[[nodiscard]] std::expected<Config, Error> decodeConfig(std::string_view yaml);

// Reads the whole file at `configFilePath` and decodes it. The file layer's
// errors ("open PATH: REASON", "read PATH: REASON") and decodeConfig's are
// returned unchanged.
[[nodiscard]] std::expected<Config, Error> loadConfig(
    const std::string& configFilePath);

}  // namespace pictitle
