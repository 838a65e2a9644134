/*
 * Lets callers walk JSON without building Value trees, in two ways. The document reader copies the
 * text into its own padded buffer, has simdjson parse it onto a tape of 64-bit words, and hands
 * out elements that are a document pointer and an index into that tape; they hold until the reader
 * parses again or is destroyed. The stream reader goes through the text once, forward, and gives
 * callbacks views that point at on-demand objects on the walking function's stack, so those views
 * end with the callback. In both, a callback that returns false stops the walk, and the walk
 * returns false too.
 */
#include "platform/text/JsonReader.h"

#include "platform/text/Json.h"
#include "platform/text/Simdjson.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vod {

namespace {

// The bit_casts between these types need equal sizes, which is all that is checked here. The code
// also relies on the same layout: the document pointer first, then the tape index.
static_assert(sizeof(JsonElement) == sizeof(simdjson::dom::element));
static_assert(sizeof(JsonElement) == sizeof(simdjson::internal::tape_ref));

simdjson::dom::element domElement(JsonElement element) {
  return std::bit_cast<simdjson::dom::element>(element);
}

JsonElement jsonElement(simdjson::dom::element element) {
  return std::bit_cast<JsonElement>(element);
}

JsonType jsonType(simdjson::dom::element_type type) {
  using simdjson::dom::element_type;
  switch (type) {
  case element_type::OBJECT:
    return JsonType::Object;
  case element_type::ARRAY:
    return JsonType::Array;
  case element_type::STRING:
    return JsonType::String;
  case element_type::INT64:
    return JsonType::Int64;
  case element_type::UINT64:
    return JsonType::UInt64;
  case element_type::DOUBLE:
    return JsonType::Double;
  case element_type::BOOL:
    return JsonType::Bool;
  case element_type::NULL_VALUE:
    return JsonType::Null;
  }
  // Reached only by a value outside the enumeration. With no default label, the compiler can warn
  // when the enumeration gains a member.
  return JsonType::Null;
}

// The document's words and strings, read straight, as the element API reads them but without its
// checks and its conversions from one type enumeration to another: the members of every object of
// a document pass through here.
class Tape {
 public:
  // Keeps plain pointers into the document's buffers, so a Tape must not be used after the next
  // parse.
  explicit Tape(const simdjson::dom::document* document)
      : document_(document), words_(document->tape.get()), strings_(document->string_buf.get()) {}
  explicit Tape(JsonElement element) : Tape(std::bit_cast<simdjson::internal::tape_ref>(element).doc) {}

  uint64_t word(size_t at) const { return words_[at]; }
  // The string whose word is at `at`.
  std::string_view string(size_t at) const {
    // A word has its type in the top byte and its payload in the low 56 bits. For a string the
    // payload is an offset into the string buffer, where four bytes of length precede the
    // characters: at offset 10 the length is in bytes 10 to 13 and the text starts at 14. The type
    // is not checked, so `at` must be a key or a string.
    const size_t offset = words_[at] & simdjson::internal::JSON_VALUE_MASK;
    uint32_t size;
    // Strings lie back to back, so the length may be unaligned and is copied out instead of read
    // through a pointer.
    std::memcpy(&size, strings_ + offset, sizeof size);
    return {reinterpret_cast<const char*>(strings_ + offset + sizeof size), size};
  }
  // Fills in `member`'s element, type and scalar value from the value at `at`; answers where the
  // value after it starts. Inlined into the walks: it runs once a member.
  [[gnu::always_inline]] size_t fill(JsonMember& member, size_t at) const {
    using simdjson::internal::tape_type;
    const uint64_t word = words_[at];
    // The key is left alone, as are the scalar fields of other types; callers must look at `type`
    // before they read a value.
    member.element = JsonElement{document_, at};
    // A number lies in the word after its own.
    auto number = [&](JsonType type, auto& value) {
      member.type = type;
      // The same copy serves the three number types, since the word holds the bits of the int64,
      // uint64 or double as they are.
      std::memcpy(&value, words_ + at + 1, sizeof value);
      return at + 2;
    };
    switch (static_cast<tape_type>(word >> 56)) {
    case tape_type::STRING:
      member.type = JsonType::String;
      member.text = string(at);
      return at + 1;
    case tape_type::INT64:
      return number(JsonType::Int64, member.int64);
    case tape_type::UINT64:
      return number(JsonType::UInt64, member.uint64);
    case tape_type::DOUBLE:
      return number(JsonType::Double, member.real);
    case tape_type::TRUE_VALUE:
    case tape_type::FALSE_VALUE:
      member.type = JsonType::Bool;
      member.boolean = static_cast<tape_type>(word >> 56) == tape_type::TRUE_VALUE;
      return at + 1;
    case tape_type::START_OBJECT:
      member.type = JsonType::Object;
      // The low 32 bits of the start word are the index after the matching end, so a nested
      // container is stepped over without looking inside it.
      return static_cast<uint32_t>(word); // just after its end
    case tape_type::START_ARRAY:
      member.type = JsonType::Array;
      return static_cast<uint32_t>(word);
    default: // null (the ends and the root are never values)
      member.type = JsonType::Null;
      return at + 1;
    }
  }

