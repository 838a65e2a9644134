// FSnapshotUtilities::nodeFromJson: snapshot nodes built straight from a parsed JSON document.
//
// The quick way walks the document once: each object's members are gathered, sorted once by key
// and converted in key order, so that a tree's nodes lie in its arena in the order they are read,
// hashed and released in (leaves from the document's strings and numbers; children moved straight
// into their dictionary). An object with the keys of the last one at its depth, in the same order
// (a list's records), is not gathered: each member is converted as it is read, into its place in
// the key order that object had. It covers what servers and the disk send (objects, arrays, strings,
// numbers, booleans, null, ".priority" and ".value"), and takes parseJson and nodeFrom's way for
// everything else, so the two always give the same node or the same exception: a repeated key,
// "-0", a number the document parser refuses, ".sv" placeholders, keys or priorities that nodeFrom
// would check further, strings beyond the leaf size limit, deep nesting, and text that is not JSON.

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FSnapshotJsonMembers.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/model/FValidation.h"
#include "platform/port/HugePages.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/text/Json.h"
#include "platform/text/JsonReader.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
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

// From this many members on, an object whose keys are all integers, or all ASCII non-integer keys,
// is sorted by radix on `major`, then by compareKeys within runs of one `major`.
constexpr size_t kRadixSortFrom = 64;
// From this many members on, converting an object asks the memory for the members ahead in key
// order and their texts: a smaller object's members and texts lie near each other and its parent
// has asked for them.
constexpr size_t kPrefetchFrom = 64;
// From this many members on, an object's scalar members are held whole in their records where
// they fit.
constexpr size_t kHoldFrom = 64;
// How far ahead, in key order, converting an object asks the memory for members and their texts.
constexpr size_t kFieldsAhead = 32;
constexpr size_t kTextsAhead = 16;
// The bytes of strings asked for after the key of a member whose value is an object or array.
constexpr size_t kNestedTextsAhead = 512;
// The bytes of the tape asked for from the start of a member's object or array.
constexpr size_t kNestedTapeAhead = 256;

// The converter's large scratch buffers, reused from one conversion to the next on a thread: from
// 2 MiB on, a buffer lies in huge pages (where the system grants them), so that reading a large
// object's members in key order, far from their document order, does not miss the address cache
// on nearly every member. Smaller ones come from the heap.
template <typename T> using ScratchVector = std::vector<T, HugePageAllocator<T>>;

class DocumentConverter {
 public:
  using Children = FChildrenNode::Children;
  // What the last object of fewer than kRadixSortFrom members converted the general way at a depth
  // was like.
  struct Kind {
    // The key order it ended in: its members' positions in document order.
    std::vector<uint32_t> order;
    // Its keys in document order (texts of the document being converted), when it had at most
    // kArrayMaxSize members (none else): an object with the same keys in the same order is of its
    // kind, and is converted without gathering or sorting its members.
    std::vector<std::string_view> keys;
    // Made from `keys` and `order` when the first object of its kind comes (most objects converted
    // the general way have none after them): for each member in document order, its place in key
    // order; and, when every key is held in place, the keys in key order as children's keys, made
    // once in the arena and shared by every object of the kind (else each object makes its own).
    bool placed = false;
    std::vector<uint8_t> places;
    const FChildKey* sharedKeys = nullptr;
  };
  // The scratch stacks are left empty and keep their capacity. Every node is made in `arena`.
  struct Scratch {
    ScratchVector<Field> fields;      // members of the objects being converted, innermost last
    ScratchVector<SortEntry> entries; // their sort entries, each object's in key order once sorted
    ScratchVector<SortEntry> spare;   // the radix sort's second buffer
    std::vector<JsonMember> members;  // members of the records of one kind being converted
    // The last small object converted at each depth, by depth: records of one kind (a list's
    // items) follow each other there.
    std::vector<Kind> kinds;
    // Keys of the children made, innermost object last. Each is made as its child is converted, in
    // key order and while its text is still near at hand (a large object's keys lie scattered over
    // the document in key order); the dictionary then moves them in.
    std::vector<FChildKey> keys;
    std::vector<FNodePtr> nodes; // the children made, beside their keys
    // Out of line: inlined into the path that unwinds a conversion given up halfway, GCC 12 at -O2
    // left out the store that empties `nodes` there, and the next conversion found a child of
    // this one on its stack.
    [[gnu::noinline]] void clear() noexcept {
      fields.clear();
      entries.clear();
      members.clear();
      keys.clear();
      nodes.clear();
      for (Kind& kind : kinds) {
        kind.keys.clear(); // texts of the document converted
        kind.placed = false;
        kind.sharedKeys = nullptr; // in its arena
      }
    }
  };

