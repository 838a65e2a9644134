// FSnapshotUtilities::nodeFromJson: snapshot nodes built straight from a parsed JSON document.
//
// The quick way walks the document once: each object's members are gathered, sorted once by key
// and converted in key order, so that a tree's nodes lie in its arena in the order they are read,
// hashed and released in (leaves from the document's strings and numbers; children moved straight
// into their dictionary). It covers what servers and the disk send (objects, arrays, strings,
// numbers, booleans, null, ".priority" and ".value"), and takes parseJson and nodeFrom's way for
// everything else, so the two always give the same node or the same exception: a repeated key,
// "-0", a number the document parser refuses, ".sv" placeholders, keys or priorities that nodeFrom
// would check further, strings beyond the leaf size limit, deep nesting, and text that is not JSON.

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/model/FValidation.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/text/Json.h"
#include "platform/text/JsonReader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The bytes a plain key never holds: "[", "]", ".", "#", "$" and "/".
constexpr auto kNotInPlainKey = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned char c : std::string_view("[].#$/")) table[c] = 1;
  return table;
}();

// Every byte looked up, without a branch per byte: keys are short and almost always plain.
bool isPlainKey(std::string_view key) {
  if (key.empty()) return false;
  uint8_t found = 0;
  for (unsigned char c : key) found |= kNotInPlainKey[c];
  return found == 0;
}

// A value read from the document while gathering, in 16 bytes: a scalar's value, a string's text
// (its address and length), or where an object or array lies (its index in the document).
struct Item {
  union {
    int64_t int64;
    uint64_t uint64;
    double real;
    bool boolean;
    const char* text;
    size_t index;
  };
  // A string's length; for an object or array member, where its key lay in the document (relative
  // to the object's first key: a hint for prefetching only).
  uint32_t size;
  JsonType type;
};

// A member of an object being converted, kept until the members are in key order: its key made
// once while the document's text of it is near at hand (in place for any key up to 23 bytes, so
// that converting in key order reads neither the key nor the member again from the document).
struct Member {
  FChildKey key;
  Item item;
};

// What sorting a member needs, in 16 bytes: its rank in the key order (1 an integer key, 2 any
// other), `major` (an integer key's value with the sign bit flipped, or the first eight bytes of any
// other key big-endian and zero-padded: unsigned order is key order wherever they differ, except for
// bytes from 0xEE on, see compareKeys), the key's length up to 255, and its field's position.
struct SortEntry {
  uint64_t major;
  uint32_t field;
  uint8_t rank;
  uint8_t size;
};

SortEntry sortEntry(std::string_view key, uint32_t field) {
  FUtilities::SortKey sortKey = FUtilities::sortKey(key);
  SortEntry entry;
  entry.major =
      sortKey.rank == 1 ? static_cast<uint64_t>(sortKey.integer) ^ (uint64_t{1} << 63) : sortKey.prefix;
  entry.field = field;
  entry.rank = sortKey.rank;
  entry.size = static_cast<uint8_t>(std::min<size_t>(key.size(), 255));
  return entry;
}

// compareKeys when the entries do not decide: the whole keys.
[[gnu::noinline]] int compareWholeKeys(const SortEntry& a, const SortEntry& b, const Member* members) {
  return FUtilities::compareKey(members[a.field].key.view(), members[b.field].key.view());
}

// FUtilities::compareKey of the two members' keys, decided on the entries where they differ.
// Inlined into the sorts: most comparisons end on the entries.
[[gnu::always_inline]] inline int compareKeys(const SortEntry& a, const SortEntry& b, const Member* members) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.major != b.major) {
    if (a.rank == 1) return a.major < b.major ? -1 : 1;
    if (a.rank == 2) {
      auto at = static_cast<unsigned>(std::countl_zero(a.major ^ b.major)) / 8; // first differing byte
      unsigned shorter = std::min(a.size, b.size);
      // Past the end of the shorter key: it is a prefix of the other, so it comes first.
      if (at >= shorter) return a.size < b.size ? -1 : 1;
      unsigned shift = 56 - 8 * at;
      auto x = static_cast<unsigned>((a.major >> shift) & 0xFF);
      auto y = static_cast<unsigned>((b.major >> shift) & 0xFF);
      // From 0xEE on, UTF-8 byte order and UTF-16 code-unit order part: the whole keys decide.
      if (x < 0xEE || y < 0xEE) return x < y ? -1 : 1;
    }
  }
  return compareWholeKeys(a, b, members);
}

