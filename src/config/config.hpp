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

// Decodes the first YAML document of `yaml` into a fresh Config; an empty
// stream or a top-level null gives an empty one. The top level must be a
// mapping: "apikey", "model", "endpoint" and "temperature" fill the fields,
// other keys are skipped, a null leaves a field empty; the string fields take
// any scalar's text as written, the temperature the YAML integer and float
// forms. Anchors, aliases and merge keys resolve as readFirstDocument says.
// Errors, never holding a string field's value: readFirstDocument's; else
// "yaml: unmarshal errors:" and, in the order of the file, a line "\n  line
// N: cannot unmarshal TAG[ `VALUE`] into TYPE" for each type error and
// "\n  line N: mapping key \"KEY\" already defined at line M" for each
// repeated key.
[[nodiscard]] std::expected<Config, Error> decodeConfig(
    std::string_view yaml, const DecodeLimits& limits);
[[nodiscard]] std::expected<Config, Error> decodeConfig(std::string_view yaml);

// Reads the whole file at `configFilePath` and decodes it. The file layer's
// errors ("open PATH: REASON", "read PATH: REASON") and decodeConfig's are
// returned unchanged.
[[nodiscard]] std::expected<Config, Error> loadConfig(
    const std::string& configFilePath);

}  // namespace pictitle
