/*
 * Writes values and objects into a flat keyed archive, a binary property list whose objects refer
 * to one another by index, and reads such archives back. On the writing side the encode calls fill
 * the dictionary of the current scope, push referenced objects onto one shared list and remember
 * the first failure, which finishEncoding reports when it assembles the list. On the reading side
 * forReadingFromData checks and parses the bytes, and the decode calls look keys up in the current
 * scope and follow references into the object list. Both sides switch the scope while a nested
 * object handles its own entries, then restore it.
 */
#include "platform/text/KeyedArchiver.h"

#include "platform/text/PlistCheck.h"
#include "platform/text/Strings.h"

#include <cstdlib>
#include <map>
#include <plist/plist.h>
#include <set>
#include <vector>

namespace vod {

// Named outside the file's anonymous namespace: the unarchiver's Impl, which has linkage, holds one.
struct ArchivePlistFree {
  // plist_free releases a node with everything below it, so this may own a root but not a node
  // that has been handed to a parent.
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using ArchivePlistPtr = std::unique_ptr<void, ArchivePlistFree>;

namespace {

// Written under "$archiver" and compared on reading: an archive that names another archiver there
// is refused.
constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr uint64_t kArchiveVersion = 100000;
// Text of the object in slot 0. Both sides treat reference 0 as nil without looking at this text.
constexpr const char* kNull = "$null";
// The standard date object counts seconds from 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateSince1970 = 978307200.0;

// Keeps a caller's key apart from the archive's own entries such as "$class" by putting one more
// '$' in front: "$class" becomes "$$class", "$$x" becomes "$$$x", and "name" stays as it is.
// Distinct keys stay distinct. Writing and lookup must both go through here, or keys that start
// with '$' are not found again.
std::string escapeKey(std::string_view key) {
  return !key.empty() && key.front() == '$' ? "$" + std::string(key) : std::string(key);
}

// The code selects the general message: kCorruptDataErrorCode gives the reading one, any other
// code the writing one. The specific cause goes in `detail`, under the debug key.
Error archiveError(int64_t code, std::string detail) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey,
           Value(code == kCorruptDataErrorCode
                     ? "The data couldn't be read because it isn't in the correct format."
                     : "The data couldn't be written because it isn't in the correct format."));
  info.set(kDebugDescriptionKey, Value(std::move(detail)));
  return Error(kCocoaErrorDomain, code, std::move(info));
}

} // namespace

// ---- Archiver

struct KeyedArchiver::Impl {
  // An object's position here is the reference number written for it, so entries must not be
  // removed or reordered before finishEncoding.
  std::vector<plist_t> objects; // owned until finishEncoding hands them to the array
  // Class name to the index of its description in `objects`, so that a class is described once per
  // archive however many objects use it.
  std::map<std::string, uint64_t> classes;
  plist_t top = plist_new_dict(); // owned
  // The dictionary that set() writes into: `top` at first, an object's own node while its
  // encodeWithCoder runs, null once the archive is finished. Not owned through this pointer.
  plist_t scope = top;
  // Counts the encodeWithCoder calls now open, not the nesting of plain values, which encodePlain
  // tracks in its `level` argument.
  int depth = 0;
  std::string failure;

  // After a successful hand-over in finishEncoding the list is empty and `top` is null, so nodes
  // that now belong to the root are not freed a second time here.
  ~Impl() {
    for (plist_t node : objects) plist_free(node);
    if (top) plist_free(top);
  }

