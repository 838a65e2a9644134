// What the code under test reads from the environment, set for one scope without touching the
// real environment: setenv while other threads of the test binary read it (getenv) is a data race
// that can crash them. The value goes through ProcessInfo's override, which every reader of the
// variables tests change goes through; the override is dropped again at the end of the scope.
// Header-only, shared by every suite.
#pragma once

#include "platform/stores/ProcessInfo.h"

#include <optional>
#include <string>
#include <utility>

namespace vod::testing {

class ScopedEnvironment {
 public:
  // `value` nullopt: the variable reads as not set.
  ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    ProcessInfo::setEnvironmentOverride(name_, std::move(value));
  }
  ScopedEnvironment(std::string name, const char* value)
      : ScopedEnvironment(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnvironment() { ProcessInfo::clearEnvironmentOverride(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
};

} // namespace vod::testing
