/*
 * Turns the wire parameters of a listen into a checked query and cuts that query's window from a
 * node. Parsing fills the index, bounds, limit and anchor while building a parallel dictionary,
 * whose JSON text becomes the identity by which queries are compared. The window is then computed
 * from those parsed fields alone, so a rule for reading a parameter, such as the default anchor,
 * must agree between the two halves.
 */
#include "backend/database/DatabaseQuery.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "platform/text/Json.h"

namespace vod::backend {
namespace {

constexpr int64_t kMaxLimit = int64_t{1} << 31;

} // namespace

DatabaseQuery::DatabaseQuery() : index_(FPriorityIndex::priorityIndex()), identity_("{}") {}

std::variant<DatabaseQuery, std::string> DatabaseQuery::fromWire(const Value& params) {
  DatabaseQuery query;
  if (params.isNull()) return query;
  if (!params.isDictionary()) return std::string("Query parameters must be an object.");
  const Dictionary& wire = params.asDictionary();
  Dictionary identity;
  // Unknown keys are refused first, so a parameter this code does not implement yields an error
  // instead of a window that silently ignores it.
  for (const auto& [key, value] : wire) {
    if (key != "sp" && key != "sn" && key != "ep" && key != "en" && key != "l" && key != "vf" && key != "i") {
      return "Unknown query parameter \"" + key + "\".";
    }
  }
  try {
    if (const Value* index = wire.find("i")) {
      if (!index->isString() || index->asString().empty())
        return std::string("Query index must be a string.");
      query.index_ = FIndex::indexFromQueryDefinition(index->asString());
      identity.set("i", query.index_->queryDefinition());
    }
    for (auto [valueKey, nameKey, bound] :
         {std::tuple{"sp", "sn", &query.start_}, std::tuple{"ep", "en", &query.end_}}) {
      const Value* value = wire.find(valueKey);
      const Value* name = wire.find(nameKey);
      // A key only breaks ties among children at the bound's value, so "sn" without "sp", or "en"
      // without "ep", is an error.
      if (!value) {
        if (name) return std::string("Query key bound without a value bound.");
        continue;
      }
      Bound made;
      made.value = FSnapshotUtilities::nodeFromWithValidationFrom(*value, "query");
      if (!made.value->isLeafNode() && !made.value->isEmpty())
        return std::string("Query bounds must be leaf values.");
      // The identity takes the value from the parsed node, not from the raw wire value.
      identity.set(valueKey, made.value->valForExport(true));
      if (name) {
        if (!name->isString()) return std::string("Query key bounds must be strings.");
        made.key = name->asString();
        identity.set(nameKey, *made.key);
      }
      *bound = std::move(made);
    }
    if (const Value* limit = wire.find("l")) {
      if (!limit->isInteger() || limit->asInt64() < 0 || limit->asInt64() > kMaxLimit) {
        return std::string("Query limit must be a non-negative integer.");
      }
      query.limit_ = limit->asInt64();
      identity.set("l", *query.limit_);
    }
    if (const Value* viewFrom = wire.find("vf")) {
      if (!viewFrom->isString() || (viewFrom->asString() != "l" && viewFrom->asString() != "r")) {
        return std::string("Query anchor must be \"l\" or \"r\".");
      }
      query.viewFrom_ = viewFrom->asString();
    }
  } catch (const Exception& e) {
    return "Invalid query parameters: " + e.reason();
  }
  // Without a limit the anchor has no effect on the window, so "vf" stays out of the identity.
  // With one, the effective side is written even when it was not sent: {"sp":5,"l":2} gets "l",
  // {"ep":5,"l":2} gets "r". window() repeats this choice.
  if (query.limit_) {
    // Anchored as the client reads it: an unanchored limit counts from the start when there is one.
    bool fromLeft = query.viewFrom_ ? *query.viewFrom_ == "l" : query.start_.has_value();
    identity.set("vf", fromLeft ? "l" : "r");
  }
  // Sorted keys make the text independent of the order in which parameters were added.
  JsonWriteOptions sorted;
  sorted.sortedKeys = true;
  Result<std::string> text = writeJson(Value(std::move(identity)), sorted);
  if (!text.ok()) return std::string("Query parameters cannot be written.");
  query.identity_ = text.value();
  return query;
}

FNodePtr DatabaseQuery::window(const FNodePtr& node) const {
  if (loadsAllData()) return node;
  const FNodePtr& empty = FEmptyNode::emptyNode();
  if (node->isLeafNode() || node->isEmpty()) return empty;
  // A bound without a key takes the lowest name at the start and the highest at the end, so
  // children whose value equals the bound are included whatever their key.
  FNamedNode startPost = start_ ? index_->makePost(start_->value, start_->key.value_or(FUtilities::minName()))
                                : index_->minPost();
  FNamedNode endPost =
      end_ ? index_->makePost(end_->value, end_->key.value_or(FUtilities::maxName())) : index_->maxPost();
  auto indexed = FIndexedNode::indexedNodeWithNode(node, index_);
  FNodePtr result = empty;
  if (!limit_) {
    indexed->enumerateChildrenReverse(false, [&](const std::string& key, const FNodePtr& child, bool*) {
      if (index_->compareKey(startPost.name, *startPost.node, key, *child) <= 0 &&
          index_->compareKey(key, *child, endPost.name, *endPost.node) <= 0) {
        result = result->updateImmediateChild(key, child);
      }
    });
    return result;
  }
  bool fromLeft = viewFrom_ ? *viewFrom_ == "l" : start_.has_value();
  bool reverse = !fromLeft;
  // Walking in reverse swaps the roles of the bounds. For values 1 to 5 ordered by value, with end
  // 4, limit 2 and no start, the walk skips 5, takes 4 and 3, and stops at 2.
  const FNamedNode& first = reverse ? endPost : startPost;
  const FNamedNode& last = reverse ? startPost : endPost;
  bool foundStart = false;
  int64_t count = 0;
  indexed->enumerateChildrenReverse(reverse, [&](const std::string& key, const FNodePtr& child, bool* stop) {
    // Checked before taking a child, so a limit of 0 gives an empty window.
    if (count >= *limit_) {
      *stop = true;
      return;
    }
    // Children arrive in index order, so once one has reached the near bound the later ones have
    // too, and the comparison is not repeated.
    if (!foundStart && index_->compareKey(first.name, *first.node, key, *child, reverse) <= 0)
      foundStart = true;
    if (foundStart && index_->compareKey(key, *child, last.name, *last.node, reverse) <= 0) {
      result = result->updateImmediateChild(key, child);
      ++count;
    }
  });
  return result;
}

} // namespace vod::backend
