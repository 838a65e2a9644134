/*
 * Implements a dictionary that keeps its entries in insertion order, and a dynamically typed value
 * that can hold one. The dictionary stores entries in a vector and, once it is large enough, adds
 * a hash index of views into the stored keys; every operation that moves or removes entries must
 * renew or drop that index. The value keeps arrays and dictionaries behind shared pointers, and
 * the mutable accessors clone a container that has other owners before handing it out. Reads are
 * lenient: asking for the wrong type gives zero, false or an empty object instead of failing.
 * Equality and hashing treat numbers by mathematical value, and the two must be changed together.
 */
#include "platform/text/Value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace vod {

// ---- Dictionary ------------------------------------------------------------------------------

namespace {
// Below this many keys a linear scan beats hashing, and records (a task has 12 fields) stay
// cheap to build.
constexpr size_t kIndexThreshold = 32;
} // namespace

// Maps each key to its position in entries_. The views point into the stored key strings, and a
// short string usually keeps its characters inside the object itself, so moving an entry can leave
// its view dangling.
struct Dictionary::Index {
  std::unordered_map<std::string_view, size_t> positions;
};

Dictionary::Dictionary() = default;
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through set() keeps keys unique: a repeated key stays at its first position and takes
  // the last value.
  for (const auto& e : entries) set(e.first, e.second);
}
Dictionary::Dictionary(const Dictionary& other) : entries_(other.entries_) {
  // The other index can't be copied, as its views point into the other dictionary's keys.
  if (entries_.size() >= kIndexThreshold) buildIndex();
}
// Moving the vector hands over its buffer without moving the entries, so the views in the index
// stay valid.
Dictionary::Dictionary(Dictionary&& other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)) {}
Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) {
    entries_ = other.entries_;
    // These views refer to the keys just replaced. Dropping the index here also covers a new
    // content too small to need one.
    index_.reset();
    if (entries_.size() >= kIndexThreshold) buildIndex();
  }
  return *this;
}
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
  entries_ = std::move(other.entries_);
  index_ = std::move(other.index_);
  return *this;
}
Dictionary::~Dictionary() = default;

void Dictionary::buildIndex() {
  auto index = std::make_unique<Index>();
  index->positions.reserve(entries_.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i) index->positions.emplace(entries_[i].first, i);
  // Replaces an outdated index only after the new one is complete; nothing above reads the old
  // views.
  index_ = std::move(index);
}

const Value* Dictionary::find(std::string_view key) const {
  // The index is kept up to date by every write, so a const lookup never changes anything and
  // concurrent readers are safe.
  if (!index_) {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  auto it = index_->positions.find(key);
  return it == index_->positions.end() ? nullptr : &entries_[it->second].second;
}

Value* Dictionary::find(std::string_view key) {
  // The cast only removes the const added for the shared lookup; this object is not const here.
  return const_cast<Value*>(static_cast<const Dictionary*>(this)->find(key));
}

void Dictionary::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // The index holds views into the keys; a reallocation moves them, so drop it then.
  bool moves = entries_.size() == entries_.capacity();
  // The capacity had to be read before this append, because afterwards nothing shows whether the
  // entries moved.
  entries_.emplace_back(std::move(key), std::move(value));
  // Without a reallocation the older views still hold, so one insertion is enough. Otherwise the
  // whole index is rebuilt: at the 32nd key, when it is first made, and at each later growth of
  // the vector. An existing index implies at least 32 entries, so an outdated one can't slip past
  // both branches.
  if (index_ && !moves) {
    index_->positions.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() >= kIndexThreshold) {
    buildIndex();
  }
}

void Dictionary::reserve(size_t count) {
  // No reallocation will happen, so the keys stay put and the index remains valid.
  if (count <= entries_.capacity()) return;
  entries_.reserve(count);
  // The index holds views into the keys, which the reallocation moved.
  index_.reset();
  if (entries_.size() >= kIndexThreshold) buildIndex();
}

bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      // Erasing shifts every later entry down by one, which makes both the stored positions and
      // the views wrong. An erase therefore costs a full rebuild while 32 or more keys remain.
      index_.reset();
      if (entries_.size() >= kIndexThreshold) buildIndex();
      return true;
    }
  }
  return false;
}

void Dictionary::clear() {
  entries_.clear();
  index_.reset();
}