  DocumentConverter(Scratch& scratch, FNodeArena& arena) : s_(scratch), arena_(arena) {}

  // nodeOf() of the member as the reader hands it out.
  FNodePtr nodeOfMember(const JsonMember& member, int depth) {
    switch (member.type) {
    case JsonType::Object:
      return object(member.element, depth);
    case JsonType::Array:
      return array(member.element, depth);
    case JsonType::Null:
      return FEmptyNode::emptyNode();
    case JsonType::String:
      return stringLeaf(member.text, nullptr);
    case JsonType::Int64:
      return FLeafNode::makeNumber(arena_, member.int64);
    case JsonType::UInt64:
      return FLeafNode::makeNumber(arena_, member.uint64);
    case JsonType::Double:
      return FLeafNode::makeNumber(arena_, member.real);
    case JsonType::Bool:
      return FLeafNode::makeBoolean(arena_, member.boolean);
    }
    throw TakeExactWay{};
  }

  // The node of a value: from what was read while gathering, for a scalar.
  FNodePtr nodeOf(const Field& field, int depth) {
    switch (field.type()) {
    case JsonType::Object:
      return object(field.element(), depth);
    case JsonType::Array:
      return array(field.element(), depth);
    case JsonType::Null:
      return FEmptyNode::emptyNode();
    default:
      return leaf(field, nullptr);
    }
  }

 private:
  // The leaf of a string, number or boolean, with `priority`.
  FNodePtr leaf(const Field& field, FNodePtr&& priority) {
    switch (field.type()) {
    case JsonType::String:
      return stringLeaf(field.text(), std::move(priority));
    case JsonType::Int64:
      if (!priority) return FLeafNode::makeNumber(arena_, field.value<int64_t>());
      return FLeafNode::makeNumber(arena_, field.value<int64_t>(), std::move(priority));
    case JsonType::UInt64:
      if (!priority) return FLeafNode::makeNumber(arena_, field.value<uint64_t>());
      return FLeafNode::makeNumber(arena_, field.value<uint64_t>(), std::move(priority));
    case JsonType::Double:
      if (!priority) return FLeafNode::makeNumber(arena_, field.value<double>());
      return FLeafNode::makeNumber(arena_, field.value<double>(), std::move(priority));
    case JsonType::Bool:
      if (!priority) return FLeafNode::makeBoolean(arena_, field.boolean());
      return FLeafNode::makeBoolean(arena_, field.boolean(), std::move(priority));
    default:
      throw TakeExactWay{};
    }
  }

  FNodePtr stringLeaf(std::string_view text, FNodePtr&& priority) {
    // The exact way refuses what is too long with its texts. The document parser has checked that
    // the whole text is UTF-8 and refuses escapes of lone surrogates, so every string is UTF-8.
    if (text.size() > FValidation::kMaxLeafSizeBytes) throw TakeExactWay{};
    if (!priority) return FLeafNode::makeString(arena_, text);
    return FLeafNode::makeString(arena_, text, std::move(priority));
  }

  static bool isScalar(JsonType type) {
    return type != JsonType::Object && type != JsonType::Array && type != JsonType::Null;
  }

  // What gathering an object's members found beside them.
  struct Gathered {
    Field priority; // ".priority"'s value, when `hasPriority`
    Field value;    // ".value"'s, when `hasValue`
    bool hasPriority = false;
    bool hasValue = false;
    uint8_t ranks = 0;     // a bit for each rank of the keys kept
    uint64_t nonAscii = 0; // their `major`s together: the top bits tell a byte from 0x80 on
  };

