// Result<T>: the outcome of an operation that can fail, either a value or the Error that stopped it.
//
// Construct it explicitly from one or the other: `return Result<Value>(value);`,
// `return Result<Value>(Error(domain, code));`. A Result is a plain value: copyable when T is, and
// safe to read from many threads while nobody changes it.
#pragma once

#include "platform/text/Error.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace vod {

template <class T> class Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> would be ambiguous");

 public:
  explicit Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  explicit Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value. Raises NSInternalInconsistencyException when the result holds an error.
  const T& value() const& { return checked(); }
  T& value() & { return const_cast<T&>(checked()); }
  T&& value() && { return std::move(const_cast<T&>(checked())); }

  // The value when ok(), else `fallback`.
  T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  // The error. REQUIRES: !ok() (an empty Error is returned otherwise).
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

 private:
  const T& checked() const {
    if (!ok())
      throw Exception(kInternalInconsistencyException,
                      "Result holds an error: " + std::get<1>(v_).description());
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

} // namespace vod
