/*
 * Finds the first byte at which a text breaks JSON syntax and turns it into a line and column. A
 * scanner walks the text once, building no values; its cursor moves only forward, and a method
 * that returns false makes its callers return at once, so the cursor still marks the mistake. A
 * second pass over the text up to that byte then counts lines and characters.
 */
#include "tools/JsonErrorPosition.h"

#include <cctype>
#include <cstring>

namespace vod::tools {
namespace {

// A recursive-descent recognizer: each method consumes one construct or leaves `failed` at the
// offset where it went wrong.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<size_t> firstError() {
    skipSpace();
    if (!value(0)) return at_;
    skipSpace();
    if (at_ != text_.size()) return at_;
    return std::nullopt;
  }

 private:
  static constexpr int kMaxDepth = 10000; // far beyond the parser's limit; bounds the recursion

  bool atEnd() const { return at_ >= text_.size(); }
  // The '\0' given at the end starts no token, so text that ends too soon fails with the cursor at
  // its size.
  char peek() const { return atEnd() ? '\0' : text_[at_]; }

  void skipSpace() {
    while (!atEnd() && std::strchr(" \t\n\r", text_[at_]) != nullptr) ++at_;
  }

  // Advances per matching character, so "trux" fails at offset 3, on the 'x', not at the start of
  // the word.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (peek() != c) return false;
      ++at_;
    }
    return true;
  }

  bool digits() {
    size_t start = at_;
    while (!atEnd() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool number() {
    if (peek() == '-') ++at_;
    // A leading zero stands alone: in "01" the number ends after '0', and the caller then refuses
    // the '1' at offset 1.
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    ++at_; // the opening quote
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        char escape = peek();
        if (escape == 'u') {
          ++at_;
          for (int i = 0; i < 4; ++i, ++at_) {
            if (!std::isxdigit(static_cast<unsigned char>(peek()))) return false;
          }
          // The loop has already passed the four hex digits; falling through to the increment
          // below would skip a character.
          continue;
        }
        // strchr also matches the terminator of its list, so '\0' needs its own test.
        if (std::strchr("\"\\/bfnrt", escape) == nullptr || escape == '\0') return false;
      }
      ++at_;
    }
    return false;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
    case '{':
      return object(depth);
    case '[':
      return array(depth);
    case '"':
      return string();
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
    }
  }

  bool array(int depth) {
    ++at_;
    skipSpace();
    if (peek() == ']') return ++at_, true;
    while (true) {
      // After a comma a value is required, so "[1,]" fails at offset 3, on the bracket.
      if (!value(depth + 1)) return false;
      skipSpace();
      if (peek() == ']') return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
      skipSpace();
    }
  }

  bool object(int depth) {
    ++at_;
    skipSpace();
    if (peek() == '}') return ++at_, true;
    while (true) {
      // The quote is tested first because string() steps over its first character unchecked.
      if (peek() != '"' || !string()) return false;
      skipSpace();
      if (peek() != ':') return false;
      ++at_;
      skipSpace();
      if (!value(depth + 1)) return false;
      skipSpace();
      if (peek() == '}') return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
      skipSpace();
    }
  }

  // Not owned: the caller's text must outlive the scanner.
  std::string_view text_;
  size_t at_ = 0;
};

} // namespace

TextPosition positionOf(std::string_view text, size_t offset) {
  TextPosition position;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++position.column;
    }
  }
  return position;
}

std::optional<TextPosition> jsonSyntaxErrorPosition(std::string_view text) {
  std::optional<size_t> offset = Scanner(text).firstError();
  if (!offset) return std::nullopt;
  return positionOf(text, *offset);
}

} // namespace vod::tools