  FNodePtr object(JsonElement members, int depth) {
    if (depth >= kMaxQuickDepth) throw TakeExactWay{};
    const size_t fieldMark = s_.fields.size();
    const size_t entryMark = s_.entries.size();
    Gathered g;
    const size_t memberCount = JsonDocumentReader::countOf(members);
    if (static_cast<size_t>(depth) < s_.kinds.size() && memberCount != 0 &&
        memberCount == s_.kinds[depth].keys.size()) {
      if (FNodePtr node = objectOfLastKind(members, memberCount, depth)) return node;
    }
    // A large object's scalar members are held whole where they fit: they are read in key order.
    const bool hold = memberCount >= kHoldFrom;
    // Each member's key is looked at while the reader hands it out, its text still in the cache:
    // keys beginning with "." (".priority" and ".value" once each; anything else takes the exact
    // way), the plain-key test and the sort entry. The other members are kept in document order.
    JsonDocumentReader::forEachMember(members, [&](const JsonMember& member) {
      std::string_view key = member.key;
      if (isPlainKey(key)) [[likely]] {
        if (g.hasValue) return true; // a ".value" object is a leaf: its other members are never used
        const auto index = static_cast<uint32_t>(s_.fields.size() - fieldMark);
        Field& field = s_.fields.emplace_back();
        SortEntry entry = sortEntry(key, index);
        entry.held = hold && field.hold(member);
        if (!entry.held) field.take(member);
        g.nonAscii |= entry.major;
        g.ranks |= static_cast<uint8_t>(1u << entry.rank);
        s_.entries.push_back(entry);
        return true;
      }
      if (!key.empty() && key[0] == '.') {
        if (key == ".priority" && !g.hasPriority) {
          g.priority.take(member);
          g.hasPriority = true;
          return true;
        }
        if (key == ".value" && !g.hasValue) {
          g.value.take(member);
          g.hasValue = true;
          return true;
        }
        throw TakeExactWay{};
      }
      if (g.hasValue) return true;
      throw TakeExactWay{}; // UTF-8, as every string of the document
    });
    FNodePtr priorityNode;
    if (g.hasPriority) priorityNode = priorityNodeOf(g.priority);
    if (g.hasValue) {
      s_.fields.resize(fieldMark);
      s_.entries.resize(entryMark);
      if (g.value.type() == JsonType::Null) return FEmptyNode::emptyNode();
      if (!isScalar(g.value.type())) throw TakeExactWay{};
      return leaf(g.value, std::move(priorityNode));
    }
    // The members in key order, each converted in that order straight from where it was gathered,
    // so that the tree's memory is laid out in the order it is read (and released) in.
    const size_t count = s_.fields.size() - fieldMark;
    sortEntries(fieldMark, entryMark, count, g, kindAt(depth));
    if (count <= Children::kArrayMaxSize) {
      // A small object's children go straight into the arrays its dictionary keeps, in the arena.
      Children::KeyArray keys(arena_.uncounted());
      Children::ValueArray nodes(arena_.uncounted());
      keys.reserve(count);
      nodes.reserve(count);
      convertInKeyOrder(keys, nodes, fieldMark, entryMark, count, depth);
      s_.fields.resize(fieldMark);
      s_.entries.resize(entryMark);
      if (keys.empty()) return FEmptyNode::emptyNode();
      return FChildrenNode::make(arena_, std::move(priorityNode),
                                 Children::fromStrictlyAscendingArrays(std::move(keys), std::move(nodes),
                                                                       FUtilities::keyComparator(), &arena_));
    }
    const size_t childMark = s_.keys.size();
    convertInKeyOrder(s_.keys, s_.nodes, fieldMark, entryMark, count, depth);
    s_.fields.resize(fieldMark);
    s_.entries.resize(entryMark);
    return childrenNode(childMark, std::move(priorityNode));
  }

