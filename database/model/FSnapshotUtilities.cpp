/*
 * Converts trees of plain values into database nodes, and derives from finished leaves and nodes a
 * text for hashing and an estimate of their size. Conversion is one recursive descent: a value
 * becomes an empty node, a leaf, or a children node whose keys are put in order first, and a key
 * path kept along the way places error messages. Plainly valid data is accepted on the spot, and
 * the rest is handed to FValidation, which may throw. Updates keyed by path run the same
 * conversion per entry, then refuse overlapping paths. The hashing and size functions follow a
 * leaf into its priority, which is itself a node.
 */
#include "database/model/FSnapshotUtilities.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FCompoundWrite.h"
#include "database/model/FLeafNode.h"
#include "database/model/FPath.h"
#include "database/model/FValidation.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"
#include "platform/text/ValueClassName.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <span>
#include <vector>

namespace vod {
namespace {

constexpr const char* kInvalidSnapshotData = "InvalidRivudizaData";
// The root is at depth 0, so a value at depth 1000 is still converted and one at 1001 throws, even
// if it is null.
constexpr int kMaxDepth = 1000;

// Whether any key begins with "." (only then can ".priority", ".value" or ".sv" be present).
bool hasDotKey(const Dictionary& dictionary) {
  for (const auto& entry : dictionary) {
    if (!entry.first.empty() && entry.first[0] == '.') return true;
  }
  return false;
}

// False covers two cases: NaN and the infinities, and everything that is not a scalar of these
// types, strings included. Callers must therefore treat false as "look further", not as "invalid".
bool isFiniteNumberOrScalar(const Value& value) {
  switch (value.type()) {
  case Value::Type::Null:
  case Value::Type::Bool:
  case Value::Type::Int:
  case Value::Type::UInt:
    return true;
  case Value::Type::Double:
    return std::isfinite(value.asDouble());
  default:
    return false;
  }
}

// A conversion of one value tree. The key path holds views of the keys being descended through;
// they stay valid while the conversion runs (dictionary keys live in the converted value, array
// keys in the frame that pushed them).
class Converter {
 public:
  explicit Converter(std::string_view caller) : caller_(caller) {}

  // A null `priority` pointer means none was given. Children are converted with no priority
  // argument, so theirs can come only from their own ".priority" key. A null value returns before
  // the priority is looked at, so that priority is not validated.
  FNodePtr convert(const Value& value, const Value* priority, int depth) {
    // This function recurses once per level of nesting, up to kMaxDepth: everything that is not
    // the descent itself (messages, validation, the ".value" and ".priority" keys) lives in helpers
    // of their own, so that its frame stays small (under sanitizers too).
    if (depth > kMaxDepth) throwTooDeep();
    if (value.isNull()) return FEmptyNode::emptyNode();

    // Converted before the data is examined; a ".priority" key found by explicitData then replaces
    // it, so when both are present both have been validated.
    FNodePtr priorityNode = priority ? priorityNodeOf(*priority) : FEmptyNode::emptyNode();
    const Value* data = &value;
    bool leaf = false;
    if (value.isDictionary() && hasDotKey(value.asDictionary())) {
      data = explicitData(value, priorityNode, leaf);
      // {".value": null} is no data, as null is everywhere else.
      if (!data) return FEmptyNode::emptyNode();
    }
    // When `leaf` is set, explicitData has already run isValidLeaf on the data, so it is not run
    // twice. The leaf keeps the whole placeholder when the data is a dictionary holding ".sv".
    if (leaf || isValidLeaf(*data)) return FLeafNode::make(*data, std::move(priorityNode));

    // The dictionary's own array types: taken into it as they are.
    FChildrenNode::Children::KeyArray keys;
    // Parallel to `keys`: an entry is added to both or to neither, which sorting and building the
    // node rely on.
    FChildrenNode::Children::ValueArray children;
    if (data->isDictionary()) {
      const Dictionary& dictionary = data->asDictionary();
      keys.reserve(dictionary.size());
      children.reserve(dictionary.size());
      for (const auto& [key, child] : dictionary) {
        // Checked before the "." keys are skipped, so that an unknown one such as ".foo" goes to
        // validation instead of being dropped silently. It also runs before the key is pushed, so
        // the path reported is that of the parent.
        checkKey(key);
        if (!key.empty() && key[0] == '.') continue;
        path_.push_back(key);
        FNodePtr node = convert(child, nullptr, depth + 1);
        path_.pop_back();
        // Empty children are left out, and this works upwards: in {"a": {"b": null}, "c": 1} the
        // node for "a" has no children, becomes empty itself, and only "c" is kept.
        if (!node->isEmpty()) {
          keys.push_back(key);
          children.push_back(std::move(node));
        }
      }
    } else if (data->isArray()) {
      const Array& array = data->asArray();
      keys.reserve(array.size());
      children.reserve(array.size());
      for (size_t i = 0; i < array.size(); ++i) {
        std::string key = indexKey(i);
        // The path holds a view of this local string, so the pop must come before the key is moved
        // into `keys`; otherwise the view could refer to moved-from characters.
        path_.push_back(key);
        FNodePtr node = convert(array[i], nullptr, depth + 1);
        path_.pop_back();
        // Skipped elements leave a gap and the others keep their index: [5, null, 7] gives the
        // keys "0" and "2".
        if (!node->isEmpty()) {
          keys.push_back(std::move(key));
          children.push_back(std::move(node));
        }
      }
    } else {
      throwCannotStore(*data);
    }
    // The priority goes with the children: {".priority": 1} alone converts to the empty node.
    if (children.empty()) return FEmptyNode::emptyNode();
    return childrenNode(std::move(keys), std::move(children), std::move(priorityNode));
  }

