// Spanish text of any length for the window's suites: a store manager's sentence (one- and two-byte
// characters), repeated as long as a case asks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vod::app::testing {

inline constexpr char kSpanishSentence[] =
    "Revisen el anaquel tres antes de las diez: faltan cajas de galletas, el refresco de naranja está "
    "mal acomodado y la etiqueta del precio del aceite no coincide con la del sistema. ";

// The first `characters` characters (code points) of kSpanishSentence repeated as long as asked.
inline std::string spanishText(size_t characters) {
  const std::string_view unit(kSpanishSentence);
  std::string out;
  size_t count = 0;
  for (size_t i = 0;; i = (i + 1) % unit.size()) {
    const bool starts = (static_cast<unsigned char>(unit[i]) & 0xC0) != 0x80;
    if (starts && count++ == characters) return out;
    out += unit[i];
  }
}

} // namespace vod::app::testing
