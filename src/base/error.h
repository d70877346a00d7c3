// Error: the result of an operation that can fail. A failure carries the text
// the user eventually reads; success carries nothing. Failure is its own flag,
// so a failure with an empty text (a service that refuses without a message)
// is still a failure. Plain value type, safe to copy between threads.
#pragma once

#include <string>
#include <utility>

namespace encoder {

class Error {
 public:
  Error() = default;  // success

  static Error failure(std::string text) { return Error(std::move(text)); }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }  // true when it failed

  // The user-facing text; empty for success.
  const std::string& text() const { return text_; }

  // The same failure with "prefix: " in front, as it passes a layer.
  Error prefixed(std::string_view prefix) const {
    if (!failed_) return *this;
    return failure(std::string(prefix) + ": " + text_);
  }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

}  // namespace encoder
