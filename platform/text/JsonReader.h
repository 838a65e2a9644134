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
// JsonStreamReader: walks a JSON text once, front to back, without building a document: the caller
// goes through objects and arrays member by member and skips what it does not look into. Suited to
// finding one part of a large text and checking its keys; values are checked only as far as they are
// walked (a caller that needs the whole text checked parses it as well).
//
// Thread safety (both readers): one reader is used by one thread at a time; readers are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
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

// A reference to a callable, for the readers' walks: valid during the call it is passed to.
template <typename Signature> class JsonVisit;
template <typename R, typename... Args> class JsonVisit<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JsonVisit>>>
  JsonVisit(F&& f) // NOLINT: made implicitly from the lambda passed in
      : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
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
  // parse(), answering besides in *negativeZero jsonMayHoldNegativeZero(text), looked for while the
  // text is copied (one pass over the text instead of two).
  bool parse(std::string_view text, bool* negativeZero);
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
  // Calls `member` with each member of the object `object`, in document order, until it answers
  // false; answers whether every member was visited. The member handed out is valid during its call
  // only (its key and text longer, as above): a caller that keeps members takes what it needs while
  // the member's key is fresh in the cache, without a second pass over gathered records. An
  // exception thrown by `member` ends the walk and passes on to the caller.
  // REQUIRES: typeOf(object) == JsonType::Object.
  static bool forEachMember(JsonElement object, JsonVisit<bool(const JsonMember&)> member);
  // The same with each item of the array `array`, each with an empty key.
  // REQUIRES: typeOf(array) == JsonType::Array.
  static bool forEachItem(JsonElement array, JsonVisit<bool(const JsonMember&)> item);
  // The number of members of the object or items of the array `element`, read without walking them;
  // any count from 2^24 - 1 on reads as 2^24 - 1.
  // REQUIRES: typeOf(element) is JsonType::Object or JsonType::Array.
  static size_t countOf(JsonElement element);
  // Where `element`'s own words lie in memory: a hint for prefetching only, never to be read.
  static const void* locationOf(JsonElement element);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class JsonStreamField;

// A value being walked: valid during the visit it is handed to. Each of its functions reads on from
// where the walk stands, so a value is looked at once, in the order the text holds it.
class JsonStreamValue {
 public:
  // The kind of value; numbers are Double (not read). False when it cannot be read.
  bool type(JsonType& out);
  // The text of a string. False when the value is no string.
  bool getString(std::string_view& out);
  // Calls `member` with each member of the object in order until it answers false. False when the
  // value is no object, the object is malformed, or `member` answered false.
  bool forEachMember(JsonVisit<bool(JsonStreamField&)> member);
  // The same with each item of an array.
  bool forEachItem(JsonVisit<bool(JsonStreamValue&)> item);
  // Walks the value through, calling `allowed` with the key of every member of every object in it
  // (`escaped`: the key was written with escapes, which `key` has undone) until it answers false.
  // False when a key is refused, an object or array lies `maxDepth` or more levels below this value
  // (this value itself at level 0), or the walk fails. Scalars are not read.
  bool everyKey(int maxDepth, JsonVisit<bool(std::string_view key, bool escaped)> allowed);
  // The text from the value's first character on: a scalar's whole token (with the white space
  // after it); for an object or array the text runs past it.
  std::string_view rawToken();
  // Where the walk stands in the text (just past a value once it has been walked through); false
  // when the walk has reached the end.
  bool currentLocation(const char*& out);

 private:
  friend class JsonStreamField;
  friend class JsonStreamReader;
  JsonStreamValue(void* value, void* document) : value_(value), document_(document) {}
  void* value_;
  void* document_;
};

// A member of an object being walked: valid during the visit it is handed to.
class JsonStreamField {
 public:
  // The key as written, from the character after its opening quote up to its closing quote
  // (escapes not undone; the text after the key follows). nullptr once key() has been called: ask
  // for the raw key first.
  const char* rawKey();
  // The key with escapes undone. False when it cannot be read. Uses up the raw key (see rawKey()).
  bool key(std::string_view& out);
  // The member's value.
  JsonStreamValue value();

 private:
  friend class JsonStreamValue;
  friend class JsonStreamReader;
  JsonStreamField(void* field, void* document) : field_(field), document_(document) {}
  void* field_;
  void* document_;
  bool keyTaken_ = false; // key() has used up the raw key: the parser must not be asked for it
};

class JsonStreamReader {
 public:
  // The zero bytes the reader needs after the text.
  static constexpr size_t kPadding = 64;

  JsonStreamReader();
  ~JsonStreamReader();
  JsonStreamReader(const JsonStreamReader&) = delete;
  JsonStreamReader& operator=(const JsonStreamReader&) = delete;

  // Walks the object that is the first `size` bytes of `text`, calling `member` with each of its
  // members in order until it answers false. False when the text is no object, the object's walk
  // fails, or `member` answered false.
  // REQUIRES: text.size() >= size + kPadding and the bytes from `size` on are zeros.
  bool walkObject(const std::string& text, size_t size, JsonVisit<bool(JsonStreamField&)> member);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace vod