  // Keeps the first cause, since later failures often follow from it. Encode calls return nothing,
  // so the caller learns of a failure from finishEncoding.
  void fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
  }

  // The property list calls used for text take C strings, which end at the first NUL; text holding
  // one would be cut short, so it is refused.
  bool checkText(const std::string& text) {
    if (text.find('\0') != std::string::npos || !isValidUtf8(text)) {
      fail("text is not UTF-8 or holds NUL");
      return false;
    }
    return true;
  }

  // Takes over `node` on every path: it goes into the scope's dictionary or is freed here. Callers
  // must not touch it afterwards.
  void set(std::string_view key, plist_t node) {
    std::string escaped = escapeKey(key);
    if (!scope) {
      fail("the archive was already finished");
      plist_free(node);
      return;
    }
    if (!checkText(escaped)) {
      plist_free(node);
      return;
    }
    plist_dict_set_item(scope, escaped.c_str(), node);
  }

  // Takes over the node and returns its index. A null may be appended to reserve an index,
  // provided the slot is filled before the archive is finished.
  uint64_t append(plist_t node) {
    objects.push_back(node);
    return objects.size() - 1;
  }

  // Finds or appends the description of class `name`: its name, and the chain from the class
  // itself up through `supers`. The lookup goes by name alone, so the `supers` of the first call
  // for a name are the ones written.
  uint64_t classReference(const std::string& name, std::initializer_list<const char*> supers) {
    auto it = classes.find(name);
    if (it != classes.end()) return it->second;
    plist_t description = plist_new_dict();
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string(name.c_str()));
    for (const char* super : supers) plist_array_append_item(chain, plist_new_string(super));
    plist_dict_set_item(description, "$classes", chain);
    plist_dict_set_item(description, "$classname", plist_new_string(name.c_str()));
    uint64_t index = append(description);
    classes.emplace(name, index);
    return index;
  }

  // Appends an object of ours (its entries written by its encodeWithCoder) and returns its
  // reference; 0 after a failure.
  uint64_t archivable(KeyedArchiver& archiver, const KeyedArchivable& object) {
    if (!scope) {
      fail("the archive was already finished");
      return 0;
    }
    // There is no record of objects already written, so an object passed twice is written twice,
    // and objects that refer to each other in a circle recurse until this limit stops them.
    if (depth >= kMaxArchiveDepth) {
      fail("nesting too deep");
      return 0;
    }
    // The index is taken before the object's contents are encoded, so the object comes ahead of
    // what it refers to. In a fresh archive, an object of class "Foo" that encodes one int64 takes
    // index 1 and the description of "Foo" index 2; index 0 is "$null".
    uint64_t index = append(nullptr);
    plist_t node = plist_new_dict();
    objects[index] = node;
    plist_t outer = scope;
    // The object's encode calls go through the same archiver, so redirecting the scope makes them
    // land in its own node. The outer scope must come back afterwards, or the parent's remaining
    // entries would end up in this object.
    scope = node;
    ++depth;
    object.encodeWithCoder(archiver);
    --depth;
    scope = outer;
    plist_dict_set_item(node, "$class",
                        plist_new_uid(classReference(object.archiveClassName(), {"NSObject"})));
    return index;
  }

  // Appends a standard container object of class `name` with the given entries.
  uint64_t container(const char* name, std::initializer_list<std::pair<const char*, plist_t>> entries) {
    // Takes over the nodes in `entries`. The class description is looked up before the container
    // is appended, so in a fresh archive a date gets index 2 and the description of NSDate index
    // 1.
    plist_t node = plist_new_dict();
    for (const auto& [entryKey, entryValue] : entries) plist_dict_set_item(node, entryKey, entryValue);
    plist_dict_set_item(node, "$class", plist_new_uid(classReference(name, {"NSObject"})));
    return append(node);
  }

  // Appends a plain value to the objects and returns its reference.
  uint64_t encodePlain(const Value& value, int level) {
    // The 0 returned here is still written as a reference by the callers, but it does not reach an
    // archive: the recorded failure makes finishEncoding refuse.
    if (level > kMaxArchiveDepth) {
      fail("nesting too deep");
      return 0;
    }
    switch (value.type()) {
    case Value::Type::Null:
      // Null needs no object of its own, as slot 0 already stands for it.
      return 0;
    case Value::Type::Bool:
      return append(plist_new_bool(value.asBool() ? 1 : 0));
    case Value::Type::Int:
      // The node holds the 64 bits as an unsigned number: -1 is stored as 18446744073709551615,
      // and the signed cast on reading turns it back into -1.
      return append(plist_new_uint(static_cast<uint64_t>(value.asInt64())));
    case Value::Type::UInt:
      return append(plist_new_uint(value.asUInt64()));
    case Value::Type::Double:
      return append(plist_new_real(value.asDouble()));
    case Value::Type::String:
      if (!checkText(value.asString())) return 0;
      return append(plist_new_string(value.asString().c_str()));
    case Value::Type::Data: {
      const Bytes& bytes = value.asData();
      return append(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case Value::Type::Array: {
      // Reserves the array's slot before its items are appended. In a fresh archive [7, "a"]
      // becomes index 1 for the array, 2 and 3 for the items and 4 for the description of NSArray.
      // The slot is filled through its index because the list may reallocate while the items are
      // added.
      uint64_t index = append(nullptr);
      plist_t refs = plist_new_array();
      for (const Value& item : value.asArray())
        plist_array_append_item(refs, plist_new_uid(encodePlain(item, level + 1)));
      plist_t node = plist_new_dict();
      plist_dict_set_item(node, "NS.objects", refs);
      plist_dict_set_item(node, "$class", plist_new_uid(classReference("NSArray", {"NSObject"})));
      objects[index] = node;
      return index;
    }
    case Value::Type::Dictionary: {
      uint64_t index = append(nullptr);
      plist_t keys = plist_new_array();
      plist_t refs = plist_new_array();
      // Keys and items go into two parallel lists, where position i of one belongs to position i
      // of the other. The keys are stored as string objects here, not as property list keys, so
      // they need no '$' escaping.
      for (const auto& [key, item] : value.asDictionary()) {
        plist_array_append_item(keys, plist_new_uid(encodePlain(Value(key), level + 1)));
        plist_array_append_item(refs, plist_new_uid(encodePlain(item, level + 1)));
      }
      plist_t node = plist_new_dict();
      plist_dict_set_item(node, "NS.keys", keys);
      plist_dict_set_item(node, "NS.objects", refs);
      plist_dict_set_item(node, "$class", plist_new_uid(classReference("NSDictionary", {"NSObject"})));
      objects[index] = node;
      return index;
    }
    }
    return 0;
  }
};

KeyedArchiver::KeyedArchiver() : impl_(std::make_unique<Impl>()) {
  // Must come before anything else is appended: "$null" has to take index 0, which serves as the
  // nil reference throughout.
  impl_->append(plist_new_string(kNull));
}

KeyedArchiver::~KeyedArchiver() = default;

// Bools, integers and doubles encoded directly sit in the scope's dictionary itself, not behind a
// reference. They are read back with the matching decodeBool, decodeInt64 or decodeDouble;
// decodeValue follows references and does not see them.
void KeyedArchiver::encodeBool(bool value, std::string_view key) {
  impl_->set(key, plist_new_bool(value ? 1 : 0));
}

void KeyedArchiver::encodeInt64(int64_t value, std::string_view key) {
  impl_->set(key, plist_new_uint(static_cast<uint64_t>(value)));
}

void KeyedArchiver::encodeDouble(double value, std::string_view key) {
  impl_->set(key, plist_new_real(value));
}

// Stores a reference even for a simple value, so the entry is read back with decodeValue. A null
// value becomes reference 0, for which decodeValue gives nullopt and decodesNil gives true.
void KeyedArchiver::encodeValue(const Value& value, std::string_view key) {
  impl_->set(key, plist_new_uid(impl_->encodePlain(value, 0)));
}

void KeyedArchiver::encodeObject(const KeyedArchivable& object, std::string_view key) {
  uint64_t index = impl_->archivable(*this, object);
  // Index 0 means archivable() has recorded a failure; writing it would make the entry look like
  // nil.
  if (index != 0) impl_->set(key, plist_new_uid(index));
}

void KeyedArchiver::encodeObjectArray(const std::vector<std::shared_ptr<const KeyedArchivable>>& objects,
                                      std::string_view key) {
  Impl& impl = *impl_;
  plist_t refs = plist_new_array();
  for (const auto& object : objects) {
    uint64_t index = object ? impl.archivable(*this, *object) : 0;
    // A null element fails the whole archive rather than being stored as nil, in line with the
    // reader, which refuses an array holding a nil reference. The loop still runs on, so `refs` is
    // handed over below in every case.
    if (!object) impl.fail("an array element is null");
    plist_array_append_item(refs, plist_new_uid(index));
  }
  impl.set(key, plist_new_uid(impl.container("NSArray", {{"NS.objects", refs}})));
}

void KeyedArchiver::encodeObjectDictionary(
    const std::vector<std::pair<std::string, std::shared_ptr<const KeyedArchivable>>>& objects,
    std::string_view key) {
  Impl& impl = *impl_;
  plist_t keys = plist_new_array();
  plist_t refs = plist_new_array();
  // Pairs are written in the order given, and a repeated name is kept as a further pair. A null
  // object fails the archive, as in encodeObjectArray.
  for (const auto& [name, object] : objects) {
    plist_array_append_item(keys, plist_new_uid(impl.encodePlain(Value(name), 1)));
    uint64_t index = object ? impl.archivable(*this, *object) : 0;
    if (!object) impl.fail("a dictionary value is null");
    plist_array_append_item(refs, plist_new_uid(index));
  }
  impl.set(key, plist_new_uid(impl.container("NSDictionary", {{"NS.keys", keys}, {"NS.objects", refs}})));
}

// Shifts the time to the 2001 reference date: 978307260 seconds since 1970 is stored as 60.
void KeyedArchiver::encodeDate(double secondsSince1970, std::string_view key) {
  impl_->set(key, plist_new_uid(impl_->container(
                      "NSDate", {{"NS.time", plist_new_real(secondsSince1970 - kReferenceDateSince1970)}})));
}

// The whole URL goes in as the relative part with a nil base, the one form that decodeURL accepts.
void KeyedArchiver::encodeURL(std::string_view url, std::string_view key) {
  Impl& impl = *impl_;
  uint64_t text = impl.encodePlain(Value(std::string(url)), 1);
  impl.set(key, plist_new_uid(impl.container(
                    "NSURL", {{"NS.base", plist_new_uid(0)}, {"NS.relative", plist_new_uid(text)}})));
}

void KeyedArchiver::encodeObject(const std::shared_ptr<const KeyedArchivable>& object, std::string_view key) {
  if (object) {
    encodeObject(*object, key);
  } else {
    // A null pointer leaves an entry with reference 0, so a reader can tell nil (decodesNil) from
    // a key that was not written (containsValueForKey).
    impl_->set(key, plist_new_uid(0));
  }
}

Result<Bytes> KeyedArchiver::finishEncoding() {
  Impl& impl = *impl_;
  // `top` is given away by the first run that gets past the failure check, so an archiver yields
  // at most one archive.
  if (!impl.top)
    return Result<Bytes>(archiveError(kWriteInvalidErrorCode, "the archive was already finished"));
  if (!impl.failure.empty()) return Result<Bytes>(archiveError(kWriteInvalidErrorCode, impl.failure));
  // Owns the whole tree from here on, so the error return below releases the nodes that were moved
  // into it.
  ArchivePlistPtr root(plist_new_dict());
  plist_t rootNode = static_cast<plist_t>(root.get());
  plist_dict_set_item(rootNode, "$archiver", plist_new_string(kArchiverName));
  plist_t objects = plist_new_array();
  for (plist_t node : impl.objects) plist_array_append_item(objects, node);
  // The array now owns the nodes. Without this the destructor would free them again; clearing
  // `top` below serves the same purpose.
  impl.objects.clear();
  plist_dict_set_item(rootNode, "$objects", objects);
  plist_dict_set_item(rootNode, "$top", impl.top);
  impl.top = nullptr;
  // Makes later encode calls fail in set() and archivable() instead of writing into a dictionary
  // that has been freed with the root.
  impl.scope = nullptr;
  plist_dict_set_item(rootNode, "$version", plist_new_uint(kArchiveVersion));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(rootNode, &bin, &length);
  if (!bin) return Result<Bytes>(archiveError(kWriteInvalidErrorCode, "the archive could not be written"));
  Bytes out(bin, bin + length);
  // The buffer comes from the library and is released by its own function, after its bytes have
  // been copied.
  plist_to_bin_free(bin);
  return Result<Bytes>(std::move(out));
}

// ---- Unarchiver

struct KeyedUnarchiver::Impl {
  // Owns the parsed tree. `objects` and `scope` point into it and are valid as long as it lives.
  ArchivePlistPtr root;
  plist_t objects = nullptr;
  plist_t scope = nullptr;
  // Shared by the plain and the object decoders, so a cycle that passes through both kinds is
  // caught. Its size also serves decodeObjectAt as the nesting depth.
  std::set<uint64_t> inProgress; // objects being decoded: a reference back to one is a cycle

  plist_t entry(std::string_view key) const {
    if (!scope) return nullptr;
    return plist_dict_get_item(scope, escapeKey(key).c_str());
  }

  plist_t object(uint64_t index) const {
    // Comparing the full 64-bit index first means that the narrowing cast below cannot turn a huge
    // reference into a valid one.
    if (index >= plist_array_get_size(objects)) return nullptr;
    return plist_array_get_item(objects, static_cast<uint32_t>(index));
  }

  // The index an entry refers to, or nullopt.
  static std::optional<uint64_t> reference(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UID) return std::nullopt;
    uint64_t index = 0;
    plist_get_uid_val(node, &index);
    return index;
  }

  // The references listed under `key` of a container object; nullopt unless all are references.
  static std::optional<std::vector<uint64_t>> references(plist_t node, const char* key) {
    // An empty list gives an empty vector, which callers tell apart from nullopt: an empty array
    // is valid, a missing or mixed list is not.
    plist_t list = node ? plist_dict_get_item(node, key) : nullptr;
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return std::nullopt;
    std::vector<uint64_t> out;
    for (uint32_t i = 0, n = plist_array_get_size(list); i < n; ++i) {
      std::optional<uint64_t> ref = reference(plist_array_get_item(list, i));
      if (!ref) return std::nullopt;
      out.push_back(*ref);
    }
    return out;
  }

  // The class name of a dictionary object, or "" when it has none.
  std::string className(plist_t node) const {
    // Follows the node's "$class" reference to the description and takes "$classname" from it. A
    // break anywhere on the way, a null node included, gives "", which matches none of the class
    // names tested here, so callers need no null check of their own.
    if (!node || plist_get_node_type(node) != PLIST_DICT) return "";
    std::optional<uint64_t> ref = reference(plist_dict_get_item(node, "$class"));
    if (!ref) return "";
    plist_t description = object(*ref);
    if (!description || plist_get_node_type(description) != PLIST_DICT) return "";
    plist_t name = plist_dict_get_item(description, "$classname");
    if (!name || plist_get_node_type(name) != PLIST_STRING) return "";
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(name, &length);
    return text ? std::string(text, length) : std::string();
  }

  static std::optional<std::string> text(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    std::string out = p ? std::string(p, length) : std::string();
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
  }

  // The plain value an index refers to; nullopt for anything else. `isNil` is set for "$null".
  std::optional<Value> plain(uint64_t index, int level) {
    // A null Value is a result, unlike nullopt, so nil items inside arrays and dictionaries are
    // kept.
    if (index == 0) return Value();
    if (level > kMaxArchiveDepth || inProgress.count(index)) return std::nullopt;
    plist_t node = object(index);
    if (!node) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // Undoes the unsigned storage of encodePlain: 18446744073709551615 reads as -1.
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      std::optional<std::string> s = text(node);
      if (!s) return std::nullopt;
      return Value(*s);
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      return Value(p ? Bytes(p, p + length) : Bytes());
    }
    case PLIST_DICT:
      break;
    default:
      return std::nullopt;
    }
    std::string name = className(node);
    // Marked while its contents are decoded, so an array that contains itself meets its own index
    // in the check above and fails. The mark is lifted afterwards because two references to one
    // object side by side are no cycle. Scalars refer to nothing and need no mark.
    inProgress.insert(index);
    std::optional<Value> out = container(node, name, level);
    inProgress.erase(index);
    return out;
  }

  // Builds the value of a dictionary node from its class name. One unreadable item makes the whole
  // container nullopt, so callers do not get a shortened array or dictionary. The mutable classes
  // read the same as the plain ones.
  std::optional<Value> container(plist_t node, const std::string& name, int level) {
    auto refs = [&](const char* key) { return references(node, key); };
    if (name == "NSArray" || name == "NSMutableArray") {
      auto items = refs("NS.objects");
      if (!items) return std::nullopt;
      Array array;
      for (uint64_t ref : *items) {
        std::optional<Value> item = plain(ref, level + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return Value(std::move(array));
    }
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      auto keys = refs("NS.keys");
      auto items = refs("NS.objects");
      if (!keys || !items || keys->size() != items->size()) return std::nullopt;
      Dictionary dict;
      for (size_t i = 0; i < keys->size(); ++i) {
        std::optional<Value> key = plain((*keys)[i], level + 1);
        std::optional<Value> item = plain((*items)[i], level + 1);
        if (!key || !key->isString() || !item) return std::nullopt;
        dict.set(key->asString(), std::move(*item));
      }
      return Value(std::move(dict));
    }
    if (name == "NSString" || name == "NSMutableString") {
      std::optional<std::string> s = text(plist_dict_get_item(node, "NS.string"));
      if (!s) return std::nullopt;
      return Value(*s);
    }
    if (name == "NSData" || name == "NSMutableData") {
      plist_t data = plist_dict_get_item(node, "NS.data");
      if (!data || plist_get_node_type(data) != PLIST_DATA) return std::nullopt;
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(data, &length);
      return Value(p ? Bytes(p, p + length) : Bytes());
    }
    return std::nullopt; // not a plain class
  }
};

