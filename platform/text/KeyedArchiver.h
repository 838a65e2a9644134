// Keyed archives: object graphs written as binary property lists in the platform's keyed-archive
// layout ("$archiver", "$version", "$top", "$objects", objects referring to each other by UID, each
// object naming its class through "$class" = {"$classname", "$classes"}).
//
// An archive holds top-level entries by key. Each entry is a scalar (bool, 64-bit integer, double,
// stored inline), a plain value (strings, numbers, booleans, data, arrays and dictionaries of them,
// stored as the standard string, number, data, array and dictionary objects), or an object of a
// class of ours (KeyedArchivable) whose own entries are nested the same way, an array of such
// objects or a dictionary from strings to them (the standard array and dictionary objects holding
// references to ours), a date (the standard date object: "NS.time", seconds since 2001-01-01 UTC)
// or a URL (the standard URL object: "NS.base" nil, "NS.relative" the text). Keys beginning with
// "$" are escaped with one more "$", as the layout requires.
//
// Decoding never raises: missing keys, wrong types, dangling references, reference cycles and
// nesting deeper than kMaxArchiveDepth decode to nothing (false, 0, nullopt or null). Objects are
// decoded only as the class the caller names (an allow-list of one); a stored object of any other
// class decodes to nothing. Plain values decode only from the standard classes above.
//
// Thread safety: an archiver or unarchiver is used by one thread at a time.
#pragma once

#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

class KeyedArchiver;
class KeyedUnarchiver;

inline constexpr int kMaxArchiveDepth = 64;

// An object that writes itself into an archive under its class name. A class T that can be decoded
// also has `static constexpr const char* kArchiveClassName` (the same name) and
// `static std::shared_ptr<T> initWithCoder(KeyedUnarchiver&)` (null when the entries make none).
class KeyedArchivable {
 public:
  virtual ~KeyedArchivable() = default;
  virtual std::string archiveClassName() const = 0;
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

class KeyedArchiver {
 public:
  KeyedArchiver();
  ~KeyedArchiver();
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // Entries of the archive's top level, or of the object whose encodeWithCoder is running.
  void encodeBool(bool value, std::string_view key);
  void encodeInt64(int64_t value, std::string_view key);
  void encodeDouble(double value, std::string_view key);
  // A plain value; null writes a nil reference.
  void encodeValue(const Value& value, std::string_view key);
  void encodeObject(const KeyedArchivable& object, std::string_view key);
  // A null pointer writes a nil reference.
  void encodeObject(const std::shared_ptr<const KeyedArchivable>& object, std::string_view key);
  // An array of objects of ours, in order. REQUIRES: no element is null.
  void encodeObjectArray(const std::vector<std::shared_ptr<const KeyedArchivable>>& objects,
                         std::string_view key);
  // A dictionary from strings to objects of ours, in the given order. REQUIRES: no value is null.
  void encodeObjectDictionary(
      const std::vector<std::pair<std::string, std::shared_ptr<const KeyedArchivable>>>& objects,
      std::string_view key);
  // A date given as seconds since 1970.
  void encodeDate(double secondsSince1970, std::string_view key);
  // A URL given as its text.
  void encodeURL(std::string_view url, std::string_view key);

  // The archive. Fails (kCocoaErrorDomain, kWriteInvalidErrorCode) when a text was not UTF-8 or
  // held NUL, or an object nested deeper than kMaxArchiveDepth; a second call fails the same way.
  Result<Bytes> finishEncoding();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class KeyedUnarchiver {
 public:
  using ObjectDecoder = std::function<std::shared_ptr<void>(KeyedUnarchiver& coder)>;

  // An unarchiver of `data`; kCocoaErrorDomain kCorruptDataErrorCode when it is not a keyed archive.
  static Result<std::shared_ptr<KeyedUnarchiver>> forReadingFromData(const Bytes& data);
  ~KeyedUnarchiver();
  KeyedUnarchiver(const KeyedUnarchiver&) = delete;
  KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

  // Entries of the top level, or of the object whose initWithCoder is running.
  bool containsValueForKey(std::string_view key) const;
  bool decodeBool(std::string_view key) const;     // false unless a bool is stored
  int64_t decodeInt64(std::string_view key) const; // 0 unless an integer is stored
  double decodeDouble(std::string_view key) const; // 0 unless a number is stored
  // A plain value; nullopt when absent, nil, or holding anything but the standard classes.
  std::optional<Value> decodeValue(std::string_view key);
  // decodeValue when it is a string.
  std::optional<std::string> decodeString(std::string_view key);
  // True when the entry is the nil reference: tells a value stored as nil from one that does not
  // decode (both give nullopt above).
  bool decodesNil(std::string_view key) const;

  // The object under `key` when its class is exactly `className`, built by `decode` inside the
  // object's entries; null otherwise.
  std::shared_ptr<void> decodeObjectOfClass(std::string_view key, std::string_view className,
                                            const ObjectDecoder& decode);
  template <class T> std::shared_ptr<T> decodeObjectOfClass(std::string_view key) {
    return std::static_pointer_cast<T>(decodeObjectOfClass(key, T::kArchiveClassName, decoderOf<T>()));
  }

  // An array of objects that are all exactly of `className`; nullopt when the entry is absent, nil,
  // not an array, or when any element is of another class or does not decode (the allowed classes
  // are the array and `className`, nothing else).
  std::optional<std::vector<std::shared_ptr<void>>>
  decodeObjectArrayOfClass(std::string_view key, std::string_view className, const ObjectDecoder& decode);
  template <class T>
  std::optional<std::vector<std::shared_ptr<T>>> decodeObjectArrayOfClass(std::string_view key) {
    auto objects = decodeObjectArrayOfClass(key, T::kArchiveClassName, decoderOf<T>());
    if (!objects) return std::nullopt;
    std::vector<std::shared_ptr<T>> out;
    for (auto& object : *objects) out.push_back(std::static_pointer_cast<T>(object));
    return out;
  }
  // A dictionary from strings to objects of exactly `className`, in stored order; nullopt as above
  // (also when a key is not a string).
  std::optional<std::vector<std::pair<std::string, std::shared_ptr<void>>>>
  decodeObjectDictionaryOfClass(std::string_view key, std::string_view className,
                                const ObjectDecoder& decode);
  template <class T>
  std::optional<std::vector<std::pair<std::string, std::shared_ptr<T>>>>
  decodeObjectDictionaryOfClass(std::string_view key) {
    auto objects = decodeObjectDictionaryOfClass(key, T::kArchiveClassName, decoderOf<T>());
    if (!objects) return std::nullopt;
    std::vector<std::pair<std::string, std::shared_ptr<T>>> out;
    for (auto& [name, object] : *objects) out.emplace_back(name, std::static_pointer_cast<T>(object));
    return out;
  }
  // A date as seconds since 1970; nullopt unless a date object is stored.
  std::optional<double> decodeDate(std::string_view key);
  // A URL's text; nullopt unless a URL object with a string "NS.relative" and a nil base is stored.
  std::optional<std::string> decodeURL(std::string_view key);

  struct Impl;

 private:
  template <class T> static ObjectDecoder decoderOf() {
    return [](KeyedUnarchiver& coder) -> std::shared_ptr<void> { return T::initWithCoder(coder); };
  }
  // Decodes the object at `index` as `className` with `decode` in its entries; null otherwise.
  std::shared_ptr<void> decodeObjectAt(uint64_t index, std::string_view className,
                                       const ObjectDecoder& decode);

  explicit KeyedUnarchiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vod