Value& Dictionary::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  set(std::string(key), Value());
  // The key was absent, so set() appended it and it is the last entry. The reference lasts only
  // until entries are moved or removed.
  return entries_.back().second;
}

// Ignores order. With equal sizes and unique keys, finding each entry of one side in the other is
// enough.
bool Dictionary::operator==(const Dictionary& other) const {
  if (size() != other.size()) return false;
  for (const auto& [k, v] : entries_) {
    const Value* o = other.find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

// ---- Value -----------------------------------------------------------------------------------

Value::Value(vod::Array array) : v_(std::make_shared<vod::Array>(std::move(array))) {}
Value::Value(vod::Dictionary dict) : v_(std::make_shared<vod::Dictionary>(std::move(dict))) {}

namespace {
// Shared empty objects that let the accessors return a reference even when the value has another
// type.
const std::string kEmptyString;
const Bytes kEmptyBytes;
const vod::Array kEmptyArray;
const vod::Dictionary kEmptyDictionary;
} // namespace

const Value& Value::null() {
  static const Value n;
  return n;
}

bool Value::asBool() const {
  switch (type()) {
  case Type::Bool:
    return std::get<bool>(v_);
  case Type::Int:
    return std::get<int64_t>(v_) != 0;
  case Type::UInt:
    return std::get<uint64_t>(v_) != 0;
  case Type::Double:
    return std::get<double>(v_) != 0;
  case Type::String: {
    // As a string's boolValue: a leading y, Y, t, T or non-zero digit means yes.
    const auto& s = std::get<std::string>(v_);
    // Skips blanks, signs and zeros, then lets the first other character decide: " -0012" reaches
    // '1' and is true, while "0.5" reaches '.' and is false. Text made only of skipped characters
    // is false.
    for (char c : s) {
      if (c == ' ' || c == '\t' || c == '+' || c == '-' || c == '0') continue;
      return c == 'y' || c == 'Y' || c == 't' || c == 'T' || (c >= '1' && c <= '9');
    }
    return false;
  }
  default:
    return false;
  }
}

int64_t Value::asInt64() const {
  switch (type()) {
  case Type::Bool:
    return std::get<bool>(v_) ? 1 : 0;
  case Type::Int:
    return std::get<int64_t>(v_);
  case Type::UInt:
    // Values above INT64_MAX wrap to negative ones: UINT64_MAX becomes -1.
    return static_cast<int64_t>(std::get<uint64_t>(v_));
  case Type::Double: {
    double d = std::get<double>(v_);
    // NaN and out-of-range values are dealt with first, because casting them to an integer is
    // undefined behaviour.
    if (std::isnan(d)) return 0;
    // As a double this constant rounds up to 2^63, so >= catches exactly the values that don't
    // fit.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  case Type::String: {
    const auto& s = std::get<std::string>(v_);
    int64_t out = 0;
    const char* b = s.data();
    while (b < s.data() + s.size() && (*b == ' ' || *b == '+')) ++b;
    // from_chars accepts neither blanks nor '+', hence the loop above. It reads the leading
    // number, so "12abc" gives 12, and leaves out at 0 when there are no digits or the number
    // overflows.
    std::from_chars(b, s.data() + s.size(), out);
    return out;
  }
  default:
    return 0;
  }
}

uint64_t Value::asUInt64() const {
  switch (type()) {
  case Type::UInt:
    return std::get<uint64_t>(v_);
  case Type::Double: {
    double d = std::get<double>(v_);
    // Written as a negation so that NaN gives 0 as well, along with zero and negatives.
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
  }
  default:
    // Negative integers wrap, so -1 becomes UINT64_MAX. Strings use the signed parser, so text
    // above INT64_MAX gives 0.
    return static_cast<uint64_t>(asInt64());
  }
}

double Value::asDouble() const {
  switch (type()) {
  case Type::Bool:
    return std::get<bool>(v_) ? 1.0 : 0.0;
  case Type::Int:
    return static_cast<double>(std::get<int64_t>(v_));
  case Type::UInt:
    return static_cast<double>(std::get<uint64_t>(v_));
  case Type::Double:
    return std::get<double>(v_);
  case Type::String: {
    const auto& s = std::get<std::string>(v_);
    double out = 0;
    // Nothing is skipped first, unlike in asInt64(): "3.5x" gives 3.5, but " 3" and "+3" give 0.
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
  }
  default:
    return 0;
  }
}

const std::string& Value::asString() const {
  return isString() ? std::get<std::string>(v_) : kEmptyString;
}
const Bytes& Value::asData() const {
  return isData() ? *std::get<std::shared_ptr<const Bytes>>(v_) : kEmptyBytes;
}
const vod::Array& Value::asArray() const {
  return isArray() ? *std::get<std::shared_ptr<vod::Array>>(v_) : kEmptyArray;
}
const vod::Dictionary& Value::asDictionary() const {
  return isDictionary() ? *std::get<std::shared_ptr<vod::Dictionary>>(v_) : kEmptyDictionary;
}

vod::Array& Value::mutableArray() {
  // Any other type is replaced by an empty array, and the former content is lost.
  if (!isArray()) v_ = std::make_shared<vod::Array>();
  auto& p = std::get<std::shared_ptr<vod::Array>>(v_);
  // Copy on write: the other owners keep the old array, and the edit goes to a private copy. With
  // a single owner the edit happens in place.
  if (p.use_count() > 1) p = std::make_shared<vod::Array>(*p);
  return *p;
}

vod::Dictionary& Value::mutableDictionary() {
  if (!isDictionary()) v_ = std::make_shared<vod::Dictionary>();
  auto& p = std::get<std::shared_ptr<vod::Dictionary>>(v_);
  // Same rule as in mutableArray(): clone before writing if anyone else holds this dictionary.
  if (p.use_count() > 1) p = std::make_shared<vod::Dictionary>(*p);
  return *p;
}

const Value* Value::find(std::string_view key) const {
  return isDictionary() ? std::get<std::shared_ptr<vod::Dictionary>>(v_)->find(key) : nullptr;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  // Missing keys and non-dictionaries both read as null, so lookups can be chained without checks.
  // Use find() to tell an absent key from a stored null.
  return v ? *v : null();
}

size_t Value::size() const {
  switch (type()) {
  case Type::Array:
    return asArray().size();
  case Type::Dictionary:
    return asDictionary().size();
  case Type::Data:
    return asData().size();
  case Type::String:
    // Counts UTF-8 bytes, not characters.
    return asString().size();
  default:
    return 0;
  }
}

namespace {

// Compares two numbers by mathematical value. Returns true when equal.
bool numbersEqual(const Value& a, const Value& b) {
  using T = Value::Type;
  // Converts the double to an integer and not the reverse, since large integers lose digits as
  // doubles: 9007199254740993 would round to 9007199254740992.0 and wrongly compare equal to it.
  if (a.type() == T::Double || b.type() == T::Double) {
    if (a.type() == T::Double && b.type() == T::Double) return a.asDouble() == b.asDouble();
    const Value& d = a.type() == T::Double ? a : b;
    const Value& i = a.type() == T::Double ? b : a;
    double dv = d.asDouble();
    // NaN or a fraction can't equal an integer. Infinity passes this test and is stopped by the
    // range checks below.
    if (std::isnan(dv) || dv != std::floor(dv)) return false;
    if (i.type() == T::Int) {
      // The upper bound is excluded because 2^63 itself doesn't fit in int64_t.
      if (dv < -9223372036854775808.0 || dv >= 9223372036854775808.0) return false;
      return static_cast<int64_t>(dv) == i.asInt64();
    }
    if (dv < 0 || dv >= 18446744073709551616.0) return false;
    return static_cast<uint64_t>(dv) == i.asUInt64();
  }
  if (a.type() == b.type())
    return a.type() == T::Int ? a.asInt64() == b.asInt64() : a.asUInt64() == b.asUInt64();
  const Value& s = a.type() == T::Int ? a : b;
  const Value& u = a.type() == T::Int ? b : a;
  // Without the sign test, -1 would convert to UINT64_MAX and compare equal to it.
  return s.asInt64() >= 0 && static_cast<uint64_t>(s.asInt64()) == u.asUInt64();
}

size_t mix(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Must give equal hashes wherever numbersEqual() says equal: 5 as Int, UInt or Double hashes as
// the int64_t 5 each time.
size_t hashNumber(const Value& v) {
  using T = Value::Type;
  if (v.type() == T::Double) {
    double d = v.asDouble();
    if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return std::hash<int64_t>()(static_cast<int64_t>(d));
    // Whole doubles from 2^63 up to 2^64 hash as uint64_t, matching the UInt branch below for
    // values above INT64_MAX.
    if (d == std::floor(d) && d >= 0 && d < 18446744073709551616.0)
      return std::hash<uint64_t>()(static_cast<uint64_t>(d));
    return std::hash<double>()(d);
  }
  if (v.type() == T::UInt && v.asUInt64() > static_cast<uint64_t>(INT64_MAX))
    return std::hash<uint64_t>()(v.asUInt64());
  return std::hash<int64_t>()(v.asInt64());
}

} // namespace

bool Value::operator==(const Value& other) const {
  // Comes before the type test so that an Int 1 can equal a Double 1.0.
  if (isNumber() && other.isNumber()) return numbersEqual(*this, other);
  if (type() != other.type()) return false;
  switch (type()) {
  case Type::Null:
    return true;
  case Type::Bool:
    return std::get<bool>(v_) == std::get<bool>(other.v_);
  case Type::String:
    return std::get<std::string>(v_) == std::get<std::string>(other.v_);
  case Type::Data:
    return asData() == other.asData();
  case Type::Array:
    return asArray() == other.asArray();
  case Type::Dictionary:
    return asDictionary() == other.asDictionary();
  default:
    return false;
  }
}

size_t Value::hash() const {
  switch (type()) {
  case Type::Null:
    return 0x6e756c6c;
  case Type::Bool:
    return std::get<bool>(v_) ? 0x74727565 : 0x66616c73;
  case Type::Int:
  case Type::UInt:
  case Type::Double:
    return hashNumber(*this);
  case Type::String:
    return std::hash<std::string>()(std::get<std::string>(v_));
  case Type::Data: {
    const Bytes& b = asData();
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  case Type::Array: {
    size_t h = 0xa11a7;
    // The running hash feeds each step, so the order of elements affects the result, as it does in
    // array equality.
    for (const auto& e : asArray()) h = mix(h, e.hash());
    return h;
  }
  case Type::Dictionary: {
    // Order-insensitive, as equality is.
    size_t h = 0xd1c7;
    // Each pair is mixed on its own and then added; sums don't depend on order.
    for (const auto& [k, v] : asDictionary()) h += mix(std::hash<std::string>()(k), v.hash());
    return h;
  }
  }
  return 0;
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Whole values below 1e15 fit int64_t exactly and print as plain digits: 100000.0 gives
  // "100000". Larger ones use the general form below.
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    std::string s(buf, r.ptr);
    // The integer conversion drops the sign of negative zero, so it is put back here.
    if (d == 0 && std::signbit(d)) s = "-0";
    return s;
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // such as "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

namespace {
// Appends to out and recurses into containers, passing true for quoteStrings, so a string is bare
// only at the top level. A dictionary reads like {a = 1, b = ["x"]}.
void describe(const Value& v, std::string& out, bool quoteStrings) {
  using T = Value::Type;
  switch (v.type()) {
  case T::Null:
    out += "<null>";
    break;
  case T::Bool:
    out += v.asBool() ? "1" : "0";
    break;
  case T::Int:
    out += std::to_string(v.asInt64());
    break;
  case T::UInt:
    out += std::to_string(v.asUInt64());
    break;
  case T::Double:
    out += formatDouble(v.asDouble());
    break;
  case T::String:
    if (quoteStrings) {
      out += '"';
      out += v.asString();
      out += '"';
    } else {
      out += v.asString();
    }
    break;
  case T::Data: {
    static const char* hex = "0123456789abcdef";
    out += '<';
    for (uint8_t b : v.asData()) {
      // High half first, so the byte 0x3f becomes "3f".
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    out += '>';
    break;
  }
  case T::Array: {
    out += '[';
    bool first = true;
    for (const auto& e : v.asArray()) {
      if (!first) out += ", ";
      first = false;
      describe(e, out, true);
    }
    out += ']';
    break;
  }
  case T::Dictionary: {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.asDictionary()) {
      if (!first) out += ", ";
      first = false;
      out += k;
      out += " = ";
      describe(e, out, true);
    }
    out += '}';
    break;
  }
  }
}
} // namespace

std::string Value::description() const {
  std::string out;
  describe(*this, out, false);
  return out;
}

} // namespace vod
