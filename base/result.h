// Results as values. Every fallible operation returns `Result<T>`: its value, or an `Error`
// carrying the message meant for the person (a full sentence that ends with the next step) and,
// where a caller decides on the failure, a short machine word. Code decides on the word, never on
// the text: messages may be reworded freely. Nothing is thrown across a module boundary.
// Plain value types: safe to move between threads.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lanternwick {

struct Error {
  std::string message;
  // A short snake_case word naming the failure for the code that decides on it; empty for the
  // failures nobody tells apart, so `Error{"message"}` stays the plain form. The word stays in
  // this process: replies carry only the message.
  std::string code = {};
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }
  const std::string& message() const { return error().message; }
  const std::string& code() const { return error().code; }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // REQUIRES: !ok().
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }
  const std::string& message() const { return error().message; }
  const std::string& code() const { return error().code; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace lanternwick

// Returns the error of a failed `Status` or `Result` from the enclosing function.
#define LW_RETURN_IF_ERROR(expr)                     \
  do {                                               \
    auto&& lw_result_ = (expr);                      \
    if (!lw_result_.ok()) return lw_result_.error(); \
  } while (0)

#define LW_CONCAT_INNER_(a, b) a##b
#define LW_CONCAT_(a, b) LW_CONCAT_INNER_(a, b)

// `LW_ASSIGN_OR_RETURN(auto x, f())`: binds the value of a successful result, else returns its error.
#define LW_ASSIGN_OR_RETURN(lhs, expr) LW_ASSIGN_OR_RETURN_IMPL_(LW_CONCAT_(lw_result_, __LINE__), lhs, expr)
#define LW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