 private:
  [[noreturn, gnu::noinline]] void throwTooDeep() const {
    throw Exception(kInvalidSnapshotData,
                    format("(%@) Max object depth exceeded: %@...", caller_, joinedPath(100)));
  }

  [[noreturn, gnu::noinline]] void throwCannotStore(const Value& data) const {
    throw Exception(kInvalidSnapshotData,
                    format("(%@) Cannot store object of type %@ at %@. Can only store objects of type "
                           "NSNumber, NSString, NSDictionary, and NSArray.",
                           caller_, valueClassName(data), joinedPath(50)));
  }

  // The data of a dictionary with a key beginning with ".": its ".value" (which must be a leaf:
  // `leaf` is set) or the dictionary itself; nullptr for {".value": null}. Its ".priority", if any,
  // replaces `priorityNode`.
  [[gnu::noinline]] const Value* explicitData(const Value& value, FNodePtr& priorityNode, bool& leaf) const {
    const Dictionary& dictionary = value.asDictionary();
    // Read before ".value", so a bad priority is still refused when ".value" is null and the node
    // comes to nothing.
    if (const Value* explicitPriority = dictionary.find(".priority"))
      priorityNode = priorityNodeOf(*explicitPriority);
    const Value* explicitValue = dictionary.find(".value");
    if (!explicitValue) return &value;
    if (explicitValue->isNull()) return nullptr;
    // A ".value" may be a placeholder such as {".sv": "timestamp"}, which counts as a leaf. A
    // string or number that cannot be stored is dealt with inside isValidLeaf; this message is for
    // values that are not leaves, such as arrays.
    if (!isValidLeaf(*explicitValue)) {
      throw Exception("InvalidLeafValueType",
                      format("(%@) Invalid data type used with .value. Can only use NSString and NSNumber or "
                             "be null. Found %@ instead.",
                             caller_, valueClassName(*explicitValue)));
    }
    leaf = true;
    return explicitValue;
  }

  // The key of an array element: its index in decimal.
  [[gnu::noinline]] static std::string indexKey(size_t index) {
    // Room enough for any 64-bit integer, which takes at most 20 characters with its sign.
    // to_chars writes no terminator, so the string is built from the range.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(index));
    return std::string(digits, end);
  }