// Sorts `entries` by `major` alone (stable, least significant byte first), skipping the bytes in
// which all entries agree. `spare` is scratch of the same size.
void radixSortByMajor(SortEntry* entries, SortEntry* spare, size_t count) {
  size_t counts[8][256] = {};
  for (size_t i = 0; i < count; ++i) {
    uint64_t major = entries[i].major;
    for (unsigned byte = 0; byte < 8; ++byte) ++counts[byte][(major >> (8 * byte)) & 0xFF];
  }
  SortEntry* from = entries;
  SortEntry* to = spare;
  for (unsigned byte = 0; byte < 8; ++byte) {
    size_t* bucket = counts[byte];
    if (bucket[(from[0].major >> (8 * byte)) & 0xFF] == count) continue; // every entry has this byte
    size_t offset = 0;
    for (size_t b = 0; b < 256; ++b) {
      size_t n = bucket[b];
      bucket[b] = offset;
      offset += n;
    }
    for (size_t i = 0; i < count; ++i) to[bucket[(from[i].major >> (8 * byte)) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != entries) std::memcpy(entries, from, count * sizeof(SortEntry));
}

// From this many members on, an object whose keys are all integers, or all ASCII non-integer keys,
// is sorted by radix on `major`, then by compareKeys within runs of one `major`.
constexpr size_t kRadixSortFrom = 64;
// How far ahead, in key order, converting an object asks the memory for members and their texts.
constexpr size_t kMembersAhead = 16;
constexpr size_t kTextsAhead = 8;
// The bytes of strings asked for after the key of a member whose value is an object or array.
constexpr size_t kNestedTextsAhead = 512;
// The bytes of the tape asked for from the start of a member's object or array.
constexpr size_t kNestedTapeAhead = 256;

class DocumentConverter {
 public:
  // The scratch stacks are left empty and keep their capacity. Every node is made in `arena`.
  struct Scratch {
    std::vector<JsonMember> fields; // what the reader hands out: an object's members until gathered,
                                    // the items of the arrays being converted, innermost last
    std::vector<Member> members;    // members of the objects being converted, innermost last
    std::vector<SortEntry> entries; // their sort entries, in key order once sorted
    std::vector<SortEntry> spare;   // the radix sort's second buffer
    std::vector<Item> items;        // the values of the children being made, beside their keys
    // Keys of the children being made, innermost object last, moved from the members in key order;
    // the dictionary then moves them in.
    std::vector<FChildKey> keys;
    std::vector<FNodePtr> nodes; // the children made, beside their keys
    void clear() {
      fields.clear();
      members.clear();
      items.clear();
      entries.clear();
      keys.clear();
      nodes.clear();
    }
  };

  DocumentConverter(Scratch& scratch, FNodeArena& arena, const void* document)
      : s_(scratch), arena_(arena), document_(document) {}

  // The item of a value handed out by the reader. `keyBase`: the first key of its object, where the
  // member's key is kept as a hint for an object or array value.
  Item itemOf(const JsonMember& member, const char* keyBase) const {
    Item item;
    item.type = member.type;
    item.size = 0;
    switch (member.type) {
    case JsonType::String:
      // The exact way refuses what is too long with its texts.
      if (member.text.size() > FValidation::kMaxLeafSizeBytes) throw TakeExactWay{};
      item.text = member.text.data();
      item.size = static_cast<uint32_t>(member.text.size());
      break;
    case JsonType::Object:
    case JsonType::Array:
      // One document: its elements differ by their index only.
      if (member.element.document != document_) throw TakeExactWay{};
      item.index = member.element.index;
      item.size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member.key.data()) -
                                        reinterpret_cast<uintptr_t>(keyBase));
      break;
    default:
      item.uint64 = member.uint64; // the scalar's eight bytes, whichever it is
      break;
    }
    return item;
  }

  // The node of a value: from what was read while gathering, for a scalar.
  FNodePtr nodeOf(const Item& item, int depth) {
    switch (item.type) {
    case JsonType::Object:
      return object(elementOf(item), depth);
    case JsonType::Array:
      return array(elementOf(item), depth);
    case JsonType::Null:
      return FEmptyNode::emptyNode();
    default:
      return leaf(item, nullptr);
    }
  }

 private:
  JsonElement elementOf(const Item& item) const { return JsonElement{document_, item.index}; }

  // The leaf of a string, number or boolean, with `priority`.
  FNodePtr leaf(const Item& item, FNodePtr priority) {
    switch (item.type) {
    case JsonType::String:
      // The document parser has checked that the whole text is UTF-8 and refuses escapes of lone
      // surrogates, so every string is UTF-8.
      return FLeafNode::makeString(arena_, std::string_view(item.text, item.size), std::move(priority));
    case JsonType::Int64:
      return FLeafNode::make(arena_, Value(item.int64), std::move(priority));
    case JsonType::UInt64:
      return FLeafNode::make(arena_, Value(item.uint64), std::move(priority));
    case JsonType::Double:
      return FLeafNode::make(arena_, Value(item.real), std::move(priority));
    case JsonType::Bool:
      return FLeafNode::make(arena_, Value(item.boolean), std::move(priority));
    default:
      throw TakeExactWay{};
    }
  }

  static bool isScalar(JsonType type) {
    return type != JsonType::Object && type != JsonType::Array && type != JsonType::Null;
  }

  FNodePtr object(JsonElement object, int depth) {
    if (depth >= kMaxQuickDepth) throw TakeExactWay{};
    const size_t fieldMark = s_.fields.size();
    JsonDocumentReader::appendMembers(object, s_.fields);
    // Keys beginning with "." : ".priority" and ".value" once each; anything else takes the exact way.
    // The other members are gathered, in document order, with their sort entries.
    const size_t memberMark = s_.members.size();
    const size_t entryMark = s_.entries.size();
    const size_t end = s_.fields.size();
    const char* keyBase = end > fieldMark ? s_.fields[fieldMark].key.data() : nullptr;
    bool hasPriority = false;
    bool hasValue = false;
    Item priority, value;
    uint64_t nonAscii = 0;
    uint8_t ranks = 0;
    for (size_t i = fieldMark; i < end; ++i) {
      const JsonMember& field = s_.fields[i];
      std::string_view key = field.key;
      if (!key.empty() && key[0] == '.') {
        if (key == ".priority" && !hasPriority) {
          priority = itemOf(field, keyBase);
          hasPriority = true;
        } else if (key == ".value" && !hasValue) {
          value = itemOf(field, keyBase);
          hasValue = true;
        } else {
          throw TakeExactWay{};
        }
        continue;
      }
      if (hasValue) continue; // a ".value" object is a leaf: its other members are never looked at
      if (!isPlainKey(key)) throw TakeExactWay{}; // UTF-8, as every string of the document
      const auto at = static_cast<uint32_t>(s_.members.size() - memberMark);
      s_.members.push_back(Member{FChildKey(key), itemOf(field, keyBase)});
      const SortEntry& entry = s_.entries.emplace_back(sortEntry(key, at));
      nonAscii |= entry.major;
      ranks |= static_cast<uint8_t>(1u << entry.rank);
    }
    s_.fields.resize(fieldMark);
    FNodePtr priorityNode;
    if (hasPriority) priorityNode = priorityNodeOf(priority);
    if (hasValue) {
      s_.members.resize(memberMark);
      s_.entries.resize(entryMark);
      if (value.type == JsonType::Null) return FEmptyNode::emptyNode();
      if (!isScalar(value.type)) throw TakeExactWay{};
      return leaf(value, std::move(priorityNode));
    }
    const size_t count = s_.members.size() - memberMark;
    const bool asciiOrIntegers =
        ranks == (1u << 1) || (ranks == (1u << 2) && (nonAscii & 0x8080808080808080u) == 0);
    // The members in key order (by their entries, when that differs from document order); then each
    // converted in that order, so that the tree's memory is laid out in the order it is read (and
    // released) in.
    const bool sorted = sortEntries(entryMark, memberMark, count, asciiOrIntegers);
    // The keys moved to the children's stack and the items beside them, in key order, without the
    // null members (no child): a pass of its own, whose loads do not wait on each other (in key
    // order the members lie scattered over all of them, which a large object pays in cache misses).
    const size_t childMark = s_.keys.size();
    const size_t itemMark = s_.items.size();
    Member* members = s_.members.data() + memberMark;
    const SortEntry* entries = s_.entries.data() + entryMark;
    for (size_t i = 0; i < count; ++i) {
      if (sorted && i + kMembersAhead < count) __builtin_prefetch(&members[entries[i + kMembersAhead].field]);
      Member& member = members[sorted ? entries[i].field : i];
      if (member.item.type == JsonType::Null) continue;
      s_.keys.push_back(std::move(member.key));
      s_.items.push_back(member.item);
    }
    s_.members.resize(memberMark);
    s_.entries.resize(entryMark);
    const size_t children = s_.keys.size() - childMark;
    s_.nodes.resize(s_.keys.size());
    // Each converted in key order; an object or array without children leaves no child, and the
    // children after it move down.
    size_t made = 0;
    for (size_t i = 0; i < children; ++i) {
      // By position: converting a member grows the stacks.
      if (i + kTextsAhead < children) prefetchValue(s_.items[itemMark + i + kTextsAhead], keyBase);
      FNodePtr node = nodeOf(s_.items[itemMark + i], depth + 1);
      if (node.get() == FEmptyNode::emptyNode().get()) continue;
      if (made != i) s_.keys[childMark + made] = std::move(s_.keys[childMark + i]);
      s_.nodes[childMark + made] = std::move(node);
      ++made;
    }
    s_.items.resize(itemMark);
    s_.keys.resize(childMark + made);
    s_.nodes.resize(childMark + made);
    return childrenNode(childMark, std::move(priorityNode));
  }

  // Asks the memory for what converting `item` reads first in the document (hints only).
  void prefetchValue(const Item& item, const char* keyBase) const {
    // Only a string has a text: asking for the null address of any other costs a page walk.
    if (item.type == JsonType::String) {
      __builtin_prefetch(item.text);
    } else if (item.type == JsonType::Object || item.type == JsonType::Array) {
      // The document keeps its strings in document order: those of a member's value follow its key.
      const auto* key = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(keyBase) + item.size);
      for (size_t line = 0; line < kNestedTextsAhead; line += 64) __builtin_prefetch(key + line);
      // And the value's own words in the document.
      const auto* words = static_cast<const char*>(JsonDocumentReader::locationOf(elementOf(item)));
      for (size_t line = 0; line < kNestedTapeAhead; line += 64) __builtin_prefetch(words + line);
    }
  }

  // Sorts the `count` entries from `entryMark` on (those of the members from `memberMark` on) into
  // key order; answers whether that order differs from the members' own. A repeated key keeps its
  // last value (which may be null): the exact way knows which is last.
  bool sortEntries(size_t entryMark, size_t memberMark, size_t count, bool asciiOrIntegers) {
    const Member* members = s_.members.data() + memberMark;
    SortEntry* entries = s_.entries.data() + entryMark;
    if (count < kRadixSortFrom) {
      // Insertion: one comparison per member for keys already in order (arrays, and what servers and
      // the disk write); a repeated key meets its twin on the way.
      bool moved = false;
      for (size_t i = 1; i < count; ++i) {
        SortEntry entry = entries[i];
        size_t j = i;
        for (; j > 0; --j) {
          int c = compareKeys(entries[j - 1], entry, members);
          if (c == 0) throw TakeExactWay{};
          if (c < 0) break;
          entries[j] = entries[j - 1];
        }
        entries[j] = entry;
        moved |= j != i;
      }
      return moved;
    }
    auto less = [members](const SortEntry& a, const SortEntry& b) { return compareKeys(a, b, members) < 0; };
    SortEntry* end = entries + count;
    const bool moved = !std::is_sorted(entries, end, less);
    if (!moved) {
      // Already in order (arrays, and what servers and the disk write); repeated keys are neighbours.
    } else if (asciiOrIntegers) {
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
      if (compareKeys(entries[i - 1], entries[i], members) == 0) throw TakeExactWay{};
    }
    return moved;
  }

  FNodePtr array(JsonElement array, int depth) {
    if (depth >= kMaxQuickDepth) throw TakeExactWay{};
    const size_t fieldMark = s_.fields.size();
    JsonDocumentReader::appendItems(array, s_.fields);
    const size_t count = s_.fields.size() - fieldMark;
    const size_t childMark = s_.keys.size();
    for (size_t index = 0; index < count; ++index) {
      // By position: converting an item grows the stacks.
      const JsonMember& field = s_.fields[fieldMark + index];
      if (field.type == JsonType::Null) continue; // no child
      FNodePtr node = nodeOf(itemOf(field, field.key.data()), depth + 1);
      if (node.get() != FEmptyNode::emptyNode().get()) {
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
  FNodePtr priorityNodeOf(const Item& priority) {
    switch (priority.type) {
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
  const void* document_; // the document every element of the conversion lies in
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
  if (!reader.parse(json)) throw TakeExactWay{};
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
  const JsonMember root = JsonDocumentReader::read(reader.root());
  DocumentConverter converter(scratch, *hold.arena, root.element.document);
  return converter.nodeOf(converter.itemOf(root, root.key.data()), 0);
}

} // namespace

FNodePtr FSnapshotUtilities::nodeFromJson(std::string_view json, std::string_view caller) {
  if (jsonMayHoldNegativeZero(json)) return exactWay(json, caller);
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
