/*
 * Turns JSON text into Value trees and Value trees back into JSON text. Reading first copies the
 * text into a padded buffer, then takes one of two paths: the usual one lets simdjson build a
 * document tree and converts that, while the exact one walks the text token by token when it may
 * hold "-0" or when the tree parser reports a number error. Small inputs share a buffer and a
 * parser per thread, so the tree must be converted before the next parse on that thread. Writing
 * is one recursive pass that appends to a single string. A failure keeps its first message, which
 * ends up as the debug description of the returned Error.
 */
#include "platform/text/Json.h"

#include "platform/text/Simdjson.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vod {
namespace {

namespace od = simdjson::ondemand;

// Shared by both readers and the writer, and it bounds their recursion. The outermost container is
// at depth 0, so 1000 nested arrays pass and the 1001st, at depth 1000, is refused.
constexpr int kJsonMaxDepth = 1000;
// Inputs above this size get a parser of their own so a thread does not keep its buffers.
constexpr size_t kReusedParserLimit = 16 * 1024 * 1024;

// Any code other than kCorruptDataErrorCode gets the writing message, so a new error code needs
// its own branch here.
Error jsonError(int64_t code, std::string detail) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey,
           Value(code == kCorruptDataErrorCode
                     ? "The data couldn't be read because it isn't in the correct format."
                     : "The data couldn't be written because it isn't in the correct format."));
  info.set(kDebugDescriptionKey, Value(std::move(detail)));
  return Error(kCocoaErrorDomain, code, std::move(info));
}

// True when `s` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    // Reports whether at least one digit was taken, which is what refuses "1.", "1e" and a lone
    // "-".
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  // After a leading zero no further digits are taken: "01" stops at index 1 and fails the final
  // test against n.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// A raw token from simdjson runs up to the next token, so the 12 in "[12 , 3]" arrives as "12 "
// and isJsonNumber would refuse it untrimmed.
std::string_view trimToken(std::string_view raw) {
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  return raw;
}

std::string_view rawToken(od::value& v) {
  return v.raw_json_token();
}
// An error becomes an empty view, which isJsonNumber refuses, so it is reported as an invalid
// number.
std::string_view rawToken(od::document& d) {
  std::string_view raw;
  return d.raw_json_token().get(raw) ? std::string_view() : raw;
}

// Converts token by token (the exact path, see parseExact).
class JsonReader {
 public:
  std::string detail;

