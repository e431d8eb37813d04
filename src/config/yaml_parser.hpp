// libyaml's event parser, owned: the parser and its events as RAII guards,
// libyaml's failures worded as this program's errors, and the text read so
// that U+FEFF after the start is an ordinary character.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <yaml.h>

#include "base/error.hpp"
#include "config/inner_marks.hpp"

namespace pictitle {

// Owns one parsed event; each parse clears the previous one.
class YamlEvent {
 public:
  YamlEvent() = default;
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;
  ~YamlEvent() { yaml_event_delete(&event_); }

  [[nodiscard]] const yaml_event_t& get() const { return event_; }
  [[nodiscard]] yaml_event_type_t type() const { return event_.type; }
  // The line the event starts on, counted from 1.
  [[nodiscard]] std::size_t line() const { return event_.start_mark.line + 1; }

  // Frees the held event and returns the emptied slot to parse into.
  yaml_event_t* clear() {
    yaml_event_delete(&event_);
    return &event_;
  }

 private:
  yaml_event_t event_{};
};

// Owns a libyaml event parser reading `yaml`, which must outlive it. No
// encoding is forced: a UTF-8 or UTF-16 byte-order mark at the start
// selects one, UTF-8 otherwise.
class YamlParser {
 public:
  explicit YamlParser(std::string_view yaml);
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
  ~YamlParser();

  // Parses the next event into `event`. Errors: "yaml: line N: PROBLEM" for
  // a scanner or parser error (N the line of the problem), "yaml: PROBLEM"
  // for a reader error (an encoding fault, a forbidden character), "yaml:
  // out of memory".
  [[nodiscard]] std::expected<void, Error> parse(YamlEvent& event);

  // The text of the scalar event `event`, parsed by this parser, with each
  // U+FEFF where the input has it.
  [[nodiscard]] std::string scalarText(const YamlEvent& event) const;

 private:
  [[nodiscard]] Error failure() const;

  InnerMarks marks_;  // before parser_, which reads marks_.text()
  yaml_parser_t parser_{};
  bool ready_ = false;
};

}  // namespace pictitle