  [[gnu::noinline]] static FNodePtr childrenNode(FChildrenNode::Children::KeyArray keys,
                                                 FChildrenNode::Children::ValueArray children,
                                                 FNodePtr priorityNode) {
    // fromSortedKeys takes the arrays as already ordered, so this has to come first.
    sortByKey(keys, children);
    return FChildrenNode::make(std::move(priorityNode),
                               FChildrenNode::Children::fromSortedKeys(std::move(keys), std::move(children),
                                                                       FUtilities::keyComparator()));
  }

  // Puts the children in key order (arrays and many stored dictionaries already are).
  static void sortByKey(FChildrenNode::Children::KeyArray& keys,
                        FChildrenNode::Children::ValueArray& children) {
    // Must agree with the keyComparator the children are built with. Integer keys compare by
    // value, so "9" precedes "10", which plain string order would reverse.
    auto less = [](const std::string& a, const std::string& b) { return FUtilities::compareKey(a, b) < 0; };
    if (std::is_sorted(keys.begin(), keys.end(), less)) return;
    // Positions are sorted instead of the entries, so that one permutation serves both arrays and
    // each string and node is moved only once at the end. Keys b, c, a give the order 2, 0, 1.
    std::vector<uint32_t> order(keys.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return less(keys[a], keys[b]); });
    FChildrenNode::Children::KeyArray sortedKeys;
    FChildrenNode::Children::ValueArray sortedChildren;
    sortedKeys.reserve(keys.size());
    sortedChildren.reserve(keys.size());
    for (uint32_t i : order) {
      sortedKeys.push_back(std::move(keys[i]));
      sortedChildren.push_back(std::move(children[i]));
    }
    keys = std::move(sortedKeys);
    children = std::move(sortedChildren);
  }

  // The first `limit` keys of the path joined with ".".
  std::string joinedPath(size_t limit) const {
    std::string text;
    size_t count = std::min(limit, path_.size());
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) text += '.';
      text += path_[i];
    }
    return text;
  }

  // Owned copies of the path's views, in the form FValidation takes. They allocate, so they are
  // made only once a value or key has failed the quick tests.
  std::vector<std::string> pathStrings() const {
    return std::vector<std::string>(path_.begin(), path_.end());
  }

  // FValidation::validateFromIsValidLeafValue: whether the value is a leaf, throwing for a leaf that
  // cannot be stored. Values that plainly pass are answered here without building the key path;
  // everything else goes to FValidation, which stays the authority on failures and their texts.
  bool isValidLeaf(const Value& value) const {
    if (isFiniteNumberOrScalar(value)) return true;
    if (value.isString()) {
      const std::string& text = value.asString();
      // The limit is on bytes, not characters. A longer string or one that is not valid UTF-8
      // falls through to the slow path.
      if (text.size() <= FValidation::kMaxLeafSizeBytes && isValidUtf8(text)) return true;
    } else if (value.isDictionary() && !hasDotKey(value.asDictionary())) {
      return false;
    }
    return isValidLeafSlow(value);
  }

  [[gnu::noinline]] bool isValidLeafSlow(const Value& value) const {
    if (value.isDictionary()) {
      const Dictionary& dictionary = value.asDictionary();
      if (!hasDotKey(dictionary) || !dictionary.contains(".sv")) return false;
      // A dictionary with ".sv" as its only key is accepted as a leaf without looking at what it
      // holds; with further keys beside it, FValidation decides.
      if (dictionary.size() == 1) return true;
    } else if (value.isArray()) {
      return false;
    }
    std::vector<std::string> path = pathStrings();
    return FValidation::validateFromIsValidLeafValue(caller_, value, path);
  }

  void checkKey(const std::string& key) const {
    if (FValidation::isValidKey(key) || key == ".priority" || key == ".value" || key == ".sv") return;
    refuseKey(key);
  }

  // Not marked noreturn: should the validation return, convert carries on with the key.
  [[gnu::noinline]] void refuseKey(const std::string& key) const {
    std::vector<std::string> path = pathStrings();
    FValidation::validateFromValidDictionaryKey(caller_, key, path);
  }

  // The node of a priority value after FValidation::validateFromIsValidPriorityValue.
  [[gnu::noinline]] FNodePtr priorityNodeOf(const Value& priority) const {
    // isNumber is needed beside the finiteness test because that test also accepts Bool. Bools,
    // dictionaries, arrays, non-finite numbers and malformed strings go to FValidation.
    bool plainlyValid = priority.isNull() || (priority.isString() && isValidUtf8(priority.asString())) ||
                        (priority.isNumber() && isFiniteNumberOrScalar(priority));
    if (!plainlyValid) {
      std::vector<std::string> path = pathStrings();
      FValidation::validateFromIsValidPriorityValue(caller_, priority, path);
    }
    if (priority.isNull()) return FEmptyNode::emptyNode();
    // A fresh converter starts with an empty path and depth 0, so errors raised in this step name
    // the default caller and no position. It also applies the leaf size limit, which the test
    // above does not.
    return Converter(FSnapshotUtilities::kDefaultCaller).convert(priority, nullptr, 0);
  }

  // A view: the caller's text must outlive the converter, which holds here because each converter
  // lives only for the expression that creates it.
  std::string_view caller_;
  std::vector<std::string_view> path_;
};

