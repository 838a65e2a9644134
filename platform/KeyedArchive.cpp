/*
 * Reads keyed archives: property lists whose objects sit in one flat "$objects" table and point at
 * each other by index through {"CF$UID": n}. unarchive() loads the table and opens the root
 * object; each KeyedUnarchiver is then a cursor on one table entry, and cursors opened from it
 * share the same table and class list. Members are decoded on request, either as plain values
 * (strings, data, arrays, dictionaries) or as further cursors. Malformed input comes back as an
 * error Result, not an exception raised here.
 */
#include "platform/KeyedArchive.h"

#include "platform/Plist.h"

#include <algorithm>
#include <limits>

namespace vod {
namespace {

// Plain values nest no deeper than this; it also ends reference cycles.
constexpr int kMaxDepth = 64;

// The user-facing text is the same for every failure; the detail goes under the debug key.
Error corrupt(std::string detail) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey,
           Value("The data couldn't be read because it isn't in the correct format."));
  info.set(kDebugDescriptionKey, Value(std::move(detail)));
  return Error(kCocoaErrorDomain, kCoderReadCorruptErrorCode, std::move(info));
}

// The number n of a reference {"CF$UID": n}, or nothing for any other value.
std::optional<uint64_t> referenceOf(const Value& value) {
  // A dictionary with further members is treated as an object, even if one of them is the UID key.
  if (!value.isDictionary()) return std::nullopt;
  const Dictionary& dictionary = value.asDictionary();
  if (dictionary.size() != 1) return std::nullopt;
  const Value* uid = dictionary.find(kPlistUidKey);
  if (!uid) return std::nullopt;
  if (uid->type() == Value::Type::UInt) return uid->asUInt64();
  // The number may arrive signed or unsigned; a negative one is refused before the cast would turn
  // it into a huge index.
  if (uid->type() == Value::Type::Int && uid->asInt64() >= 0) return static_cast<uint64_t>(uid->asInt64());
  return std::nullopt;
}

bool isOneOf(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* candidate) { return name == candidate; });
}

} // namespace

// The class list is consulted only by objectAt(); plain() accepts its own fixed set of Foundation
// classes without it.
struct KeyedUnarchiver::Archive {
  Array objects;
  std::vector<std::string> allowedClasses;

  bool allowed(const std::string& name) const {
    return std::find(allowedClasses.begin(), allowedClasses.end(), name) != allowedClasses.end();
  }

  // The class name of an archived object (a dictionary holding "$class").
  Result<std::string> classNameOf(const Dictionary& object) const {
    // For example "$class" = {"CF$UID": 5} leads to objects[5], whose "$classname" might be
    // "NSArray". Index 0 stands for nil and so can't be a class.
    const Value* classReference = object.find("$class");
    std::optional<uint64_t> index = classReference ? referenceOf(*classReference) : std::nullopt;
    if (!index || *index == 0 || *index >= objects.size() || !objects[*index].isDictionary())
      return Result<std::string>(corrupt("an object has no class"));
    const Value* name = objects[*index].asDictionary().find("$classname");
    if (!name || !name->isString()) return Result<std::string>(corrupt("a class has no name"));
    return Result<std::string>(name->asString());
  }

  // The plain value `value` stands for: itself, or the entry it refers to.
  Result<Value> plain(const Value& value, int depth) const {
    // Following a reference adds one to the depth and entering a container adds another. An array
    // whose item refers back to the array is thus visited here at depths 0, 2, 4 up to 64, and
    // fails at 66.
    if (depth > kMaxDepth) return Result<Value>(corrupt("values nest too deeply (or refer to themselves)"));
    std::optional<uint64_t> index = referenceOf(value);
    if (!index) return plainEntry(value, depth);
    if (*index == 0) return Result<Value>(Value()); // "$null": nil
    if (*index >= objects.size()) return Result<Value>(corrupt("a reference points outside the archive"));
    // Only one reference is followed: a table entry that is itself a reference has no "$class" and
    // is reported as corrupt.
    return plainEntry(objects[*index], depth + 1);
  }

