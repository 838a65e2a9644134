// FSnapshotUtilities::nodeFromJson: snapshot nodes built straight from a parsed JSON document.
//
// The quick way walks the document once and makes each node as it goes: leaves from the document's
// strings and numbers, children gathered into one array and sorted once. It covers what servers and
// the disk send (objects, arrays, strings, numbers, booleans, null, ".priority" and ".value"), and
// takes parseJson and nodeFrom's way for everything else, so the two always give the same node or
// the same exception: a repeated key, "-0", a number the document parser refuses, ".sv"
// placeholders, keys or priorities that nodeFrom would check further, strings beyond the leaf size
// limit, deep nesting, and text that is not JSON.

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/model/FValidation.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Json.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <vector>

namespace vod {
namespace {

// Below the depth where the document parser or nodeFrom refuse nesting: deeper text takes the exact
// way, which says why.
constexpr int kMaxQuickDepth = 900;
// Texts above this size get a parser and buffer of their own so a thread does not keep them.
constexpr size_t kReusedParserLimit = 16 * 1024 * 1024;

// Thrown inside the quick way when the text needs the exact one.
struct TakeExactWay {};

bool isPlainKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    switch (c) {
    case '[':
    case ']':
    case '.':
    case '#':
    case '$':
    case '/':
      return false;
    default:
      break;
    }
  }
  return true;
}

struct Child {
  FUtilities::SortKey key; // read once for the sort
  FNodePtr node;
};

class DocumentConverter {
 public:
  // `scratch` holds the children being gathered; it is left empty and keeps its capacity.
  // Every node is made in `arena`.
  DocumentConverter(std::vector<Child>& scratch, FNodeArena& arena) : children_(scratch), arena_(arena) {}

  FNodePtr convert(simdjson::dom::element element, int depth) {
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::OBJECT:
      return object(element.get_object().value_unsafe(), depth);
    case element_type::ARRAY:
      return array(element.get_array().value_unsafe(), depth);
    case element_type::NULL_VALUE:
      return FEmptyNode::emptyNode();
    default:
      return leaf(element, nullptr);
    }
  }

 private:
  // The value of a string, number or boolean as parseJson reads it.
  static Value scalar(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::INT64:
      return Value(element.get_int64().value_unsafe());
    case element_type::UINT64:
      return Value(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Value(element.get_double().value_unsafe());
    case element_type::BOOL:
      return Value(element.get_bool().value_unsafe());
    case element_type::STRING: {
      std::string_view text = element.get_string().value_unsafe();
      // The exact way refuses what is too long with its texts. The document parser has checked that
      // the whole text is UTF-8 and refuses escapes of lone surrogates, so every string is UTF-8.
      if (text.size() > FValidation::kMaxLeafSizeBytes) throw TakeExactWay{};
      return Value(text);
    }
    default:
      throw TakeExactWay{};
    }
  }

  // The leaf of a string, number or boolean, with `priority`.
  FNodePtr leaf(simdjson::dom::element element, FNodePtr priority) {
    if (element.type() == simdjson::dom::element_type::STRING) {
      std::string_view text = element.get_string().value_unsafe();
      if (text.size() > FValidation::kMaxLeafSizeBytes) throw TakeExactWay{};
      return FLeafNode::makeString(arena_, text, std::move(priority));
    }
    return FLeafNode::make(arena_, scalar(element), std::move(priority));
  }

  static bool isScalar(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    element_type type = element.type();
    return type != element_type::OBJECT && type != element_type::ARRAY && type != element_type::NULL_VALUE;
  }

  FNodePtr object(simdjson::dom::object object, int depth) {
    if (depth >= kMaxQuickDepth) throw TakeExactWay{};
    // Keys beginning with "." : ".priority" and ".value" once each; anything else takes the exact way.
    const simdjson::dom::element* priority = nullptr;
    const simdjson::dom::element* value = nullptr;
    simdjson::dom::element priorityElement, valueElement;
    size_t mark = children_.size();
    for (simdjson::dom::key_value_pair field : object) {
      std::string_view key = field.key;
      if (!key.empty() && key[0] == '.') {
        if (key == ".priority" && !priority) {
          priorityElement = field.value;
          priority = &priorityElement;
        } else if (key == ".value" && !value) {
          valueElement = field.value;
          value = &valueElement;
        } else {
          throw TakeExactWay{};
        }
        continue;
      }
      if (value) continue; // a ".value" object is a leaf: its other members are never looked at
      if (!isPlainKey(key)) throw TakeExactWay{}; // UTF-8, as every string of the document
      children_.push_back(Child{FUtilities::sortKey(key), convert(field.value, depth + 1)});
    }
    FNodePtr priorityNode;
    if (priority) priorityNode = priorityNodeOf(*priority);
    if (value) {
      // Members after ".value" were skipped, those before it converted: drop them all.
      children_.resize(mark);
      if (value->is_null()) return FEmptyNode::emptyNode();
      if (!isScalar(*value)) throw TakeExactWay{};
      return leaf(*value, std::move(priorityNode));
    }
    return childrenNode(mark, std::move(priorityNode));
  }

  FNodePtr array(simdjson::dom::array array, int depth) {
    if (depth >= kMaxQuickDepth) throw TakeExactWay{};
    size_t mark = children_.size();
    size_t index = 0;
    for (simdjson::dom::element item : array) {
      FNodePtr node = convert(item, depth + 1);
      if (!node->isEmpty()) {
        keyStore_.push_back(std::to_string(index));
        children_.push_back(Child{FUtilities::sortKey(keyStore_.back()), std::move(node)});
      }
      ++index;
    }
    // Array positions are already in key order and distinct.
    return childrenNode(mark, nullptr);
  }

  // The node of the children gathered from `mark` on (taken off the stack), with `priority`.
  FNodePtr childrenNode(size_t mark, FNodePtr priority) {
    const Child* first = children_.data() + mark;
    const auto count = static_cast<uint32_t>(children_.size() - mark);
    // The children in key order, as positions (cheap to move while sorting).
    order_.resize(count);
    for (uint32_t i = 0; i < count; ++i) order_[i] = i;
    auto less = [first](uint32_t a, uint32_t b) {
      return FUtilities::compareSortKeys(first[a].key, first[b].key) < 0;
    };
    if (!std::is_sorted(order_.begin(), order_.end(), less)) std::sort(order_.begin(), order_.end(), less);
    // A repeated key keeps its last value (which may be null): the exact way knows which is last.
    size_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (i + 1 < count && FUtilities::compareSortKeys(first[order_[i]].key, first[order_[i + 1]].key) == 0)
        throw TakeExactWay{};
      kept += first[i].node->isEmpty() ? 0 : 1;
    }
    std::vector<std::string> keys;
    std::vector<FNodePtr> nodes;
    keys.reserve(kept);
    nodes.reserve(kept);
    for (uint32_t i : order_) {
      Child& child = children_[mark + i];
      if (child.node->isEmpty()) continue;
      keys.emplace_back(child.key.key);
      nodes.push_back(std::move(child.node));
    }
    children_.resize(mark);
    if (nodes.empty()) return FEmptyNode::emptyNode();
    return FChildrenNode::make(arena_, std::move(priority),
                               FChildrenNode::Children::fromStrictlyAscendingKeys(
                                   std::move(keys), std::move(nodes), FUtilities::keyComparator(), &arena_));
  }

  // The node of a priority: null, a string or a number here; anything else takes the exact way.
  FNodePtr priorityNodeOf(simdjson::dom::element priority) {
    using simdjson::dom::element_type;
    switch (priority.type()) {
    case element_type::NULL_VALUE:
      return nullptr;
    case element_type::STRING:
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return leaf(priority, nullptr);
    default:
      throw TakeExactWay{};
    }
  }

  // Children being gathered, innermost object last.
  std::vector<Child>& children_;
  FNodeArena& arena_;
  // The sort order of one children node.
  std::vector<uint32_t> order_;
  // The texts of array positions gathered (stable addresses while the conversion runs).
  std::deque<std::string> keyStore_;
};

