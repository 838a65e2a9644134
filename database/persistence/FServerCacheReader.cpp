#include "database/persistence/FServerCacheReader.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FUtilities.h"
#include "database/model/FValidation.h"
#include "database/persistence/APLevelDB.h"
#include "database/persistence/FStorageLayout.h"
#include "platform/text/Error.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vod {
namespace {

// Below the depth where nodeFrom refuses nesting: deeper records take the export form's way, which
// says why.
constexpr int kMaxQuickDepth = 900;

// Thrown when the records need the export form's way.
struct TakeExportFormWay {};

struct Child {
  FChildKey key;
  FNodePtr node;
};

class RecordConverter {
 public:
  RecordConverter(APLevelDBIterator& iter, FNodeArena& arena) : iter_(iter), arena_(arena) {}

  // The node stored under `prefix`, leaving the iterator on the first key past it (or on a key
  // still under it when a leaf is stored at `prefix` itself). `prefix` is extended while
  // descending and restored.
  FNodePtr node(std::string& prefix, int depth) {
    if (depth >= kMaxQuickDepth) throw TakeExportFormWay{};
    if (iter_.keyView() == prefix) {
      FNodePtr leaf = leafFrom(iter_.valueView(), nullptr);
      iter_.next();
      return leaf;
    }
    const size_t length = prefix.size();
    const size_t mark = children_.size();
    FNodePtr priority;
    FNodePtr valueLeaf;
    while (iter_.isValid()) {
      std::string_view key = iter_.keyView();
      if (!startsWith(key, prefix)) break;
      std::string_view rest = key.substr(length);
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) throw TakeExportFormWay{};
      std::string_view name = rest.substr(0, slash);
      if (!name.empty() && name[0] == '.') {
        // ".priority" and ".value" as records of their own; ".priority" sorts first.
        if (slash + 1 != rest.size()) throw TakeExportFormWay{};
        if (name == ".priority" && !priority && !valueLeaf) {
          priority = priorityFrom(iter_.valueView());
        } else if (name == ".value" && !valueLeaf && children_.size() == mark) {
          valueLeaf = leafFrom(iter_.valueView(), priority);
        } else {
          throw TakeExportFormWay{};
        }
        iter_.next();
        continue;
      }
      if (valueLeaf || !FValidation::isValidKey(name)) throw TakeExportFormWay{};
      FChildKey childKey(name);
      prefix.append(name).push_back('/');
      FNodePtr child = node(prefix, depth + 1);
      // A name stored as a leaf and as a node as well.
      if (iter_.isValid() && startsWith(iter_.keyView(), prefix)) throw TakeExportFormWay{};
      prefix.resize(length);
      if (!child->isEmpty()) children_.push_back(Child{std::move(childKey), std::move(child)});
    }
    if (valueLeaf) return valueLeaf;
    return childrenNode(mark, std::move(priority));
  }

 private:
  // The leaf of a stored string, number or boolean, with `priority`.
  FNodePtr leafFrom(std::string_view bytes, FNodePtr priority) {
    if (std::optional<std::string_view> text = FStorageLayout::unescapedStoredString(bytes)) {
      if (text->size() > FValidation::kMaxLeafSizeBytes) throw TakeExportFormWay{};
      return FLeafNode::makeString(arena_, *text, std::move(priority));
    }
    std::optional<Value> value = FStorageLayout::deserializePrimitive(bytes);
    if (!value) throw TakeExportFormWay{};
    if (value->isString() && value->asString().size() > FValidation::kMaxLeafSizeBytes)
      throw TakeExportFormWay{};
    return FLeafNode::make(arena_, std::move(*value), std::move(priority));
  }

  // The node of a stored priority: a string or a number.
  FNodePtr priorityFrom(std::string_view bytes) {
    if (bytes == "true" || bytes == "false") throw TakeExportFormWay{};
    return leafFrom(bytes, nullptr);
  }

  // The node of the children gathered from `mark` on (taken off the stack), with `priority`.
  FNodePtr childrenNode(size_t mark, FNodePtr priority) {
    const auto count = static_cast<uint32_t>(children_.size() - mark);
    if (count == 0) return FEmptyNode::emptyNode();
    // Records come in byte order, which is the key order except around integer keys.
    sortKeys_.resize(count);
    order_.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      sortKeys_[i] = FUtilities::sortKey(children_[mark + i].key);
      order_[i] = i;
    }
    auto less = [this](uint32_t a, uint32_t b) {
      return FUtilities::compareSortKeys(sortKeys_[a], sortKeys_[b]) < 0;
    };
    if (!std::is_sorted(order_.begin(), order_.end(), less)) std::sort(order_.begin(), order_.end(), less);
    for (uint32_t i = 1; i < count; ++i) {
      if (!less(order_[i - 1], order_[i])) throw TakeExportFormWay{};
    }
    // Taken out in key order, so a large node is built as the JSON reader builds it: its pages in
    // the arena, the arrays with the block that holds them.
    keys_.clear();
    nodes_.clear();
    keys_.reserve(count);
    nodes_.reserve(count);
    for (uint32_t i : order_) {
      Child& child = children_[mark + i];
      keys_.push_back(std::move(child.key));
      nodes_.push_back(std::move(child.node));
    }
    children_.resize(mark);
    FNodePtr node = FChildrenNode::make(
        arena_, std::move(priority),
        FChildrenNode::Children::fromStrictlyAscendingRange(
            keys_.data(), nodes_.data(), count, FUtilities::keyComparator(), &arena_, arena_.uncounted()));
    keys_.clear();
    nodes_.clear();
    return node;
  }

  APLevelDBIterator& iter_;
  FNodeArena& arena_;
  // Children being gathered, innermost node last.
  std::vector<Child> children_;
  // The sort keys and order of one children node.
  std::vector<FUtilities::SortKey> sortKeys_;
  std::vector<uint32_t> order_;
  // The keys and nodes of one children node in key order, moved into its dictionary.
  std::vector<FChildKey> keys_;
  std::vector<FNodePtr> nodes_;
};

} // namespace

std::optional<FNodePtr> FServerCacheReader::nodeFromRecords(APLevelDBIterator& iter,
                                                            std::string_view prefix) {
  // The tree's nodes share one arena; this hold is given back when the conversion ends, so the
  // arena lives as long as its nodes (and goes with them when the conversion gives up).
  struct Hold {
    FNodeArena* arena;
    ~Hold() { arena->release(); }
  } hold{FNodeArena::make()};
  try {
    std::string key(prefix);
    return RecordConverter(iter, *hold.arena).node(key, 0);
  } catch (const TakeExportFormWay&) {
    return std::nullopt;
  } catch (const Exception&) {
    return std::nullopt;
  }
}

} // namespace vod