  // V is od::document for the top level and od::value below it. On-demand parsing only moves
  // forward, so each child is converted completely before the loop asks for the next one. `out` is
  // assigned only on success; on failure the message is in `detail`.
  template <class V> bool convert(V& v, Value& out, int depth) {
    od::json_type type;
    if (auto err = v.type().get(type)) return fail(err);
    switch (type) {
    case od::json_type::object: {
      if (depth >= kJsonMaxDepth) return fail("nesting too deep");
      od::object object;
      if (auto err = v.get_object().get(object)) return fail(err);
      Dictionary dict;
      for (auto field : object) {
        std::string_view key;
        // The key has to be read before the value, as the parser cannot go back to it. The view
        // points into the parser's string storage, hence the std::string made for the dictionary.
        if (auto err = field.unescaped_key().get(key)) return fail(err);
        od::value child;
        if (auto err = field.value().get(child)) return fail(err);
        Value item;
        if (!convert(child, item, depth + 1)) return false;
        dict.set(std::string(key), std::move(item));
      }
      out = Value(std::move(dict));
      return true;
    }
    case od::json_type::array: {
      if (depth >= kJsonMaxDepth) return fail("nesting too deep");
      od::array array;
      if (auto err = v.get_array().get(array)) return fail(err);
      Array items;
      for (auto element : array) {
        od::value child;
        if (auto err = element.get(child)) return fail(err);
        // The child is converted straight into its slot. The recursion fills other arrays, so the
        // reference from back() stays valid until the next emplace_back.
        items.emplace_back();
        if (!convert(child, items.back(), depth + 1)) return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto err = v.get_string().get(s)) return fail(err);
      out = Value(s);
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto err = v.get_bool().get(b)) return fail(err);
      out = Value(b);
      return true;
    }
    case od::json_type::null: {
      bool isNull = false;
      // type() judges by the first character alone, so a misspelt literal such as "nul" also lands
      // in this case, and is_null makes the real check.
      if (auto err = v.is_null().get(isNull)) return fail(err);
      if (!isNull) return fail("invalid literal");
      out = Value();
      return true;
    }
    case od::json_type::number:
      return number(v, out);
    }
    return fail("unexpected token");
  }

 private:
  template <class V> bool number(V& v, Value& out) {
    // The number is read from its raw text instead of through simdjson's own getters, so that
    // numberFromText decides about "-0" and about integers beyond 64 bits.
    if (!numberFromText(trimToken(rawToken(v)), out)) return fail("invalid number");
    return true;
  }

 public:
  // Reads one JSON number: Int when it is an integer that fits int64, UInt when it fits uint64,
  // else Double ("-0" included). False when `text` is not a JSON number or is out of double range.
  static bool numberFromText(std::string_view text, Value& out) {
    if (!isJsonNumber(text)) return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    bool integral = text.find_first_of(".eE") == std::string_view::npos;
    // The narrowest type is tried first. 18446744073709551615 fails int64 and becomes UInt;
    // 18446744073709551616 fails both and falls through to Double. A negative number below the
    // int64 range also falls through, because from_chars takes no minus sign for an unsigned type.
    // "-0" skips the integers, which would lose its sign.
    if (integral && text != "-0") {
      int64_t i;
      if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) {
        out = Value(i);
        return true;
      }
      uint64_t u;
      if (auto r = std::from_chars(begin, end, u); r.ec == std::errc() && r.ptr == end) {
        out = Value(u);
        return true;
      }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(begin, end, d);
    // A number too large for a double, such as 1e400, is reported as out of range by from_chars
    // and refused instead of becoming infinity.
    if (ec != std::errc() || ptr != end || !std::isfinite(d)) return false;
    out = Value(d);
    return true;
  }

 private:
  bool fail(simdjson::error_code err) { return fail(simdjson::error_message(err)); }
  bool fail(std::string message) {
    // The first message wins, so the cause nearest the failure is the one reported.
    if (detail.empty()) detail = std::move(message);
    return false;
  }
};

// Converts the parsed document tree of the fast path.
class DomReader {
 public:
  std::string detail;

  // Walks a tree that simdjson has already checked, so the only failure expected here is nesting
  // too deep. As in JsonReader, `out` is assigned only on success.
  bool convert(simdjson::dom::element e, Value& out, int depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
    case element_type::ARRAY: {
      if (depth >= kJsonMaxDepth) return fail("nesting too deep");
      // type() has just selected this case, so the getter cannot report a wrong type and
      // value_unsafe may skip the error check. The same holds for the getters below.
      simdjson::dom::array array = e.get_array().value_unsafe();
      Array items;
      // Just a reservation: simdjson stops counting at 2^24 - 1, so for a larger array the loop,
      // not this number, decides how many items there are.
      items.reserve(array.size());
      for (simdjson::dom::element child : array) {
        items.emplace_back();
        if (!convert(child, items.back(), depth + 1)) return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case element_type::OBJECT: {
      if (depth >= kJsonMaxDepth) return fail("nesting too deep");
      simdjson::dom::object object = e.get_object().value_unsafe();
      Dictionary dict;
      dict.reserve(object.size());
      for (simdjson::dom::key_value_pair field : object) {
        Value item;
        if (!convert(field.value, item, depth + 1)) return false;
        // The key is a view into the parser's storage, which the next parse overwrites, so the
        // dictionary gets a string of its own.
        dict.set(std::string(field.key), std::move(item));
      }
      out = Value(std::move(dict));
      return true;
    }
    case element_type::INT64:
      out = Value(e.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      out = Value(e.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      out = Value(e.get_double().value_unsafe());
      return true;
    case element_type::STRING:
      out = Value(e.get_string().value_unsafe());
      return true;
    case element_type::BOOL:
      out = Value(e.get_bool().value_unsafe());
      return true;
    case element_type::NULL_VALUE:
      out = Value();
      return true;
    }
    return fail("unexpected element");
  }

 private:
  bool fail(std::string message) {
    if (detail.empty()) detail = std::move(message);
    return false;
  }
};

} // namespace

namespace {

// Whether the "-0" at `minus` in [begin, end) stands where a value starts and is not the start of a
// fraction or an exponent.
bool negativeZeroAt(const char* begin, const char* end, const char* minus) {
  // The '-' in "[1-0]" or "a-0" follows a character that cannot precede a value and is passed
  // over. Strings are not tracked, so the text "a -0" inside one still counts; that costs only the
  // slower path, never a wrong value.
  if (minus != begin) {
    char before = minus[-1];
    if (before != ':' && before != ',' && before != '[' && before != ' ' && before != '\t' &&
        before != '\n' && before != '\r') {
      return false;
    }
  }
  // Tested before minus[2] is read, which would lie past the text. The caller has already seen
  // that minus[1] is '0'.
  if (minus + 2 == end) return true;
  char next = minus[2];
  return next != '.' && next != 'e' && next != 'E';
}

// Looks for "-0" in `text`; with `out`, copies the whole text there on the way, in one pass.
bool findNegativeZero(std::string_view text, char* out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = begin;
  // The rest of the text copied once the answer is known.
  auto found = [&](const char* from) {
    // Everything before `from` must already be in `out`: the vector loop passes p + 16 after
    // storing its whole block, and the byte loop passes p + 1 after storing one byte.
    if (out) std::memcpy(out + (from - begin), from, static_cast<size_t>(end - from));
    return true;
  };
  // The pairs "-0" looked for 16 bytes at a time: a search for "-" alone would stop at every key
  // that starts with one (every push id).
#if defined(__SSE2__)
  // Pairs starting at p to p + 15, their second bytes read from p + 1: all within the text.
  for (; end - p > 16; p += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (p - begin)), bytes);
    __m128i minus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'));
    __m128i zero =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), _mm_set1_epi8('0'));
    // Bit i is set when a pair starts at p + i. countr_zero gives the lowest one and pairs &=
    // pairs - 1 clears it: for binary 1000100 the loop tests p + 2, then p + 6.
    for (auto pairs = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(minus, zero))); pairs != 0;
         pairs &= pairs - 1) {
      if (negativeZeroAt(begin, end, p + std::countr_zero(pairs))) return found(p + 16);
    }
  }