  // The node of an object of the last kind at `depth`: its `count` members have the keys of that
  // kind, in the same order, so their key order is known. They are read at once, and each is
  // converted into its place in the arrays of its dictionary, which takes the kind's keys. nullptr
  // when the object is not of that kind after all (a key differs), or when a member has no child
  // (null, or an empty object or array): those are converted the general way, from the start.
  FNodePtr objectOfLastKind(JsonElement members, size_t count, int depth) {
    placeKeys(s_.kinds[static_cast<size_t>(depth)]);
    const size_t memberMark = s_.members.size();
    JsonDocumentReader::appendMembers(members, s_.members);
    Children::ValueArray nodes(count, arena_.uncounted());
    bool ofKind = true;
    for (size_t index = 0; index < count; ++index) {
      // By position: converting a member adds members and may add kinds of the depths below.
      const JsonMember& member = s_.members[memberMark + index];
      const Kind& kind = s_.kinds[static_cast<size_t>(depth)];
      if (!sameKey(member.key, kind.keys[index])) {
        ofKind = false;
        break;
      }
      const size_t place = kind.places[index];
      FNodePtr node = nodeOfMember(member, depth + 1);
      if (node.get() == empty_) { // null, {} or []
        ofKind = false;
        break;
      }
      nodes[place].swap(node);
    }
    s_.members.resize(memberMark);
    if (!ofKind) return nullptr;
    const Kind& kind = s_.kinds[static_cast<size_t>(depth)];
    if (kind.sharedKeys) {
      return FChildrenNode::make(arena_, nullptr,
                                 Children::fromStrictlyAscendingSharedKeys(kind.sharedKeys, std::move(nodes),
                                                                           FUtilities::keyComparator(),
                                                                           &arena_));
    }
    Children::KeyArray keys(arena_.uncounted());
    keys.reserve(count);
    for (size_t i = 0; i < count; ++i) keys.emplace_back(kind.keys[kind.order[i]]);
    return FChildrenNode::make(arena_, nullptr,
                               Children::fromStrictlyAscendingArrays(std::move(keys), std::move(nodes),
                                                                     FUtilities::keyComparator(), &arena_));
  }

  // Converts the `count` members gathered from `fieldMark` on in key order (their sort entries from
  // `entryMark` on), adding each child and its key to `keys` and `nodes`: the scratch stacks, or
  // the arrays of a small object's dictionary.
  template <typename Keys, typename Nodes>
  void convertInKeyOrder(Keys& keys, Nodes& nodes, size_t fieldMark, size_t entryMark, size_t count,
                         int depth) {
    const bool prefetch = count >= kPrefetchFrom;
    for (size_t i = 0; i < count; ++i) {
      // By position: converting a member grows the stacks.
      const SortEntry* entries = s_.entries.data() + entryMark;
      const Field* fields = s_.fields.data() + fieldMark;
      if (prefetch) {
        // Key order is not document order: ask for the members a few steps ahead and, once their
        // records are near, for their texts.
        if (i + kFieldsAhead < count) __builtin_prefetch(&fields[entries[i + kFieldsAhead].field]);
        if (i + kTextsAhead < count && !entries[i + kTextsAhead].held)
          prefetchTexts(fields[entries[i + kTextsAhead].field]);
      }
      const Field& field = fields[entries[i].field];
      const JsonType type = field.type();
      if (type == JsonType::Null) continue; // no child
      if (isScalar(type)) {
        // Making a leaf leaves the stacks as they are: `field` stays where it is.
        keys.emplace_back(field.key());
        nodes.push_back(leaf(field, nullptr));
        continue;
      }
      // The key before the value's own members are gathered over its text; its child's place beside
      // it, as the stacks grow in pairs. Converting the value grows the stacks: `field` is read first.
      const JsonElement element = field.element();
      const size_t at = keys.size();
      keys.emplace_back(field.key());
      nodes.emplace_back();
      FNodePtr node = type == JsonType::Object ? object(element, depth + 1) : array(element, depth + 1);
      if (node.get() == empty_) { // an object or array without children
        keys.pop_back();
        nodes.pop_back();
        continue;
      }
      nodes[at] = std::move(node);
    }
  }

  // Asks the memory for what converting `field` (not held whole) reads: its key, its text, or the
  // start of its object or array.
  static void prefetchTexts(const Field& field) {
    const char* key = field.key().data();
    __builtin_prefetch(key);
    // Only a string has a text: asking for the null address of any other costs a page walk.
    const JsonType type = field.type();
    if (type == JsonType::String) {
      __builtin_prefetch(field.text().data());
    } else if (type == JsonType::Object || type == JsonType::Array) {
      // The document keeps its strings in document order: those of a member's value follow its key.
      for (size_t line = 64; line < kNestedTextsAhead; line += 64) __builtin_prefetch(key + line);
      // And the value's own words in the document.
      const auto* words = static_cast<const char*>(JsonDocumentReader::locationOf(field.element()));
      for (size_t line = 0; line < kNestedTapeAhead; line += 64) __builtin_prefetch(words + line);
    }
  }

