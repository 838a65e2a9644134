// FQueryParams: the parameters of one query: the index its children are ordered by, optional start
// and end bounds on the index value (each with an optional child key that breaks ties), and an
// optional limit with the side it counts from. Its wire form, the query wire dictionary, travels in
// listen requests and is stored with every tracked query of the offline cache.
//
// Parameters are immutable values owned through FQueryParamsPtr; every builder answers a new object
// and leaves the receiver as it was. The default parameters are one shared object. Equality and
// hash are by value, so parameters (and the FQuerySpec holding them) serve as map keys.
//
// Thread safety: immutable; may be read from any thread.
#pragma once

#include "database/model/FIndex.h"
#include "database/model/FNode.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class FQueryParams;
using FQueryParamsPtr = std::shared_ptr<const FQueryParams>;

class FQueryParams {
  struct PrivateTag {};

 public:
  explicit FQueryParams(PrivateTag);

  // The shared default parameters: no bounds, no limit, the priority index. Made once.
  static const FQueryParamsPtr& defaultInstance();

  // ---- builders: each answers a new object ----
  // A limit of `limit` children, not anchored / from the left ("l") / from the right ("r").
  FQueryParamsPtr limitTo(int64_t limit) const;
  FQueryParamsPtr limitToFirst(int64_t limit) const;
  FQueryParamsPtr limitToLast(int64_t limit) const;
  // A start bound (inclusive) on the index value, the key breaking ties when given.
  FQueryParamsPtr startAt(FNodePtr indexValue, std::optional<std::string> childKey = std::nullopt) const;
  // An end bound (inclusive).
  FQueryParamsPtr endAt(FNodePtr indexValue, std::optional<std::string> childKey = std::nullopt) const;
  // Children ordered by `index`.
  FQueryParamsPtr orderBy(FIndexPtr index) const;

  // ---- fields ----
  bool limitSet() const { return limitSet_; }
  int64_t limit() const { return limit_; }
  // "l", "r", or nullopt (not anchored).
  const std::optional<std::string>& viewFrom() const { return viewFrom_; }
  // The bound values; nullptr without that bound.
  const FNodePtr& indexStartValue() const { return indexStartValue_; }
  const FNodePtr& indexEndValue() const { return indexEndValue_; }
  // The tie-breaking keys as used by the filters: the stored key, or the minimum name "[MIN_NAME]"
  // (start) / the maximum name "[MAX_NAME]" (end) when none is stored.
  const std::string& indexStartKey() const;
  const std::string& indexEndKey() const;
  // The keys as stored (what the wire form, equality and hash read).
  const std::optional<std::string>& storedIndexStartKey() const { return indexStartKey_; }
  const std::optional<std::string>& storedIndexEndKey() const { return indexEndKey_; }
  const FIndexPtr& index() const { return index_; }

  // ---- derived ----
  bool hasStart() const { return indexStartValue_ != nullptr; }
  bool hasEnd() const { return indexEndValue_ != nullptr; }
  bool hasAnchoredLimit() const { return limitSet_ && viewFrom_.has_value(); }
  // Without an anchor: hasStart(); otherwise whether the anchor is "l".
  bool isViewFromLeft() const;
  // No start, no end and no limit.
  bool loadsAllData() const { return !hasStart() && !hasEnd() && !limitSet_; }
  // loadsAllData() on the priority index.
  bool isDefault() const;
  // False only for a start, an end and a limit without an anchor together.
  bool isValid() const;

  // The query wire dictionary, keys in this order and only when set: "sp" and "sn" (start value in
  // export form with priorities, stored start key), "ep" and "en" (the same for the end), "l" and
  // "vf" (limit; the stored anchor, else "l" with a start bound and "r" without), "i" (the index's
  // query definition, unless it is the priority index). Empty for the default parameters.
  Dictionary wireProtocolParams() const;
  // The parameters of a query wire dictionary: the shared default object for an empty one.
  // Throws Exception NSInvalidArgumentException "Unknown view from paramter: %@" for a "vf" other
  // than "l" or "r"; NSInvalidArgumentException "Invalid query parameter %@: %@" for a member of the
  // wrong type ("l" not a whole number, "sn", "en" or "i" not a string); and as
  // FSnapshotUtilities::nodeFrom and FIndex::indexFromQueryDefinition do for bad values.
  static FQueryParamsPtr fromQueryObject(const Dictionary& dictionary);

  // Equal limits, indexes, stored keys, bound values and isViewFromLeft().
  bool isEqual(const FQueryParams& other) const;
  bool operator==(const FQueryParams& other) const { return isEqual(other); }
  uint64_t hash() const;
  // The description of the wire dictionary.
  std::string description() const;

 private:
  std::shared_ptr<FQueryParams> mutableCopy() const;

  bool limitSet_ = false;
  int64_t limit_ = 0;
  std::optional<std::string> viewFrom_;
  FNodePtr indexStartValue_;
  std::optional<std::string> indexStartKey_;
  FNodePtr indexEndValue_;
  std::optional<std::string> indexEndKey_;
  FIndexPtr index_;
};

// Hash and equality of parameter pointers by value, for unordered containers.
struct FQueryParamsPtrHash {
  size_t operator()(const FQueryParamsPtr& params) const {
    return params ? static_cast<size_t>(params->hash()) : 0;
  }
};
struct FQueryParamsPtrEqual {
  bool operator()(const FQueryParamsPtr& a, const FQueryParamsPtr& b) const {
    return a == b || (a && b && a->isEqual(*b));
  }
};

} // namespace vod
