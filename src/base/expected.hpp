#pragma once
// Result<T>: a value, or the text of why there is none. The one way a
// function here reports a failure it expects (a name that does not resolve,
// a handshake refused, no display); exceptions are left for a thread that
// cannot start. Shaped after std::expected<T, std::string>, which g++ 12
// offers only in C++23 mode: `ok()`, `value()` (or `*` and `->`),
// `error()`, and a failure is made with `fail(text)`, so a
// Result<std::string> cannot mistake one for the other.
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pavix {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

namespace result_detail {
// Asking a Result for what it does not hold is a fault in the caller, not a
// failure to report: it ends the process where it happened.
[[noreturn]] inline void wrong_side(const char* asked) {
  std::fprintf(stderr, "pavix: Result::%s() on the other outcome\n", asked);
  std::abort();
}
}  // namespace result_detail

template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
    requires std::constructible_from<T, U&&> &&
             (!std::same_as<std::remove_cvref_t<U>, Result>) &&
             (!std::same_as<std::remove_cvref_t<U>, Failure>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return *checked_value(); }
  const T& value() const& { return *checked_value(); }
  T&& value() && { return std::move(*checked_value()); }
  T* operator->() { return checked_value(); }
  const T* operator->() const { return checked_value(); }
  T& operator*() & { return *checked_value(); }
  const T& operator*() const& { return *checked_value(); }
  T&& operator*() && { return std::move(*checked_value()); }

  const std::string& error() const& { return *checked_error(); }
  std::string&& error() && { return std::move(*checked_error()); }

 private:
  T* checked_value() {
    if (!ok()) result_detail::wrong_side("value");
    return &std::get<0>(state_);
  }
  const T* checked_value() const {
    if (!ok()) result_detail::wrong_side("value");
    return &std::get<0>(state_);
  }
  std::string* checked_error() {
    if (ok()) result_detail::wrong_side("error");
    return &std::get<1>(state_);
  }
  const std::string* checked_error() const {
    if (ok()) result_detail::wrong_side("error");
    return &std::get<1>(state_);
  }

  std::variant<T, std::string> state_;
};

// Success carries nothing: a default Result<void> is one.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.text)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }

  const std::string& error() const& {
    if (ok()) result_detail::wrong_side("error");
    return error_;
  }
  std::string&& error() && {
    if (ok()) result_detail::wrong_side("error");
    return std::move(error_);
  }

 private:
  std::string error_;
  bool failed_ = false;
};

// The failure's text, for the records that carry one as a member (the
// events a background worker posts): nothing when it went well.
inline std::optional<std::string> failure_text(Result<void> result) {
  if (result) return std::nullopt;
  return std::move(result).error();
}

}  // namespace pavix
