// Error: the result of an operation that can fail. A failure carries the text
// the user eventually reads and a kind that code decides by (whether to try
// again, say), so no decision ever reads the words; success carries nothing.
// Failure is its own flag, so a failure with an empty text (a service that
// refuses without a message) is still a failure. Plain value type, safe to
// copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace encoder {

class Error {
 public:
  // What a caller may want to tell apart; most failures are `other`.
  enum class Kind {
    other,
    unreachable,  // no answer came from a service: it may come another time
    serverFault,  // the service answered with a failure of its own (5xx): it may pass
  };

  Error() = default;  // success

  static Error failure(std::string text) { return Error(Kind::other, std::move(text)); }
  static Error failure(Kind kind, std::string text) { return Error(kind, std::move(text)); }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }  // true when it failed

  // The user-facing text; empty for success.
  const std::string& text() const { return text_; }
  // `other` for success.
  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return failed_ && kind_ == kind; }

  // The same failure, of the same kind, with "prefix: " in front, as it
  // passes a layer.
  Error prefixed(std::string_view prefix) const {
    if (!failed_) return *this;
    return failure(kind_, std::string(prefix) + ": " + text_);
  }

 private:
  Error(Kind kind, std::string text) : failed_(true), kind_(kind), text_(std::move(text)) {}

  bool failed_ = false;
  Kind kind_ = Kind::other;
  std::string text_;
};

}  // namespace encoder
