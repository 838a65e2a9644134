// Where JSON text stops being JSON, for error messages that point at the mistake.
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vod::tools {

struct TextPosition {
  size_t line = 1;   // 1-based
  size_t column = 1; // 1-based, in characters (UTF-8 sequences count once)
};

// The position of the first character at which `text` cannot continue as one JSON value (any
// value, not only containers) followed by white space; the end of the text when it ends too soon.
// nullopt when the text is well-formed JSON syntax (the parser may still refuse it for other
// reasons: invalid UTF-8, numbers out of range, nesting too deep).
std::optional<TextPosition> jsonSyntaxErrorPosition(std::string_view text);

// The line and column of byte `offset` of `text`.
TextPosition positionOf(std::string_view text, size_t offset);

} // namespace vod::tools