Result<std::shared_ptr<KeyedUnarchiver>> KeyedUnarchiver::forReadingFromData(const Bytes& data) {
  using R = Result<std::shared_ptr<KeyedUnarchiver>>;
  // Eight bytes are needed for the "bplist00" comparison below. The upper limit of 64 MiB
  // (67108864 bytes) also keeps the size within the 32 bits that the parser call takes.
  if (data.size() < 8 || data.size() > (size_t{64} << 20))
    return R(archiveError(kCorruptDataErrorCode, "not a keyed archive"));
  // The library asserts on some malformed lists instead of refusing them: check first.
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // The checkers answer with the reason for refusing, or an empty string to let the data through.
  // Data without the binary header is taken as XML.
  std::string refused = bytes.substr(0, 8) == "bplist00"
                            ? plist_check::checkBinary(bytes, kMaxArchiveDepth + 8)
                            : plist_check::checkXml(bytes);
  if (!refused.empty()) return R(archiveError(kCorruptDataErrorCode, refused));
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return R(archiveError(kCorruptDataErrorCode, "not a property list"));
  auto impl = std::make_unique<Impl>();
  // Ownership is taken at once, so that the refusals below free the tree.
  impl->root.reset(root);
  if (plist_get_node_type(root) != PLIST_DICT)
    return R(archiveError(kCorruptDataErrorCode, "not a keyed archive"));
  std::optional<std::string> archiver = Impl::text(plist_dict_get_item(root, "$archiver"));
  plist_t top = plist_dict_get_item(root, "$top");
  plist_t objects = plist_dict_get_item(root, "$objects");
  // A missing or non-text "$archiver" gives nullopt, which also compares unequal to the name and
  // is refused here.
  if (archiver != kArchiverName || !top || plist_get_node_type(top) != PLIST_DICT || !objects ||
      plist_get_node_type(objects) != PLIST_ARRAY) {
    return R(archiveError(kCorruptDataErrorCode, "not a keyed archive"));
  }
  impl->objects = objects;
  impl->scope = top;
  return R(std::shared_ptr<KeyedUnarchiver>(new KeyedUnarchiver(std::move(impl))));
}

