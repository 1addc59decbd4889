// Errors are values: an operation returns its result or an Error, never throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ferolt {

// A failure with its text. A wrapping error keeps its cause; its text is its own
// prefix, a colon, a blank and the cause's text.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + ": " + cause.text_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<Error> cause_;
};

// The outcome of an operation that gives nothing else: no value means success. A class
// rather than an alias so that a dropped outcome is a warning: `(void)` says it is meant.
class [[nodiscard]] Status : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
};

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T result) : v_(std::move(result)) {}    // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ferolt