  // The kind of the objects at `depth`.
  Kind& kindAt(int depth) {
    const auto at = static_cast<size_t>(depth);
    if (at >= s_.kinds.size()) s_.kinds.resize(at + 1);
    return s_.kinds[at];
  }

  // Puts the `count` sort entries from `entryMark` on (of the fields from `fieldMark` on) in key
  // order. A repeated key keeps its last value (which may be null): the exact way knows which is
  // last. A small object becomes the `kind` of its depth.
  void sortEntries(size_t fieldMark, size_t entryMark, size_t count, const Gathered& g, Kind& kind) {
    const Field* fields = s_.fields.data() + fieldMark;
    SortEntry* entries = s_.entries.data() + entryMark;
    if (count < kRadixSortFrom) {
      // Objects of one kind (a list's records) follow each other with their keys in the same order;
      // one whose keys differ may still have them in that order (the siblings of a record with a
      // field more or less).
      if (count != kind.order.size() || !inOrderOf(entries, count, fields, kind)) {
        // Insertion: one comparison per member for keys already in order (arrays, and what servers
        // and the disk write); a repeated key meets its twin on the way.
        for (size_t i = 1; i < count; ++i) {
          SortEntry entry = entries[i];
          size_t j = i;
          for (; j > 0; --j) {
            int c = compareKeys(entries[j - 1], entry, fields);
            if (c == 0) throw TakeExactWay{};
            if (c < 0) break;
            entries[j] = entries[j - 1];
          }
          entries[j] = entry;
        }
        kind.order.resize(count);
        for (size_t i = 0; i < count; ++i) kind.order[i] = entries[i].field;
      }
      keepKeys(fields, count, kind);
      return;
    }
    auto less = [fields](const SortEntry& a, const SortEntry& b) { return compareKeys(a, b, fields) < 0; };
    SortEntry* end = entries + count;
    if (std::is_sorted(entries, end, less)) {
      // Already in order (arrays, and what servers and the disk write); repeated keys are neighbours.
    } else if ((g.ranks == (1u << 1) || (g.ranks == (1u << 2) && (g.nonAscii & 0x8080808080808080u) == 0))) {
      if (s_.spare.size() < count) s_.spare.resize(count);
      radixSortByMajor(entries, s_.spare.data(), count);
      // Keys of one `major` (a shared eight-byte prefix, or one integer value) in their order.
      for (SortEntry* run = entries; run != end;) {
        SortEntry* next = run + 1;
        while (next != end && next->major == run->major) ++next;
        if (next - run > 1) std::sort(run, next, less);
        run = next;
      }
    } else {
      std::sort(entries, end, less);
    }
    for (size_t i = 1; i < count; ++i) {
      if (compareKeys(entries[i - 1], entries[i], fields) == 0) throw TakeExactWay{};
    }
  }

  // Keeps the keys of the `count` members at `fields`, in document order, as those of `kind`
  // (whose `order` is theirs), when they fit in the array form: none of them is held whole (those
  // are objects of at least kHoldFrom members), so the keys lie in the document.
  static void keepKeys(const Field* fields, size_t count, Kind& kind) {
    kind.keys.clear();
    kind.placed = false;
    if (count > Children::kArrayMaxSize) return;
    for (size_t i = 0; i < count; ++i) kind.keys.push_back(fields[i].key());
  }

