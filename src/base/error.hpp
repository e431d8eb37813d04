// Error values: a message and, when the error wraps another, that cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/text.hpp"

namespace pictitle {

// A failure as a value. The message is complete and printable; a wrapping
// error's message is "prefix: " + the cause's message, and the cause stays
// reachable through cause().
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const { return message_; }

  // The wrapped error, or nullptr when this error wraps nothing.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

  // A further line for the user beside the message, such as what a server
  // said in place of an answer; empty for none. Not part of the message.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] Error withDetail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

  friend Error wrap(std::string_view prefix, Error cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string detail_;
};

// Returns an error reading "prefix: " + cause.message() that keeps cause.
[[nodiscard]] inline Error wrap(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  Error outer(std::move(message));
  outer.cause_ = std::make_shared<const Error>(std::move(cause));
  return outer;
}

// The system's reason for errno value `err`, starting in lower case as the
// other messages of this program do ("no such file or directory").
[[nodiscard]] inline std::string systemReason(int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty()) reason[0] = lowerAscii(reason[0]);
  return reason;
}

// A failure of an operation on a path: "OPERATION PATH: REASON", with a
// reason of our own for a refusal that has no errno value ("read x.jpg: not
// a regular file").
[[nodiscard]] inline Error osError(std::string_view operation,
                                   std::string_view path,
                                   std::string_view reason) {
  std::string message;
  // One buffer of the final size: a long path is copied once.
  message.reserve(operation.size() + path.size() + reason.size() + 3);
  message += operation;
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

// An operating-system failure, the reason being the system's for `err`, as
// in "open /home/x/.config/pictitle.yaml: no such file or directory".
[[nodiscard]] inline Error osError(std::string_view operation,
                                   std::string_view path, int err) {
  return osError(operation, path, systemReason(err));
}

}  // namespace pictitle