 private:
  const simdjson::dom::document* document_;
  const uint64_t* words_;
  const uint8_t* strings_;
};

// Where the members or items of the object or array `element` start and end on its tape.
struct Scope {
  size_t first;
  size_t end;
};
// For "[1,2]" the root is word 0, the start word 1, the numbers words 2 to 5 and the end word 6.
// The start word holds 7, so this gives 2 and 6. An empty container gives two equal positions and
// its loop does not run.
Scope scopeOf(const Tape& tape, JsonElement element) {
  const size_t at = std::bit_cast<simdjson::internal::tape_ref>(element).json_index;
  return {at + 1, static_cast<uint32_t>(tape.word(at)) - 1};
}

} // namespace

// The parser owns the document that `root` and all elements handed out point into.
struct JsonDocumentReader::State {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buffer; // the text and the parser's zero padding after it
  size_t bufferSize = 0;
  simdjson::dom::element root;
};

JsonDocumentReader::JsonDocumentReader() : state_(std::make_unique<State>()) {}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
JsonDocumentReader::~JsonDocumentReader() = default;

bool JsonDocumentReader::parse(std::string_view text) {
  return parse(text, nullptr);
}

// Elements from an earlier parse become invalid, whether this one succeeds or not. `negativeZero`
// is optional and is set before parsing, so it is filled in even when the result is false.
bool JsonDocumentReader::parse(std::string_view text, bool* negativeZero) {
  State& s = *state_;
  const size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
  if (s.bufferSize < needed) {
    s.bufferSize = std::max(needed, size_t{4096});
    s.buffer.reset(new char[s.bufferSize]);
  }
  if (!negativeZero) {
    // An empty view may have a null data(), which memcpy must not be given.
    if (!text.empty()) std::memcpy(s.buffer.get(), text.data(), text.size());
  } else {
    *negativeZero = copyJsonFindingNegativeZero(text, s.buffer.get());
  }
  std::memset(s.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  // The false keeps simdjson from making another padded copy. root() is meaningful only after this
  // has returned true.
  return s.parser.parse(s.buffer.get(), text.size(), false).get(s.root) == simdjson::SUCCESS;
}

JsonElement JsonDocumentReader::root() const {
  return jsonElement(state_->root);
}

JsonType JsonDocumentReader::typeOf(JsonElement element) {
  return jsonType(domElement(element).type());
}

JsonMember JsonDocumentReader::read(JsonElement element) {
  JsonMember member;
  // The position after the value is not needed for a single element. The key stays as JsonMember
  // sets it up.
  Tape(element).fill(member, element.index);
  return member;
}

// Adds to what `out` already holds and keeps repeated keys as separate members. `object` must be
// an object, as its type is not checked.
void JsonDocumentReader::appendMembers(JsonElement object, std::vector<JsonMember>& out) {
  const Tape tape(object);
  // A key takes one word and its value follows it. In {"a":1,"b":[]} the key a is word 2 and its
  // number words 3 and 4, so fill answers 5, the key b; the array there spans words 6 and 7, and
  // fill answers 8, the end.
  for (auto [at, end] = scopeOf(tape, object); at < end;) {
    JsonMember& member = out.emplace_back();
    member.key = tape.string(at);
    at = tape.fill(member, at + 1);
  }
}

void JsonDocumentReader::appendItems(JsonElement array, std::vector<JsonMember>& out) {
  const Tape tape(array);
  for (auto [at, end] = scopeOf(tape, array); at < end;) at = tape.fill(out.emplace_back(), at);
}

bool JsonDocumentReader::forEachMember(JsonElement object, JsonVisit<bool(const JsonMember&)> member) {
  const Tape tape(object);
  // One member is reused for the whole walk, so a callback that wants to keep it must copy it.
  // Fields of other types may still hold values from earlier members.
  JsonMember visited;
  for (auto [at, end] = scopeOf(tape, object); at < end;) {
    visited.key = tape.string(at);
    at = tape.fill(visited, at + 1);
    if (!member(visited)) return false;
  }
  return true;
}

bool JsonDocumentReader::forEachItem(JsonElement array, JsonVisit<bool(const JsonMember&)> item) {
  const Tape tape(array);
  JsonMember visited;
  for (auto [at, end] = scopeOf(tape, array); at < end;) {
    at = tape.fill(visited, at);
    if (!item(visited)) return false;
  }
  return true;
}

// Only for objects and arrays: in other words these bits are not a count.
size_t JsonDocumentReader::countOf(JsonElement element) {
  // The document keeps each object's and array's count beside its start, up to 2^24 - 1.
  return std::bit_cast<simdjson::internal::tape_ref>(element).scope_count();
}

// Gives the address of the element's word on the tape, 8 bytes per index. Different elements of
// one document have different addresses, so it can identify an element until the next parse.
const void* JsonDocumentReader::locationOf(JsonElement element) {
  auto ref = std::bit_cast<simdjson::internal::tape_ref>(element);
  return reinterpret_cast<const char*>(ref.doc->tape.get()) + ref.json_index * sizeof(uint64_t);
}

// ---- stream reader ----

namespace od = simdjson::ondemand;

// Callers size their text by kPadding without seeing simdjson, so the two must agree.
static_assert(JsonStreamReader::kPadding == simdjson::SIMDJSON_PADDING);

struct JsonStreamReader::State {
  od::parser parser;
};

JsonStreamReader::JsonStreamReader() : state_(std::make_unique<State>()) {}

JsonStreamReader::~JsonStreamReader() = default;

bool JsonStreamReader::walkObject(const std::string& text, size_t size,
                                  JsonVisit<bool(JsonStreamField&)> member) {
  od::document document;
  // `size` is the length of the JSON and text.size() the readable room. The string must therefore
  // be at least kPadding bytes longer than the JSON, or iterate fails.
  simdjson::padded_string_view input(text.data(), size, text.size());
  if (state_->parser.iterate(input).get(document) != simdjson::SUCCESS) return false;
  od::object root;
  if (document.get_object().get(root) != simdjson::SUCCESS) return false;
  for (auto rootMember : root) {
    od::field field;
    if (std::move(rootMember).get(field) != simdjson::SUCCESS) return false;
    // Points at locals of this loop, so the field must not be kept beyond the callback. The
    // document goes along so that values at any level can ask for the current location.
    JsonStreamField visited(&field, &document);
    if (!member(visited)) return false;
  }
  return true;
}

bool JsonStreamValue::type(JsonType& out) {
  od::json_type type;
  if (static_cast<od::value*>(value_)->type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
  case od::json_type::object:
    out = JsonType::Object;
    break;
  case od::json_type::array:
    out = JsonType::Array;
    break;
  case od::json_type::string:
    out = JsonType::String;
    break;
  case od::json_type::number:
    // The on-demand type does not tell integers from fractions, so every number is reported as
    // Double.
    out = JsonType::Double;
    break;
  case od::json_type::boolean:
    out = JsonType::Bool;
    break;
  case od::json_type::null:
    out = JsonType::Null;
    break;
  default:
    return false;
  }
  return true;
}

// Reading the string consumes the value. The view points into the parser's storage, which the next
// walk reuses.
bool JsonStreamValue::getString(std::string_view& out) {
  return static_cast<od::value*>(value_)->get_string().get(out) == simdjson::SUCCESS;
}

bool JsonStreamValue::forEachMember(JsonVisit<bool(JsonStreamField&)> member) {
  od::object object;
  if (static_cast<od::value*>(value_)->get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto item : object) {
    od::field field;
    if (std::move(item).get(field) != simdjson::SUCCESS) return false;
    JsonStreamField visited(&field, document_);
    if (!member(visited)) return false;
  }
  return true;
}

bool JsonStreamValue::forEachItem(JsonVisit<bool(JsonStreamValue&)> item) {
  od::array array;
  if (static_cast<od::value*>(value_)->get_array().get(array) != simdjson::SUCCESS) return false;
  for (auto entry : array) {
    od::value element;
    if (std::move(entry).get(element) != simdjson::SUCCESS) return false;
    JsonStreamValue visited(&element, document_);
    if (!item(visited)) return false;
  }
  return true;
}

namespace {

// JsonStreamValue::everyKey over `value`, at `depth` levels below where the walk began.
bool everyKeyBelow(od::value& value, int depth, int maxDepth,
                   const JsonVisit<bool(std::string_view key, bool escaped)>& allowed) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::object) {
    // Scalars are not limited, only containers. With maxDepth 1, {"a":1} passes but {"a":{}} fails
    // at the inner object; with 0 even an outermost empty array is refused.
    if (depth >= maxDepth) return false;
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    for (auto member : object) {
      od::field field;
      if (std::move(member).get(field) != simdjson::SUCCESS) return false;
      // Most keys are read in place: plain characters up to the closing quote (the text's strings
      // are known to be closed). One with an escape is unescaped.
      const char* raw = reinterpret_cast<const char*>(field.key().raw());
      const char* end = raw;
      while (*end != '"' && *end != '\\') ++end;
      if (*end == '"') {
        if (!allowed(std::string_view(raw, static_cast<size_t>(end - raw)), false)) return false;
      } else {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS || !allowed(key, true)) return false;
      }
      // Comes after the key is read, as the walk cannot go back to it.
      if (!everyKeyBelow(field.value(), depth + 1, maxDepth, allowed)) return false;
    }
    return true;
  }
  if (type == od::json_type::array) {
    if (depth >= maxDepth) return false;
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    for (auto entry : array) {
      od::value element;
      if (std::move(entry).get(element) != simdjson::SUCCESS) return false;
      if (!everyKeyBelow(element, depth + 1, maxDepth, allowed)) return false;
    }
  }
  // A scalar has no keys. It is left unread, and the iteration of the container around it skips
  // it.
  return true;
}

} // namespace