#endif
  // Handles the last 16 bytes or fewer after the vector loop, or the whole text where SSE2 is
  // absent. The last byte cannot start a pair, so the length test comes before p[1] is read.
  for (; p < end; ++p) {
    if (out) out[p - begin] = *p;
    if (end - p > 1 && p[0] == '-' && p[1] == '0' && negativeZeroAt(begin, end, p)) return found(p + 1);
  }
  return false;
}

} // namespace

bool jsonMayHoldNegativeZero(std::string_view text) {
  return findNegativeZero(text, nullptr);
}

bool copyJsonFindingNegativeZero(std::string_view text, char* out) {
  return findNegativeZero(text, out);
}

namespace {

Result<Value> corrupt(std::string detail) {
  return Result<Value>(jsonError(kCorruptDataErrorCode, std::move(detail)));
}

// The exact path: walks the text token by token, keeping the sign of "-0" and reading integers
// beyond 64 bits as doubles.
Result<Value> parseExact(const char* data, size_t size, size_t capacity, JsonReadOptions options) {
  // The document reads through the parser's buffers, so the parser is declared first and destroyed
  // last. `capacity` counts the allocated bytes, padding included, which iterate compares with the
  // size.
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(data, size, capacity).get(doc)) return corrupt(simdjson::error_message(err));
  od::json_type type;
  if (auto err = doc.type().get(type)) return corrupt(simdjson::error_message(err));
  if (!options.allowFragments && type != od::json_type::object && type != od::json_type::array) {
    return corrupt("JSON text did not start with array or object");
  }
  Value out;
  if (type == od::json_type::number) {
    // A number at top level must be the whole text.
    std::string_view text(data, size);
    // substr throws for npos, so a text without any other character becomes an empty view, which
    // numberFromText refuses. For "1 2" the view is the whole "1 2", which fails at the space.
    size_t first = text.find_first_not_of(" \t\n\r");
    text = trimToken(first == std::string_view::npos ? std::string_view() : text.substr(first));
    if (!JsonReader::numberFromText(text, out)) return corrupt("invalid number");
    return Result<Value>(std::move(out));
  }
  JsonReader reader;
  if (!reader.convert(doc, out, 0)) return corrupt(reader.detail);
  // Once every token is consumed, current_location answers OUT_OF_BOUNDS. After the object in "{}
  // 1" it still finds the 1, so the text is refused.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return corrupt("garbage at end");
  return Result<Value>(std::move(out));
}

