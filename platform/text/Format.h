// printf-style formatting with the object conversion "%@".
//
// format("%@[%@] %@", service, code, text) builds the text from a format and arguments. Arguments
// are captured by reference and turned into text only while the format runs, so an argument whose
// description is expensive costs nothing when the text is never built (the logger relies on this).
//
// Conversions: %d %i %u %x %X %o %c %s %@ %f %F %e %E %g %G %p %%, with flags, width, precision and
// any length modifier (hh h l ll q z j t L, ignored: the argument's own type decides). "%@" takes
// anything: strings as they are, numbers, Values and Errors by description(), any object with a
// description() member, and shared pointers to such objects ("(null)" when empty). A missing
// argument prints nothing; a conversion whose argument has another type prints the argument as
// "%@" would.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace vod {

class FormatArg {
 public:
  enum class Kind { Int, UInt, Double, CString, String, Object };

  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T v) : kind_(Kind::Int), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind_(Kind::UInt), u_(v) {}
  FormatArg(char c) : kind_(Kind::Int), i_(c) {}
  FormatArg(bool b) : kind_(Kind::Int), i_(b ? 1 : 0) {}
  template <std::floating_point T> FormatArg(T v) : kind_(Kind::Double), d_(v) {}
  FormatArg(const char* s) : kind_(Kind::CString), s_(s) {}
  FormatArg(char* s) : kind_(Kind::CString), s_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::String), sv_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::String), sv_(s) {}

  template <typename T>
  requires requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
  }
  FormatArg(const T& object)
      : kind_(Kind::Object), obj_(&object),
        describe_([](const void* o) -> std::string { return static_cast<const T*>(o)->description(); }) {}

  template <typename T>
  requires requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
  }
  FormatArg(const std::shared_ptr<T>& object)
      : kind_(Kind::Object), obj_(object.get()), describe_([](const void* o) -> std::string {
          return o ? static_cast<const T*>(o)->description() : std::string("(null)");
        }) {}

  Kind kind() const { return kind_; }
  int64_t intValue() const { return i_; }
  uint64_t uintValue() const { return u_; }
  double doubleValue() const { return d_; }
  // The argument's text as "%@" prints it.
  std::string text() const;
  // The integer of an Int or UInt argument; 0 otherwise.
  int64_t asInteger() const;

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const char* s_;
    const void* obj_;
  };
  std::string_view sv_;
  std::string (*describe_)(const void*) = nullptr;
};

std::string formatArgs(std::string_view format, const FormatArg* args, size_t count);

template <typename... Args> std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatArgs(fmt, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return formatArgs(fmt, list, sizeof...(Args));
  }
}

} // namespace vod