// Writes exactly 16 digits, highest first, by filling the buffer from its end; the result does not
// depend on the machine's byte order. 1.0 gives 3ff0000000000000.
void appendIeee754(double number, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bits = std::bit_cast<uint64_t>(number);
  char text[16];
  for (int i = 15; i >= 0; --i) {
    text[i] = kHex[bits & 0xF];
    bits >>= 4;
  }
  out.append(text, 16);
}

// Makes the integer 1 and the double 1.0 hash alike. Integers beyond 2^53 are rounded to the
// nearest double.
double numberAsDouble(const Value& value) {
  if (value.type() == Value::Type::Int) return static_cast<double>(value.asInt64());
  if (value.type() == Value::Type::UInt) return static_cast<double>(value.asUInt64());
  return value.asDouble();
}

// The JSON text of a placeholder with sorted keys: deterministic whatever order it arrived in.
std::string placeholderText(const Value& value) {
  JsonWriteOptions options;
  options.sortedKeys = true;
  Result<std::string> text = writeJson(value, options);
  // If the JSON writer fails, the value's description stands in, so callers always get a text.
  return text.ok() ? text.value() : value.description();
}

} // namespace

FNodePtr FSnapshotUtilities::nodeFrom(const Value& value) {
  return Converter(kDefaultCaller).convert(value, nullptr, 0);
}

FNodePtr FSnapshotUtilities::nodeFrom(const Value& value, const Value& priority) {
  return Converter(kDefaultCaller).convert(value, &priority, 0);
}

FNodePtr FSnapshotUtilities::nodeFromWithValidationFrom(const Value& value, std::string_view caller) {
  return Converter(caller).convert(value, nullptr, 0);
}

FNodePtr FSnapshotUtilities::nodeFrom(const Value& value, const Value& priority, std::string_view caller) {
  return Converter(caller).convert(value, &priority, 0);
}

FCompoundWrite FSnapshotUtilities::compoundWriteFromDictionary(const Dictionary& dictionary,
                                                               std::string_view caller) {
  FCompoundWrite write = FCompoundWrite::emptyWrite();
  std::vector<FPath> paths;
  paths.reserve(dictionary.size());
  for (const auto& [key, value] : dictionary) {
    // Runs before the key is made into a path and the value converted.
    FValidation::validateFromValidUpdateDictionaryKey(caller, key, value);
    FPath path(key);
    FNodePtr node = nodeFromWithValidationFrom(value, caller);
    paths.push_back(path);
    write = write.addWrite(node, path);
  }
  // Sorting brings an ancestor next to a path below it, so comparing neighbours is enough: of
  // "a/c", "b", "a", the sorted "a" and "a/c" meet and are refused. A conflict throws, and the
  // write built so far is discarded.
  std::sort(paths.begin(), paths.end(), [](const FPath& a, const FPath& b) { return a.compare(b) < 0; });
  for (size_t i = 1; i < paths.size(); ++i) {
    if (paths[i - 1].contains(paths[i])) {
      throw Exception(kInvalidSnapshotData,
                      format("(%@) Invalid path in object. Path (%@) is an ancestor of (%@).", caller,
                             paths[i - 1], paths[i]));
    }
  }
  return write;
}

