// The chat-completions reply: the part of it the program reads and its JSON
// reader.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace pictitle {

// The members of the reply that the program reads. Every string is valid
// UTF-8.
struct ResponseMessage {
  std::string Content;  // "content"
};

struct ResponseChoice {
  ResponseMessage Message;  // "message"
};

struct OpenAIResponse {
  std::vector<ResponseChoice> Choices;  // "choices"
};

// Decodes the reply body `body` into an OpenAIResponse.
//
// The whole body is checked first: it must be one JSON value with only
// blanks, tabs, carriage returns and line feeds around it. A fault reads
// "unexpected end of JSON input" or "invalid character 'C' " followed by
// where it was met ("looking for beginning of value", "after top-level
// value", "after object key", "in string literal", ...).
//
// Then: member names match exactly or under Unicode simple case folding;
// unnamed members are skipped at any depth; a member given twice takes its
// last value; a null "choices" means no choices and a null "message" or
// "content" an empty one; a top-level null gives an empty record. A value of
// the wrong JSON type for a named member (or a top-level value that is not
// an object) is an error, reported only after the whole body was decoded,
// the first one found, as in "json: cannot unmarshal number into field
// choices.message.content of type string". Escapes are undone; lone or
// reversed surrogates and invalid UTF-8 bytes become U+FFFD.
//
// Works without recursion on arbitrarily deep input.
[[nodiscard]] std::expected<OpenAIResponse, Error> decodeOpenAIResponse(
    std::string_view body);

}  // namespace pictitle
