// JsonDocumentReader: a parsed JSON document that a caller walks itself, value by value, to build
// its own structures straight from the text (no Value in between).
//
// The document is parsed once into a compact form; the caller then pulls from it: the root, and for
// each object or array all its members at once, each with its type and, for a scalar, its value
// already read. Strings are UTF-8 (the parse refuses text that is not, and escapes of lone
// surrogates); keys and string values point into the reader's own storage. Numbers: an integer that
// fits int64 is Int64, one above INT64_MAX that fits uint64 is UInt64, anything else Double; "-0"
// reads as the integer 0 (callers that must keep it a double check jsonMayHoldNegativeZero first).
// A repeated key is delivered each time it occurs.
//
// Elements and the texts handed out are valid until the reader parses again or is destroyed.
//
// Thread safety: one reader is used by one thread at a time; readers are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vod {

enum class JsonType : uint8_t { Object, Array, String, Int64, UInt64, Double, Bool, Null };

// One value of a parsed document: where it lies in the document. Copied freely.
struct JsonElement {
  const void* document = nullptr;
  size_t index = 0;
};

// A member of an object (or an item of an array, with an empty key) as the reader hands it out.
struct JsonMember {
  std::string_view key;
  JsonElement element;
  JsonType type;
  // A String's text.
  std::string_view text;
  // An Int64's, UInt64's, Double's or Bool's value.
  union {
    int64_t int64;
    uint64_t uint64;
    double real;
    bool boolean;
  };
};

class JsonDocumentReader {
 public:
  JsonDocumentReader();
  ~JsonDocumentReader();
  JsonDocumentReader(const JsonDocumentReader&) = delete;
  JsonDocumentReader& operator=(const JsonDocumentReader&) = delete;

  // Parses `text` (copied; the reader keeps its buffers for the next parse). False when the text is
  // not one JSON value (any value, not only an object or array) with nothing but white space after
  // it, is not UTF-8, nests deeper than the parser allows, or holds a number it cannot read.
  bool parse(std::string_view text);
  // The top-level value. REQUIRES: the last parse succeeded.
  JsonElement root() const;

  // The type of `element`.
  static JsonType typeOf(JsonElement element);
  // `element` as a member without a key: its type and, for a scalar, its value.
  static JsonMember read(JsonElement element);
  // Appends the members of the object `object` to `out`, in document order.
  // REQUIRES: typeOf(object) == JsonType::Object.
  static void appendMembers(JsonElement object, std::vector<JsonMember>& out);
  // Appends the items of the array `array` to `out`, in order, each with an empty key.
  // REQUIRES: typeOf(array) == JsonType::Array.
  static void appendItems(JsonElement array, std::vector<JsonMember>& out);
  // Where `element`'s own words lie in memory: a hint for prefetching only, never to be read.
  static const void* locationOf(JsonElement element);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace vod
