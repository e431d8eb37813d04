// The configuration file: where it lives and how its YAML is decoded.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pictitle {

// The program's whole configuration. What the file does not say stays empty;
// nothing here is validated or normalised.
struct Config {
  std::string APIKey;      // "apikey": sent as the bearer token; never shown
  std::string Model;       // "model": written into every request
  std::string Endpoint;    // "endpoint": the URL the request is posted to
  double Temperature = 0;  // "temperature": 0 means none is sent
};

// The configuration file's path for the home directory `home`: home,
// ".config" and "pictitle.yaml" joined by slashes and cleaned lexically
// (repeated slashes, a trailing slash, "." and ".." resolved in the text,
// the disk not looked at). A relative home gives a relative path.
// Precondition: `home` is not empty.
[[nodiscard]] std::string configFilePathForHome(std::string_view home);

// The configuration file's path under $HOME, which is used unchanged.
// Error: "$HOME is not defined" when HOME is unset or empty.
[[nodiscard]] std::expected<std::string, Error> getConfigFilePath();

// Decodes the YAML text `yaml` into a fresh Config. Only the first document
// counts (later ones are not parsed); an empty stream or a top-level null
// gives an all-empty Config. The top level must be a mapping; its keys
// "apikey", "model", "endpoint" and "temperature" fill the fields, other keys
// are skipped. Null values leave a field empty; the string fields take any
// scalar's text as written; the temperature takes the YAML integer and float
// forms (decimal, 0x, 0o, 0b, leading-zero octal, underscores between digits,
// exponents, .inf and .nan). Aliases resolve to their anchor's node.
// Errors, with no record:
//  - "yaml: unmarshal errors:" followed by one "\n  line N: ..." per type
//    error ("cannot unmarshal TAG[ `VALUE`] into TYPE", VALUE cut to seven
//    bytes and "..." beyond ten) or repeated key ("mapping key \"KEY\"
//    already defined at line M"), in the order of the file;
//  - "yaml: line N: DESCRIPTION" (or "yaml: DESCRIPTION") for malformed
//    YAML or a character YAML forbids, an alias to an unknown anchor,
//    collections nested more than 1000 deep, or aliases that bring in more
//    text than the input's size plus 1 MiB.
// Never puts a string field's value into an error.
[[nodiscard]] std::expected<Config, Error> decodeConfig(std::string_view yaml);

// Reads the whole file at `configFilePath` and decodes it. The file layer's
// errors ("open PATH: REASON", "read PATH: REASON") and decodeConfig's are
// returned unchanged.
[[nodiscard]] std::expected<Config, Error> loadConfig(
    const std::string& configFilePath);

}  // namespace pictitle
