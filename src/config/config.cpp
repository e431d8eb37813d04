/*
 * Builds the path of the YAML configuration and turns its text into a Config. loadConfig reads the
 * file and hands the text to decodeConfig, where readFirstDocument parses it and returns one slot
 * per wanted key. Each filled slot goes through decodeField to the decoder for its type, which
 * writes into the Config or returns a problem. Problems are collected, not thrown, so one error
 * reports them together, and a Config is returned only when there are none.
 */
#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "config/scalar.hpp"
#include "config/yaml_document.hpp"

namespace pictitle {
namespace {

// The record's keys, in the order of its fields.
enum class Field { kAPIKey, kModel, kEndpoint, kTemperature };
// An index here is also the index into the document's values and is cast to Field, so this array
// and the enum must change together.
constexpr std::array<std::string_view, 4> kFieldKeys = {
    "apikey", "model", "endpoint", "temperature"};

// Splits at slashes and keeps a stack of elements, which ".." pops. For example
// "/home/u/../v//.config/pictitle.yaml" pushes "home" and "u", drops "u", skips the empty element
// and gives "/home/v/.config/pictitle.yaml".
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
      // A ".." that was kept cannot be cancelled by the next one, so "../.." stays whole. In a
      // rooted path nothing lies above the start, so "/../a" becomes "/a".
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
  // Elements can cancel out entirely: "a/.." leaves nothing and gives ".".
  return cleaned.empty() ? "." : cleaned;
}

// "line N: cannot unmarshal TAG[ `VALUE`] into TARGET" for `value`, VALUE
// cut to seven bytes and "..." when longer than ten.
DocumentProblem typeError(const DocumentValue& value, std::string_view target) {
  std::string message = "line " + decimal(value.line) + ": cannot unmarshal ";
  switch (value.kind) {
    case NodeKind::kSequence:
      message += kSeqTag;
      break;
    case NodeKind::kMapping:
      message += kMapTag;
      break;
    case NodeKind::kScalar: {
      message += resolveScalar(value.scalar).tag;
      const std::string_view text = value.scalar.text;
      message += " `";
      // Ten bytes are printed whole; eleven, as in "abcdefghijk", become "abcdefg...".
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
  return {value.order, value.suborder, std::move(message)};
}

// A string field takes any scalar's text as written; a null leaves it empty.
std::optional<DocumentProblem> decodeString(const DocumentValue& value,
                                            std::string& target) {
  // Only sequences and mappings reach typeError here, and it prints no text for those, which keeps
  // a string field's value, such as the API key, out of errors.
  if (value.kind != NodeKind::kScalar) return typeError(value, "string");
  if (!isNullScalar(value.scalar)) target = value.scalar.text;
  return std::nullopt;
}

// The temperature takes a scalar that resolves to a number; a null leaves it
// zero.
std::optional<DocumentProblem> decodeFloat(const DocumentValue& value,
                                           double& target) {
  if (value.kind == NodeKind::kScalar) {
    if (isNullScalar(value.scalar)) return std::nullopt;
    // A scalar without a number falls through to the same type error as a sequence or mapping.
    if (const auto number = resolveScalar(value.scalar).number) {
      target = *number;
      return std::nullopt;
    }
  }
  return typeError(value, "float64");
}

std::optional<DocumentProblem> decodeField(Field field,
                                           const DocumentValue& value,
                                           Config& config) {
  switch (field) {
    case Field::kAPIKey:
      return decodeString(value, config.APIKey);
    case Field::kModel:
      return decodeString(value, config.Model);
    case Field::kEndpoint:
      return decodeString(value, config.Endpoint);
    case Field::kTemperature:
      return decodeFloat(value, config.Temperature);
  }
  return std::nullopt;
}

// "yaml: unmarshal errors:" and each problem on a line of its own, in the
// order of the file (a merged value's where its "<<" key stands), then
// "... and N more repeated keys" for those past the listing limit.
Error unmarshalErrors(std::vector<DocumentProblem> problems,
                      std::size_t unlistedRepeats) {
  // The list arrives with repeated keys first and type errors after them in field order, so it has
  // to be sorted. Stability keeps that arrival order where both order and suborder are equal.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const DocumentProblem& a, const DocumentProblem& b) {
                     return a.order != b.order ? a.order < b.order
                                               : a.suborder < b.suborder;
                   });
  std::string message = "yaml: unmarshal errors:";
  for (const DocumentProblem& problem : problems) {
    message += "\n  ";
    message += problem.text;
  }
  if (unlistedRepeats > 0) {
    message +=
        "\n  ... and " + decimal(unlistedRepeats) + " more repeated keys";
  }
  return Error(std::move(message));
}

}  // namespace

std::expected<std::string, Error> getConfigFilePath(std::string_view home) {
  // Without this check an empty home would give "/.config/pictitle.yaml", a path under the root
  // directory.
  if (home.empty()) return std::unexpected(Error("$HOME is not defined"));
  return cleanPath(std::string(home) + "/.config/pictitle.yaml");
}

std::expected<Config, Error> decodeConfig(std::string_view yaml,
                                          const DecodeLimits& limits) {
  auto document = readFirstDocument(yaml, kFieldKeys, limits);
  if (!document) return std::unexpected(document.error());
  Config config;
  if (!document->root) return config;

  std::vector<DocumentProblem> problems = std::move(document->repeats);
  const DocumentValue& root = *document->root;
  // A null root adds no problem, so it ends as an empty Config like a stream without a document.
  if (root.kind != NodeKind::kMapping &&
      (root.kind != NodeKind::kScalar || !isNullScalar(root.scalar))) {
    problems.push_back(typeError(root, "Config"));
  }
  for (std::size_t i = 0; i < document->values.size(); ++i) {
    // An empty slot leaves the field at its default.
    if (!document->values[i]) continue;
    if (auto problem =
            decodeField(static_cast<Field>(i), *document->values[i], config)) {
      problems.push_back(std::move(*problem));
    }
  }
  // One problem is enough to discard the whole Config, including fields already decoded.
  if (!problems.empty()) {
    return std::unexpected(
        unmarshalErrors(std::move(problems), document->unlistedRepeats));
  }
  return config;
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