  Result<Value> plainEntry(const Value& entry, int depth) const {
    using T = Value::Type;
    // Scalars, strings and data may stand directly in the member or the table. Containers must be
    // classed objects, so a bare array is refused.
    switch (entry.type()) {
    case T::Bool:
    case T::Int:
    case T::UInt:
    case T::Double:
    case T::String:
    case T::Data:
      return Result<Value>(entry);
    case T::Null:
    case T::Array:
      return Result<Value>(corrupt("an archived value has no class"));
    case T::Dictionary:
      break;
    }
    const Dictionary& object = entry.asDictionary();
    Result<std::string> name = classNameOf(object);
    if (!name.ok()) return Result<Value>(name.error());
    const std::string& className = name.value();
    auto member = [&](const char* key) -> const Value* { return object.find(key); };

    // NSNull decodes to the same null Value as a reference to index 0, so callers can't tell the
    // two apart.
    if (isOneOf(className, {"NSNull"})) return Result<Value>(Value());
    if (isOneOf(className, {"NSString", "NSMutableString"})) {
      const Value* text = member("NS.string");
      if (!text || !text->isString()) return Result<Value>(corrupt("a string has no text"));
      return Result<Value>(*text);
    }
    if (isOneOf(className, {"NSData", "NSMutableData"})) {
      const Value* bytes = member("NS.data");
      if (!bytes || bytes->type() != T::Data) return Result<Value>(corrupt("a data object has no bytes"));
      return Result<Value>(*bytes);
    }
    // Sets come out as arrays too, in archived order and without a check for duplicates.
    if (isOneOf(className, {"NSArray", "NSMutableArray", "NSSet", "NSMutableSet", "NSOrderedSet"})) {
      const Value* items = member("NS.objects");
      if (!items || !items->isArray()) return Result<Value>(corrupt("an array has no items"));
      Array out;
      for (const Value& item : items->asArray()) {
        Result<Value> decoded = plain(item, depth + 1);
        // One bad item fails the whole container; no partial result is returned.
        if (!decoded.ok()) return decoded;
        out.push_back(std::move(decoded).value());
      }
      return Result<Value>(Value(std::move(out)));
    }
    if (isOneOf(className, {"NSDictionary", "NSMutableDictionary"})) {
      const Value* keys = member("NS.keys");
      const Value* values = member("NS.objects");
      // Keys and values are parallel arrays: key i belongs to value i. The equal sizes checked
      // here are what let the loop index both with one counter.
      if (!keys || !values || !keys->isArray() || !values->isArray() ||
          keys->asArray().size() != values->asArray().size()) {
        return Result<Value>(corrupt("a dictionary's keys and values do not match"));
      }
      Dictionary out;
      for (size_t i = 0; i < keys->asArray().size(); ++i) {
        Result<Value> key = plain(keys->asArray()[i], depth + 1);
        if (!key.ok()) return key;
        // Keys may be references as well, so they are decoded first. A nil key decodes to null and
        // is refused here.
        if (!key.value().isString()) return Result<Value>(corrupt("a dictionary key is not a string"));
        Result<Value> value = plain(values->asArray()[i], depth + 1);
        if (!value.ok()) return value;
        out.set(key.value().asString(), std::move(value).value());
      }
      return Result<Value>(Value(std::move(out)));
    }
    // Objects of other classes have to be opened with decodeObjectForKey instead.
    return Result<Value>(corrupt("an object of class " + className + " where a plain value was expected"));
  }
};

KeyedUnarchiver::KeyedUnarchiver(std::shared_ptr<const Archive> archive, size_t index, std::string className)
    : archive_(std::move(archive)), index_(index), className_(std::move(className)) {}

Result<KeyedUnarchiver> KeyedUnarchiver::unarchive(std::string_view bytes,
                                                   std::vector<std::string> allowedClasses) {
  using R = Result<KeyedUnarchiver>;
  Result<Value> list = readPlistWithUids(bytes);
  if (!list.ok()) return R(list.error());
  if (!list.value().isDictionary()) return R(corrupt("not a keyed archive"));
  const Dictionary& top = list.value().asDictionary();
  const Value* objects = top.find("$objects");
  const Value* roots = top.find("$top");
  if (!objects || !objects->isArray() || !roots || !roots->isDictionary())
    return R(corrupt("not a keyed archive"));
  const Value* root = roots->asDictionary().find("root");
  if (!root) return R(corrupt("the archive has no root object"));
  auto archive = std::make_shared<Archive>();
  // The table is copied because `list` ends with this function, while the cursors go on sharing
  // the archive.
  archive->objects = objects->asArray();
  archive->allowedClasses = std::move(allowedClasses);
  return objectAt(archive, *root);
}

