// The chat-completions reply: the part of it the program reads, its JSON
// reader, and the UTF-8 reading shared with the request's encoder.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pictitle {

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t CodePoint = 0;  // U+FFFD when the bytes are not valid UTF-8
  std::size_t Length = 0;  // bytes taken; 1 for a byte that is not valid
  bool Valid = false;
};

// Reads the character that starts at `text[pos]` (pos < text.size()).
// Overlong forms, surrogates (U+D800 to U+DFFF), values above U+10FFFF,
// stray continuation bytes and cut-off sequences are not valid; each such
// byte is read on its own as one invalid character.
[[nodiscard]] Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `codePoint` (a Unicode scalar value) to `out`.
void appendUtf8(std::string& out, char32_t codePoint);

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