// Appends to `out` without clearing it. In version 0, the string "a" with priority 1 gives
// priority:number:3ff0000000000000:string:a.
void FSnapshotUtilities::appendHashRepresentationForLeafNode(const FLeafNode& leaf, std::string& out,
                                                             int hashVersion) {
  const FNode& priority = *leaf.priorityNode();
  if (!priority.isEmpty()) {
    out += "priority:";
    if (const FLeafNode* priorityLeaf = priority.asLeafNode()) {
      appendHashRepresentationForLeafNode(*priorityLeaf, out, hashVersion);
    } else {
      out += "object:";
      priority.appendDataHash(out);
    }
    out += ':';
  }
  const Value& value = leaf.storedValue();
  switch (leaf.valueType()) {
  case Value::Type::Bool:
    out += value.asBool() ? "boolean:true" : "boolean:false";
    return;
  case Value::Type::Int:
  case Value::Type::UInt:
  case Value::Type::Double:
    out += "number:";
    appendIeee754(numberAsDouble(value), out);
    return;
  case Value::Type::String:
    out += "string:";
    // Only version 0 takes the string raw; every other version gets it quoted and escaped.
    if (hashVersion == 0) {
      out += leaf.stringValue();
    } else {
      appendHashV2RepresentationForString(leaf.stringValue(), out);
    }
    return;
  case Value::Type::Dictionary:
    // A server-value placeholder that reached a hashed cache: hashed by its text, never refused.
    out += "object:";
    out += placeholderText(value);
    return;
  case Value::Type::Null:
    out += "null:";
    return;
  default:
    out += "null:";
    throw Exception(kInvalidArgumentException, format("Unknown value for hashing: %@", leaf));
  }
}

// Backslashes and quotes inside the text are escaped, so an unescaped quote can only be the end:
// a"b becomes "a\"b". The reserve covers the two outer quotes; escapes may still make the string
// grow.
void FSnapshotUtilities::appendHashV2RepresentationForString(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

uint64_t FSnapshotUtilities::estimateLeafNodeSize(const FLeafNode& leaf) {
  const Value& value = leaf.storedValue();
  uint64_t size = 0;
  switch (leaf.valueType()) {
  case Value::Type::Int:
  case Value::Type::UInt:
  case Value::Type::Double:
    size = 8;
    break;
  case Value::Type::Bool:
    size = 4;
    break;
  case Value::Type::String:
    size = utf16Length(leaf.stringValue()) + 2;
    break;
  case Value::Type::Dictionary:
    size = utf16Length(placeholderText(value));
    break;
  case Value::Type::Null:
    size = 4;
    break;
  default:
    throw Exception(kInvalidArgumentException, format("Unknown leaf type: %@", leaf));
  }
  const FNode& priority = *leaf.priorityNode();
  // The priority is sized like any node, plus a fixed 24: "abc" with a numeric priority is 3 + 2 +
  // 8 + 24 = 37.
  if (!priority.isEmpty()) size += estimateSerializedNodeSize(priority) + 24;
  return size;
}

// Recurses through the children, and through estimateLeafNodeSize into a leaf's priority. {"ab":
// true} is 1 + (2 + 4 + 4) = 11. Key lengths are in UTF-16 units, not bytes.
uint64_t FSnapshotUtilities::estimateSerializedNodeSize(const FNode& node) {
  if (node.isEmpty()) return 4;
  if (const FLeafNode* leaf = node.asLeafNode()) return estimateLeafNodeSize(*leaf);
  uint64_t size = 1;
  node.asChildrenNode()->enumerateChildrenAndPriorityUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) {
        size += utf16Length(key) + 4 + estimateSerializedNodeSize(*child);
      });
  return size;
}

} // namespace vod