FNodePtr exactWay(std::string_view json, std::string_view caller) {
  Result<Value> parsed = parseJson(json, JsonReadOptions{.allowFragments = true});
  if (!parsed.ok()) {
    const Value* why = parsed.error().userInfo.find(kDebugDescriptionKey);
    throw Exception("InvalidRivudizaData",
                    format("(%@) Invalid JSON: %@", caller, why ? why->description() : std::string()));
  }
  return FSnapshotUtilities::nodeFromWithValidationFrom(parsed.value(), caller);
}

FNodePtr quickWay(simdjson::dom::parser& parser, const char* padded, size_t size) {
  simdjson::dom::element root;
  if (parser.parse(padded, size, false).get(root) != simdjson::SUCCESS) throw TakeExactWay{};
  // Reused, so that a large object does not free and take a large block on every conversion.
  thread_local std::vector<Child> scratch;
  struct Clear {
    std::vector<Child>& children;
    ~Clear() { children.clear(); }
  } clear{scratch};
  // The tree's nodes share one arena; the conversion's hold is given back when it ends, so the
  // arena lives as long as its nodes (and goes with them if the conversion throws).
  struct Hold {
    FNodeArena* arena;
    ~Hold() { arena->release(); }
  } hold{FNodeArena::make()};
  return DocumentConverter(scratch, *hold.arena).convert(root, 0);
}

} // namespace

FNodePtr FSnapshotUtilities::nodeFromJson(std::string_view json, std::string_view caller) {
  if (jsonMayHoldNegativeZero(json)) return exactWay(json, caller);
  try {
    size_t needed = json.size() + simdjson::SIMDJSON_PADDING;
    if (json.size() > kReusedParserLimit) {
      std::unique_ptr<char[]> buffer(new char[needed]);
      std::memcpy(buffer.get(), json.data(), json.size());
      std::memset(buffer.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
      simdjson::dom::parser parser;
      return quickWay(parser, buffer.get(), json.size());
    }
    thread_local simdjson::dom::parser parser;
    thread_local std::unique_ptr<char[]> buffer;
    thread_local size_t bufferSize = 0;
    if (bufferSize < needed) {
      bufferSize = std::max(needed, size_t{4096});
      buffer.reset(new char[bufferSize]);
    }
    std::memcpy(buffer.get(), json.data(), json.size());
    std::memset(buffer.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    return quickWay(parser, buffer.get(), json.size());
  } catch (const TakeExactWay&) {
    return exactWay(json, caller);
  }
}

} // namespace vod