// The caller supplies the parser so that a large text can bring one that is freed afterwards.
// `root` and its strings live in that parser, which is why the tree becomes a Value before this
// returns.
Result<Value> parseWith(simdjson::dom::parser& parser, std::string_view text, JsonReadOptions options) {
  // An empty view may have no storage at all (a null data()), which memcpy and memchr must never
  // be given, whatever the length.
  if (text.data() == nullptr) text = std::string_view("", 0);
  // The parsers read a little past the end of the text; give them a padded copy.
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t bufferSize = 0;
  std::unique_ptr<char[]> ownBuffer;
  char* data;
  size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
  if (text.size() > kReusedParserLimit) {
    ownBuffer.reset(new char[needed]);
    data = ownBuffer.get();
  } else {
    // The thread's buffer grows but never shrinks, and kReusedParserLimit caps it. The old
    // contents are dropped on growth, since every call copies its whole text anew. A first text of
    // 100 bytes allocates 4096.
    if (bufferSize < needed) {
      bufferSize = std::max(needed, size_t{4096});
      buffer.reset(new char[bufferSize]);
    }
    data = buffer.get();
  }
  std::memcpy(data, text.data(), text.size());
  // The reused buffer may hold the tail of a longer earlier text; the zeros keep it from following
  // the new end.
  std::memset(data + text.size(), 0, simdjson::SIMDJSON_PADDING);

  // Must come before the tree parser, which reads "-0" as the integer 0 without any error, so the
  // sign could not be recovered afterwards.
  if (jsonMayHoldNegativeZero(text)) return parseExact(data, text.size(), needed, options);
  simdjson::dom::element root;
  // The false tells simdjson not to make a padded copy, as `data` is already padded.
  if (auto err = parser.parse(data, text.size(), false).get(root)) {
    // The number may be an integer beyond 64 bits, which the exact path turns into a Double. A
    // malformed number takes this way too and is refused there. The same padded copy serves for
    // the second attempt.
    if (err == simdjson::NUMBER_ERROR) {
      return parseExact(data, text.size(), needed, options);
    }
    return corrupt(simdjson::error_message(err));
  }
  if (!options.allowFragments && !root.is_object() && !root.is_array()) {
    return corrupt("JSON text did not start with array or object");
  }
  DomReader reader;
  Value out;
  if (!reader.convert(root, out, 0)) return corrupt(reader.detail);
  return Result<Value>(std::move(out));
}

// ---- writing ----

// 0: copied as is; 1: short escape; 2: \u00XX.
constexpr auto kEscape = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  // Has to follow the loop, which marked these control characters 2. Bytes from 0x80 up stay 0, so
  // UTF-8 sequences are copied unchanged.
  t['\b'] = t['\f'] = t['\n'] = t['\r'] = t['\t'] = 1;
  t['"'] = t['\\'] = 1;
  return t;
}();

// Appends to `out` while descending the value; `depth` is the number of containers around the
// current one. When write returns false, `out` holds an unfinished text and `detail` says why, so
// a writer serves for one value.
class JsonWriter {
 public:
  explicit JsonWriter(JsonWriteOptions options) : options_(options) {}
  std::string out;
  std::string detail;