bool JsonStreamValue::everyKey(int maxDepth, JsonVisit<bool(std::string_view key, bool escaped)> allowed) {
  return everyKeyBelow(*static_cast<od::value*>(value_), 0, maxDepth, allowed);
}

// The token can carry trailing white space, because it extends to where the next one starts.
std::string_view JsonStreamValue::rawToken() {
  return static_cast<od::value*>(value_)->raw_json_token();
}

// The position belongs to the whole document, not to this value: it moves with everything read so
// far, at any level.
bool JsonStreamValue::currentLocation(const char*& out) {
  return static_cast<od::document*>(document_)->current_location().get(out) == simdjson::SUCCESS;
}

const char* JsonStreamField::rawKey() {
  // Unescaping uses up the key, so its raw text is no longer available once key() has been called.
  if (keyTaken_) return nullptr;
  return reinterpret_cast<const char*>(static_cast<od::field*>(field_)->key().raw());
}

bool JsonStreamField::key(std::string_view& out) {
  // Set before reading, so a failed attempt counts as well. simdjson allows a field's key to be
  // unescaped once.
  keyTaken_ = true;
  return static_cast<od::field*>(field_)->unescaped_key().get(out) == simdjson::SUCCESS;
}

JsonStreamValue JsonStreamField::value() {
  // The value lies inside the field, so what is returned must not outlive the callback that
  // received the field.
  return JsonStreamValue(&static_cast<od::field*>(field_)->value(), document_);
}

} // namespace vod
