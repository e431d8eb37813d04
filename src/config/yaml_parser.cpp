#include "config/yaml_parser.hpp"

#include <string>
#include <string_view>

#include <yaml.h>

#include "base/text.hpp"

namespace pictitle {

YamlParser::YamlParser(std::string_view yaml) : marks_(yaml) {
  ready_ = yaml_parser_initialize(&parser_) != 0;
  if (!ready_) return;
  const std::string_view input = marks_.text();
  // libyaml insists on a non-null pointer even for empty input.
  const char* text = input.data() != nullptr ? input.data() : "";
  yaml_parser_set_input_string(
      &parser_, reinterpret_cast<const unsigned char*>(text), input.size());
}

YamlParser::~YamlParser() {
  if (ready_) yaml_parser_delete(&parser_);
}

std::expected<void, Error> YamlParser::parse(YamlEvent& event) {
  if (!ready_) return std::unexpected(Error("yaml: out of memory"));
  if (yaml_parser_parse(&parser_, event.clear()) == 0) {
    return std::unexpected(failure());
  }
  return {};
}

std::string YamlParser::scalarText(const YamlEvent& event) const {
  const auto& scalar = event.get().data.scalar;
  std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
  marks_.restore(text);
  return text;
}

Error YamlParser::failure() const {
  const std::string problem = parser_.problem != nullptr
                                  ? parser_.problem
                                  : "unknown problem parsing YAML content";
  switch (parser_.error) {
    case YAML_MEMORY_ERROR:
      return Error("yaml: out of memory");
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      // The problem mark points at what broke the syntax; the context mark
      // only at the construct it broke.
      return Error("yaml: line " + decimal(parser_.problem_mark.line + 1) +
                   ": " + problem);
    default:
      // Reader errors (encoding, forbidden characters) carry no line.
      return Error("yaml: " + problem);
  }
}

}  // namespace pictitle
