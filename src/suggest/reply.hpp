// The chat-completions reply: the part of it the program reads and its JSON
// reader.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/reply_limit.hpp"

namespace pictitle {

// The members of the reply that the program reads. Every string is valid
// UTF-8.
struct ResponseMessage {
  std::string Content;  // "content"
};

struct ResponseChoice {
  ResponseMessage Message;  // "message"
};

// Only the first choice is kept, since only it is used; the others are read
// for their types and then dropped, so that a reply of millions of choices
// costs no more than its own bytes.
struct OpenAIResponse {
  std::size_t ChoiceCount = 0;  // the elements of "choices"
  ResponseChoice FirstChoice;   // "choices"[0]; empty when there is none
};

// The most bytes the first choice's content may hold once decoded: the
// reply's own cap, which only bytes that are not UTF-8 can pass (each
// becomes the three bytes of U+FFFD).
inline constexpr std::size_t kMaxContentBytes = http::kMaxReplyBytes;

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
// choices.message.content of type string"; so is a first choice's content
// longer than `maxContentBytes` once decoded ("content too large (over
// 16 MiB)"). Escapes are undone; lone or reversed surrogates and invalid
// UTF-8 bytes become U+FFFD.
//
// Works without recursion on arbitrarily deep input, and holds nothing
// beside the record but one bit for each open array or object.
[[nodiscard]] std::expected<OpenAIResponse, Error> decodeOpenAIResponse(
    std::string_view body, std::size_t maxContentBytes = kMaxContentBytes);

}  // namespace pictitle