KeyedUnarchiver::KeyedUnarchiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyedUnarchiver::~KeyedUnarchiver() = default;

// Tells a missing entry from one that holds false or 0, which decodeBool, decodeInt64 and
// decodeDouble do not distinguish. A nil reference counts as present.
bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
  return impl_->entry(key) != nullptr;
}

bool KeyedUnarchiver::decodeBool(std::string_view key) const {
  plist_t node = impl_->entry(key);
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t b = 0;
  plist_get_bool_val(node, &b);
  return b != 0;
}

int64_t KeyedUnarchiver::decodeInt64(std::string_view key) const {
  plist_t node = impl_->entry(key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return 0;
  uint64_t u = 0;
  plist_get_uint_val(node, &u);
  return static_cast<int64_t>(u);
}

double KeyedUnarchiver::decodeDouble(std::string_view key) const {
  plist_t node = impl_->entry(key);
  if (!node) return 0;
  // A whole number may be stored as an integer node; it goes through decodeInt64 so that a
  // negative one keeps its sign before it is converted.
  if (plist_get_node_type(node) == PLIST_UINT) return static_cast<double>(decodeInt64(key));
  if (plist_get_node_type(node) != PLIST_REAL) return 0;
  double d = 0;
  plist_get_real_val(node, &d);
  return d;
}

// Follows a reference in the current scope. Nullopt covers a missing key, nil, an entry that is no
// reference and contents that are not plain; decodesNil singles out nil.
std::optional<Value> KeyedUnarchiver::decodeValue(std::string_view key) {
  std::optional<uint64_t> ref = Impl::reference(impl_->entry(key));
  if (!ref || *ref == 0) return std::nullopt;
  return impl_->plain(*ref, 0);
}

bool KeyedUnarchiver::decodesNil(std::string_view key) const {
  std::optional<uint64_t> ref = Impl::reference(impl_->entry(key));
  return ref && *ref == 0;
}

std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
  std::optional<Value> value = decodeValue(key);
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

// Mirrors archivable() on the reading side: `decode` runs with the scope set to the object's node,
// so its lookups see that object's entries, and the outer scope is restored afterwards. The class
// must match `className` exactly; the superclass chain is not consulted. Nil, a cycle, nesting
// that is too deep and a refusal by `decode` all give nullptr.
std::shared_ptr<void> KeyedUnarchiver::decodeObjectAt(uint64_t index, std::string_view className,
                                                      const ObjectDecoder& decode) {
  Impl& impl = *impl_;
  if (index == 0 || impl.inProgress.count(index) || impl.inProgress.size() >= kMaxArchiveDepth)
    return nullptr;
  plist_t node = impl.object(index);
  if (!node || impl.className(node) != className) return nullptr;
  plist_t outer = impl.scope;
  impl.scope = node;
  impl.inProgress.insert(index);
  std::shared_ptr<void> out = decode(*this);
  impl.inProgress.erase(index);
  impl.scope = outer;
  return out;
}

std::shared_ptr<void> KeyedUnarchiver::decodeObjectOfClass(std::string_view key, std::string_view className,
                                                           const ObjectDecoder& decode) {
  std::optional<uint64_t> ref = Impl::reference(impl_->entry(key));
  if (!ref) return nullptr;
  return decodeObjectAt(*ref, className, decode);
}

std::optional<std::vector<std::shared_ptr<void>>>
KeyedUnarchiver::decodeObjectArrayOfClass(std::string_view key, std::string_view className,
                                          const ObjectDecoder& decode) {
  Impl& impl = *impl_;
  std::optional<uint64_t> ref = Impl::reference(impl.entry(key));
  if (!ref || *ref == 0 || impl.inProgress.count(*ref)) return std::nullopt;
  plist_t node = impl.object(*ref);
  std::string name = impl.className(node);
  if (name != "NSArray" && name != "NSMutableArray") return std::nullopt;
  std::optional<std::vector<uint64_t>> items = Impl::references(node, "NS.objects");
  if (!items) return std::nullopt;
  // The array itself is marked too, so an element that refers back to it is refused and the array
  // counts towards the depth limit.
  impl.inProgress.insert(*ref);
  std::vector<std::shared_ptr<void>> out;
  for (uint64_t item : *items) {
    std::shared_ptr<void> object = decodeObjectAt(item, className, decode);
    // Leaves the loop instead of the function so that the mark below is still lifted. The size
    // comparison then turns the partial result into nullopt.
    if (!object) break;
    out.push_back(std::move(object));
  }
  impl.inProgress.erase(*ref);
  if (out.size() != items->size()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<std::string, std::shared_ptr<void>>>>
KeyedUnarchiver::decodeObjectDictionaryOfClass(std::string_view key, std::string_view className,
                                               const ObjectDecoder& decode) {
  Impl& impl = *impl_;
  std::optional<uint64_t> ref = Impl::reference(impl.entry(key));
  if (!ref || *ref == 0 || impl.inProgress.count(*ref)) return std::nullopt;
  plist_t node = impl.object(*ref);
  std::string name = impl.className(node);
  if (name != "NSDictionary" && name != "NSMutableDictionary") return std::nullopt;
  std::optional<std::vector<uint64_t>> keys = Impl::references(node, "NS.keys");
  std::optional<std::vector<uint64_t>> items = Impl::references(node, "NS.objects");
  if (!keys || !items || keys->size() != items->size()) return std::nullopt;
  impl.inProgress.insert(*ref);
  std::vector<std::pair<std::string, std::shared_ptr<void>>> out;
  // Pairs come out in stored order with repeated keys kept, matching encodeObjectDictionary. As
  // with arrays, one bad key or object ends the loop and the size comparison discards the rest.
  for (size_t i = 0; i < keys->size(); ++i) {
    std::optional<Value> entryKey = impl.plain((*keys)[i], 1);
    if (!entryKey || !entryKey->isString()) break;
    std::shared_ptr<void> object = decodeObjectAt((*items)[i], className, decode);
    if (!object) break;
    out.emplace_back(entryKey->asString(), std::move(object));
  }
  impl.inProgress.erase(*ref);
  if (out.size() != keys->size()) return std::nullopt;
  return out;
}

std::optional<double> KeyedUnarchiver::decodeDate(std::string_view key) {
  Impl& impl = *impl_;
  std::optional<uint64_t> ref = Impl::reference(impl.entry(key));
  if (!ref || *ref == 0) return std::nullopt;
  plist_t node = impl.object(*ref);
  std::string name = impl.className(node);
  if (name != "NSDate") return std::nullopt;
  plist_t time = plist_dict_get_item(node, "NS.time");
  if (!time) return std::nullopt;
  double seconds = 0;
  if (plist_get_node_type(time) == PLIST_REAL) {
    plist_get_real_val(time, &seconds);
  } else if (plist_get_node_type(time) == PLIST_UINT) {
    uint64_t whole = 0;
    plist_get_uint_val(time, &whole);
    // Read as signed, since a date before 2001 has a negative count: a stored -60 gives 978307140
    // seconds since 1970.
    seconds = static_cast<double>(static_cast<int64_t>(whole));
  } else {
    return std::nullopt;
  }
  return seconds + kReferenceDateSince1970;
}

std::optional<std::string> KeyedUnarchiver::decodeURL(std::string_view key) {
  Impl& impl = *impl_;
  std::optional<uint64_t> ref = Impl::reference(impl.entry(key));
  if (!ref || *ref == 0) return std::nullopt;
  plist_t node = impl.object(*ref);
  if (impl.className(node) != "NSURL") return std::nullopt;
  std::optional<uint64_t> base = Impl::reference(plist_dict_get_item(node, "NS.base"));
  std::optional<uint64_t> relative = Impl::reference(plist_dict_get_item(node, "NS.relative"));
  // A URL relative to another one is refused, since returning the relative part alone would lose
  // its base.
  if (!base || *base != 0 || !relative || *relative == 0) return std::nullopt;
  std::optional<Value> text = impl.plain(*relative, 1);
  if (!text || !text->isString()) return std::nullopt;
  return text->asString();
}

} // namespace vod
