/*
 * Holds the counter that tells a renderer the model has changed, and gives the kit its screen
 * size, readable type names and warning lines.
 */
#include "platform/uikit/Types.h"

#include "platform/threads/LogSink.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace vod::uikit {
namespace {
uint64_t gRevision = 0; // main queue only
} // namespace

Rect mainScreenBounds() {
  return Rect{{0, 0}, {375, 667}};
}

uint64_t modelRevision() {
  VOD_UIKIT_DCHECK_MAIN();
  return gRevision;
}

std::string className(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Drop namespaces, keeping template arguments out of the search.
  size_t end = name.find('<');
  // Looking no further than the first '<' turns a::Box<b::C> into Box<b::C>; an unbounded search
  // would leave C>.
  size_t colon = name.rfind("::", end == std::string::npos ? std::string::npos : end);
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

namespace detail {

void noteChange() {
  VOD_UIKIT_DCHECK_MAIN();
  ++gRevision;
}

void logLine(const std::string& line) {
  LogSink::write(4, line);
}

} // namespace detail
} // namespace vod::uikit