  bool write(const Value& v, int depth) {
    using T = Value::Type;
    switch (v.type()) {
    case T::Null:
      out.append("null", 4);
      return true;
    case T::Bool:
      v.asBool() ? out.append("true", 4) : out.append("false", 5);
      return true;
    case T::Int:
      return appendNumber(v.asInt64());
    case T::UInt:
      return appendNumber(v.asUInt64());
    case T::Double: {
      double d = v.asDouble();
      // to_chars would write words such as "nan" or "inf", which are not JSON.
      if (!std::isfinite(d))
        return fail(std::isnan(d) ? "Invalid number value (NaN) in JSON write"
                                  : "Invalid number value (infinite) in JSON write");
      return appendNumber(d);
    }
    case T::String:
      return appendString(v.asString());
    case T::Data:
      return fail("Invalid type in JSON write (data)");
    case T::Array: {
      if (depth >= kJsonMaxDepth) return fail("nesting too deep for JSON write");
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write(item, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case T::Dictionary: {
      if (depth >= kJsonMaxDepth) return fail("nesting too deep for JSON write");
      const Dictionary& dict = v.asDictionary();
      out.push_back('{');
      if (options_.sortedKeys && dict.size() > 1) {
        // Sorts pointers so that no member is copied; they stay valid because the dictionary is
        // not changed while it is written.
        std::vector<const Dictionary::Entry*> entries;
        entries.reserve(dict.size());
        for (const auto& e : dict) entries.push_back(&e);
        // UTF-16 order differs from byte order above U+FFFF: U+1F600 begins with the unit D83D and
        // sorts before U+FF5E, although its first UTF-8 byte, F0, is greater than EF.
        std::sort(entries.begin(), entries.end(),
                  [](const auto* a, const auto* b) { return compareUtf16(a->first, b->first) < 0; });
        for (size_t i = 0; i < entries.size(); ++i) {
          if (i) out.push_back(',');
          if (!member(*entries[i], depth)) return false;
        }
      } else {
        bool first = true;
        for (const auto& e : dict) {
          if (!first) out.push_back(',');
          first = false;
          if (!member(e, depth)) return false;
        }
      }
      out.push_back('}');
      return true;
    }
    }
    return fail("Invalid type in JSON write");
  }

 private:
  // `depth` is that of the object itself; its value goes one level deeper, just as array items do.
  bool member(const Dictionary::Entry& e, int depth) {
    if (!appendString(e.first)) return false;
    out.push_back(':');
    return write(e.second, depth + 1);
  }

  template <class N> bool appendNumber(N n) {
    // The longest shortest-form double takes 24 characters and a 64-bit integer at most 20, so
    // to_chars cannot run out of room and its error code is not looked at.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
    return true;
  }

  bool appendString(const std::string& s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    // Start of the bytes not yet copied. Plain bytes are appended in runs: for a"b the quote
    // flushes a, adds the escaped quote and moves `run` to b, which the append after the loop
    // writes.
    const char* run = p;
    uint8_t seen = 0; // OR of all bytes: tells whether any is non-ASCII
    for (; p != end; ++p) {
      uint8_t byte = static_cast<uint8_t>(*p);
      seen |= byte;
      uint8_t e = kEscape[byte];
      if (e == 0) continue;
      out.append(run, p);
      run = p + 1;
      char c = *p;
      if (e == 1) {
        out.push_back('\\');
        switch (c) {
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.push_back(c);
          break;
        }
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        char esc[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xf], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
    out.append(run, end);
    out.push_back('"');
    // Pure ASCII is valid UTF-8, so the check runs only when some byte had its high bit set. It
    // comes after the string was appended, which does no harm because writeJson drops the output
    // on failure.
    if ((seen & 0x80) && !simdjson::validate_utf8(s.data(), s.size())) {
      return fail("Invalid string (not UTF-8) in JSON write");
    }
    return true;
  }

  bool fail(std::string message) {
    if (detail.empty()) detail = std::move(message);
    return false;
  }

  JsonWriteOptions options_;
};

} // namespace

// Uses the same limit as parseWith, so the buffer and the parser are either both kept by the
// thread or both freed on return. A text of exactly 16 MiB is still parsed with the kept ones.
Result<Value> parseJson(std::string_view text, JsonReadOptions options) {
  if (text.size() > kReusedParserLimit) {
    simdjson::dom::parser parser;
    return parseWith(parser, text, options);
  }
  thread_local simdjson::dom::parser parser;
  return parseWith(parser, text, options);
}

Result<std::string> writeJson(const Value& value, JsonWriteOptions options) {
  JsonWriter writer(options);
  writer.out.reserve(256);
  // Text written before the failure goes away with the writer; the caller gets only the error.
  if (!writer.write(value, 0)) return Result<std::string>(jsonError(kWriteInvalidErrorCode, writer.detail));
  return Result<std::string>(std::move(writer.out));
}

// Shares numberFromText with the exact path, so "7" gives an Int, "7.0" a Double, and "-0" a
// Double that keeps its sign.
std::optional<Value> parseJsonNumber(std::string_view text) {
  Value out;
  if (!JsonReader::numberFromText(text, out)) return std::nullopt;
  return out;
}

} // namespace vod
