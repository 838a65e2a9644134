// Value: the plain data of the system (what property lists, JSON and user info carry).
//
// A Value is null, a bool, a signed or unsigned 64-bit integer, a double, a UTF-8 string, a byte
// buffer, an array or an insertion-ordered dictionary. Copies are cheap: arrays and dictionaries are
// shared and copied on the first write through a mutable accessor.
//
// Number rules: a bool is never a number (true != 1); integers and doubles compare and hash by
// mathematical value (1 == 1.0 == 1u).
//
// Thread safety: a const Value may be read from any number of threads; writing one Value from two
// threads at once is a race, as for any std type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vod {

using Bytes = std::vector<uint8_t>;

// A read-only view of bytes; made from text or from Bytes without copying.
class ByteView {
 public:
  ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ByteView(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}
  ByteView(std::string_view text)
      : data_(reinterpret_cast<const uint8_t*>(text.data())), size_(text.size()) {}
  ByteView(const std::string& text) : ByteView(std::string_view(text)) {}
  ByteView(const char* text) : ByteView(std::string_view(text)) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

class Value;
class Dictionary;

using Array = std::vector<Value>;

class Value {
 public:
  enum class Type { Null, Bool, Int, UInt, Double, String, Data, Array, Dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(int64_t{i}) {}
  Value(unsigned long u) : v_(uint64_t{u}) {}
  Value(unsigned long long u) : v_(uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(double{f}) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes data) : v_(std::make_shared<const Bytes>(std::move(data))) {}
  Value(vod::Array array);
  Value(vod::Dictionary dict);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  // Int, UInt or Double; never Bool.
  bool isNumber() const { return type() == Type::Int || type() == Type::UInt || type() == Type::Double; }
  bool isInteger() const { return type() == Type::Int || type() == Type::UInt; }
  bool isDouble() const { return type() == Type::Double; }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Typed reads. Numbers convert between each other (like NSNumber); a wrong type gives the
  // default (false, 0, empty).
  bool asBool() const;
  int64_t asInt64() const;
  uint64_t asUInt64() const;
  double asDouble() const;
  const std::string& asString() const;
  const Bytes& asData() const;
  const vod::Array& asArray() const;
  const vod::Dictionary& asDictionary() const;

  // Mutable access; the value must already have that type (else it becomes an empty one).
  vod::Array& mutableArray();
  vod::Dictionary& mutableDictionary();

  // Dictionary lookup: nullptr when this is not a dictionary or the key is absent.
  const Value* find(std::string_view key) const;
  // Dictionary lookup returning null for anything missing.
  const Value& operator[](std::string_view key) const;
  // Number of elements of an array or dictionary, bytes of data, 0 otherwise.
  size_t size() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }
  size_t hash() const;

  // A readable form for logs and %@: strings as they are, numbers in shortest form, containers
  // in a JSON-like form.
  std::string description() const;

  static const Value& null();

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<const Bytes>,
               std::shared_ptr<vod::Array>, std::shared_ptr<vod::Dictionary>>
      v_;
};

// An insertion-ordered map from string keys to values. Lookup is by hash once the map holds more
// than a handful of keys. Erasing is linear.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;

  Dictionary();
  Dictionary(std::initializer_list<Entry> entries);
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(const Dictionary& other);
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Returns nullptr when the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts or replaces; a replaced key keeps its position.
  void set(std::string key, Value value);
  // Returns true when the key was present.
  bool erase(std::string_view key);
  void clear();

  // Value for key, inserting null when absent.
  Value& operator[](std::string_view key);

  // Makes room for `count` entries so that adding up to that many does not reallocate.
  void reserve(size_t count);

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // Order-insensitive equality, as for a map.
  bool operator==(const Dictionary& other) const;

 private:
  void buildIndex();
  std::vector<Entry> entries_;
  struct Index;
  std::unique_ptr<Index> index_;
};

// Shortest round-tripping text of a double ("1", "2.5", "1e+21"), as JSON writes it.
std::string formatDouble(double d);

} // namespace vod

template <> struct std::hash<vod::Value> {
  size_t operator()(const vod::Value& v) const { return v.hash(); }
};