// Every cursor is made through here, after its index, entry type and class have been checked.
// entry() relies on this when it indexes the table without checks of its own.
Result<KeyedUnarchiver> KeyedUnarchiver::objectAt(const std::shared_ptr<const Archive>& archive,
                                                  const Value& reference) {
  using R = Result<KeyedUnarchiver>;
  std::optional<uint64_t> index = referenceOf(reference);
  if (!index) return R(corrupt("an object is expected by reference"));
  if (*index == 0) return R(corrupt("the object is nil"));
  if (*index >= archive->objects.size() || !archive->objects[*index].isDictionary())
    return R(corrupt("a reference points outside the archive"));
  Result<std::string> name = archive->classNameOf(archive->objects[*index].asDictionary());
  if (!name.ok()) return R(name.error());
  if (!archive->allowed(name.value()))
    return R(corrupt("objects of class " + name.value() + " are not allowed"));
  return R(KeyedUnarchiver(archive, static_cast<size_t>(*index), name.value()));
}

const std::string& KeyedUnarchiver::className() const {
  return className_;
}

// Keys starting with '$', such as "$class", read as absent. The pointer leads into the shared
// archive and is valid only while that lives.
const Value* KeyedUnarchiver::entry(std::string_view key) const {
  if (key.empty() || key[0] == '$') return nullptr; // the archiver's own members
  return archive_->objects[index_].asDictionary().find(std::string(key));
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
  return entry(key) != nullptr;
}

// A missing key gives a successful null Value, just like an archived nil; containsValueForKey
// tells the two apart.
Result<Value> KeyedUnarchiver::decodeValueForKey(std::string_view key) const {
  const Value* value = entry(key);
  if (!value) return Result<Value>(Value());
  return archive_->plain(*value, 0);
}

// Unlike decodeValueForKey, a missing key or a nil reference is an error here, since there is no
// entry to open.
Result<KeyedUnarchiver> KeyedUnarchiver::decodeObjectForKey(std::string_view key) const {
  const Value* value = entry(key);
  if (!value) return Result<KeyedUnarchiver>(corrupt("no object under " + std::string(key)));
  return objectAt(archive_, *value);
}

// A missing or nil value reads as 0. Booleans and doubles are refused rather than converted.
Result<int64_t> KeyedUnarchiver::decodeInt64ForKey(std::string_view key) const {
  Result<Value> value = decodeValueForKey(key);
  if (!value.ok()) return Result<int64_t>(value.error());
  const Value& v = value.value();
  if (v.isNull()) return Result<int64_t>(int64_t{0});
  if (v.type() == Value::Type::Int) return Result<int64_t>(v.asInt64());
  // The range is checked before the cast: 9223372036854775807 passes, while 9223372036854775808 is
  // an error instead of turning negative.
  if (v.type() == Value::Type::UInt &&
      v.asUInt64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Result<int64_t>(static_cast<int64_t>(v.asUInt64()));
  return Result<int64_t>(corrupt(std::string(key) + " is not an integer"));
}

// A missing or nil value reads as 0.0, so a caller that must tell it from a stored zero has to ask
// containsValueForKey or decodeValueForKey.
Result<double> KeyedUnarchiver::decodeDoubleForKey(std::string_view key) const {
  Result<Value> value = decodeValueForKey(key);
  if (!value.ok()) return Result<double>(value.error());
  const Value& v = value.value();
  if (v.isNull()) return Result<double>(0.0);
  if (!v.isNumber()) return Result<double>(corrupt(std::string(key) + " is not a number"));
  return Result<double>(v.asDouble());
}

// A missing or nil value reads as false. A signed integer counts as true unless it is 0, so 2 is
// true; an unsigned or floating-point number is an error.
Result<bool> KeyedUnarchiver::decodeBoolForKey(std::string_view key) const {
  Result<Value> value = decodeValueForKey(key);
  if (!value.ok()) return Result<bool>(value.error());
  const Value& v = value.value();
  if (v.isNull()) return Result<bool>(false);
  if (v.type() == Value::Type::Bool) return Result<bool>(v.asBool());
  if (v.type() == Value::Type::Int) return Result<bool>(v.asInt64() != 0);
  return Result<bool>(corrupt(std::string(key) + " is not a boolean"));
}

} // namespace vod