  // Makes `kind`'s places and keys in key order, once per kind.
  void placeKeys(Kind& kind) {
    if (kind.placed) return;
    const size_t count = kind.keys.size();
    kind.places.resize(count);
    bool inPlace = true;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t member = kind.order[i];
      kind.places[member] = static_cast<uint8_t>(i);
      inPlace = inPlace && kind.keys[member].size() <= FChildKey::kInlineCapacity;
    }
    // Keys held in place own nothing: the arena's copy is never destroyed, only dropped with it.
    kind.sharedKeys = nullptr;
    if (inPlace) {
      auto* shared = static_cast<FChildKey*>(
          arena_.uncounted()->allocate(count * sizeof(FChildKey), alignof(FChildKey)));
      for (size_t i = 0; i < count; ++i) new (shared + i) FChildKey(kind.keys[kind.order[i]]);
      kind.sharedKeys = shared;
    }
    kind.placed = true;
  }

  // Puts the `count` entries (fewer than kRadixSortFrom, in document order) in the key order of
  // `kind`, when that is their key order: the keys strictly ascend, so none is repeated. False, the
  // entries left as they are, when it is not. Only the entries' `field`s are put in that order (what
  // converting a small object reads of them; none is held): a few words stored one by one are read
  // back at once, where a block copy would be waited for.
  static bool inOrderOf(SortEntry* entries, size_t count, const Field* fields, const Kind& kind) {
    const uint32_t* order = kind.order.data();
    for (size_t i = 1; i < count; ++i) {
      if (compareKeys(entries[order[i - 1]], entries[order[i]], fields) >= 0) return false;
    }
    for (size_t i = 0; i < count; ++i) entries[i].field = order[i];
    return true;
  }

  FNodePtr array(JsonElement array, int depth) {
    if (depth >= kMaxQuickDepth) throw TakeExactWay{};
    const size_t fieldMark = s_.fields.size();
    JsonDocumentReader::forEachItem(array, [&](const JsonMember& item) {
      s_.fields.emplace_back().take(item);
      return true;
    });
    const size_t count = s_.fields.size() - fieldMark;
    const size_t childMark = s_.keys.size();
    for (size_t index = 0; index < count; ++index) {
      // By position: converting an item grows the stacks.
      Field item = s_.fields[fieldMark + index];
      if (item.type() == JsonType::Null) continue; // no child
      FNodePtr node = nodeOf(item, depth + 1);
      if (node.get() != empty_) {
        // Array positions are already in key order and distinct.
        char digits[24];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, index);
        s_.keys.emplace_back(digits, static_cast<size_t>(end - digits));
        s_.nodes.push_back(std::move(node));
      }
    }
    s_.fields.resize(fieldMark);
    return childrenNode(childMark, nullptr);
  }

  // The node of the children made from `mark` on (taken off the stacks), with `priority`.
  FNodePtr childrenNode(size_t mark, FNodePtr priority) {
    const size_t count = s_.keys.size() - mark;
    if (count == 0) return FEmptyNode::emptyNode();
    FNodePtr node = FChildrenNode::make(arena_, std::move(priority),
                                        FChildrenNode::Children::fromStrictlyAscendingRange(
                                            s_.keys.data() + mark, s_.nodes.data() + mark, count,
                                            FUtilities::keyComparator(), &arena_, arena_.uncounted()));
    s_.keys.resize(mark);
    s_.nodes.resize(mark);
    return node;
  }

  // The node of a priority: null, a string or a number here; anything else takes the exact way.
  FNodePtr priorityNodeOf(const Field& priority) {
    switch (priority.type()) {
    case JsonType::Null:
      return nullptr;
    case JsonType::String:
    case JsonType::Int64:
    case JsonType::UInt64:
    case JsonType::Double:
      return leaf(priority, nullptr);
    default:
      throw TakeExactWay{};
    }
  }

  Scratch& s_;
  FNodeArena& arena_;
  const FNode* const empty_ = FEmptyNode::emptyNode().get();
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

FNodePtr quickWay(JsonDocumentReader& reader, std::string_view json) {
  bool negativeZero = false;
  if (!reader.parse(json, &negativeZero) || negativeZero) throw TakeExactWay{};
  // Reused, so that a large object does not free and take a large block on every conversion.
  thread_local DocumentConverter::Scratch scratch;
  struct Clear {
    DocumentConverter::Scratch& scratch;
    ~Clear() { scratch.clear(); }
  } clear{scratch};
  // The tree's nodes share one arena; the conversion's hold is given back when it ends, so the
  // arena lives as long as its nodes (and goes with them if the conversion throws).
  struct Hold {
    FNodeArena* arena;
    ~Hold() { arena->release(); }
  } hold{FNodeArena::make()};
  Field root;
  root.take(JsonDocumentReader::read(reader.root()));
  return DocumentConverter(scratch, *hold.arena).nodeOf(root, 0);
}

} // namespace

FNodePtr FSnapshotUtilities::nodeFromJson(std::string_view json, std::string_view caller) {
  try {
    if (json.size() > kReusedParserLimit) {
      JsonDocumentReader reader;
      return quickWay(reader, json);
    }
    thread_local JsonDocumentReader reader;
    return quickWay(reader, json);
  } catch (const TakeExactWay&) {
    return exactWay(json, caller);
  }
}

} // namespace vod
