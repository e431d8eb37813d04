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
// UTF-8. Only the content and the containers above it are checked for their
// types; the members that only explain a missing answer are read where
// they have the type a server sends and ignored otherwise, and their texts
// are kept up to kMaxExplanationBytes (cut on a character's boundary).
struct ResponseMessage {
  std::string Content;  // "content"
  std::string Refusal;  // "refusal"
  // "reasoning" or "reasoning_content" is a string that is not empty.
  bool HasReasoning = false;
  // "tool_calls" is an array that is not empty, or "function_call" an object.
  bool HasToolCalls = false;
};

struct ResponseChoice {
  ResponseMessage Message;   // "message"
  std::string FinishReason;  // "finish_reason" when it is a string
  std::string ErrorMessage;  // "error": its "message", or the string itself
  // The categories of "content_filter_results" whose "filtered" is true, as
  // "name" or "name (severity)", joined by ", ".
  std::string FilteredCategories;
};

// Only the first choice is kept; the others are only checked for types.
struct OpenAIResponse {
  std::size_t ChoiceCount = 0;  // the elements of "choices"
  ResponseChoice FirstChoice;   // "choices"[0]; empty when there is none
  std::string ErrorMessage;     // the top level's "error", as in a choice
};

// The most bytes kept of a text that only explains a missing answer: more
// than a line shows, so that a secret in it can be masked whole before the
// line is cut.
inline constexpr std::size_t kMaxExplanationBytes = 4096;

// The most bytes the first choice's content may hold once decoded.
inline constexpr std::size_t kMaxContentBytes = http::kMaxReplyBytes;

// Decodes the reply body `body`. Member names match exactly or under
// Unicode simple case folding; other members are skipped at any depth; the
// last of a repeated member wins; a null is an empty value. Escapes are
// undone; lone surrogates and invalid UTF-8 become U+FFFD. Errors: a syntax
// fault anywhere, "unexpected end of JSON input" or "invalid character 'C'
// WHERE" ("looking for beginning of value", "after top-level value", ...);
// else, once the whole body is read, the first wrong type of a named member
// or of the top level ("json: cannot unmarshal number into field
// choices.message.content of type string"), or, for a first content past
// `maxContentBytes`, "content too large (over 16 MiB)".
[[nodiscard]] std::expected<OpenAIResponse, Error> decodeOpenAIResponse(
    std::string_view body, std::size_t maxContentBytes = kMaxContentBytes);

}  // namespace pictitle
