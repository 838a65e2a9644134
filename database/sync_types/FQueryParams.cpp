/*
 * Builds, compares and serializes the parameters of a query. Each builder takes a private
 * mutableCopy(), changes it and hands it out as a pointer to const, so an object already shared
 * does not change. wireProtocolParams() and fromQueryObject() are the two directions of the wire
 * form, which leaves out defaults and spells out the side a limit counts from. isEqual() and
 * hash() read that effective side through isViewFromLeft(), so a round trip that turns an implied
 * side into a stored one does not break equality.
 */
#include "database/sync_types/FQueryParams.h"

#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"

#include <cmath>
#include <functional>

namespace vod {

namespace {

constexpr const char* kWireStartValue = "sp";
constexpr const char* kWireStartName = "sn";
constexpr const char* kWireEndValue = "ep";
constexpr const char* kWireEndName = "en";
constexpr const char* kWireLimit = "l";
constexpr const char* kWireViewFrom = "vf";
constexpr const char* kWireIndex = "i";
constexpr const char* kViewFromLeft = "l";
constexpr const char* kViewFromRight = "r";

[[noreturn]] void throwInvalidMember(const char* member, const Value& value) {
  throw Exception(kInvalidArgumentException, format("Invalid query parameter %@: %@", member, value));
}

// The reference points into `value`, so callers copy the string while the dictionary is alive.
const std::string& stringMember(const char* member, const Value& value) {
  if (!value.isString()) throwInvalidMember(member, value);
  return value.asString();
}

int64_t limitMember(const Value& value) {
  if (value.type() == Value::Type::Int) return value.asInt64();
  if (value.type() == Value::Type::UInt && value.asUInt64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(value.asUInt64());
  }
  if (value.isDouble()) {
    double d = value.asDouble();
    // The upper bound is strict because 2^63 is a double but does not fit int64_t, and the checks
    // come first because casting an out-of-range double is undefined behaviour.
    if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  throwInvalidMember(kWireLimit, value);
}

// Two absent bounds match; an absent and a present one do not.
bool sameOrEqualNodes(const FNodePtr& a, const FNodePtr& b) {
  return a == b || (a && b && a->isEqual(*b));
}

uint64_t hashOfKey(const std::optional<std::string>& key) {
  return key ? static_cast<uint64_t>(std::hash<std::string>{}(*key)) : 0;
}

} // namespace

// The constructor has to be public for make_shared; the private tag type keeps outside code from
// naming it.
FQueryParams::FQueryParams(PrivateTag) : index_(FPriorityIndex::priorityIndex()) {}

const FQueryParamsPtr& FQueryParams::defaultInstance() {
  static const FQueryParamsPtr instance = std::make_shared<const FQueryParams>(PrivateTag{});
  return instance;
}

// Every field must be copied here, since one left out would fall back to its default in the result
// of each builder.
std::shared_ptr<FQueryParams> FQueryParams::mutableCopy() const {
  auto copy = std::make_shared<FQueryParams>(PrivateTag{});
  copy->limitSet_ = limitSet_;
  copy->limit_ = limit_;
  copy->viewFrom_ = viewFrom_;
  copy->indexStartValue_ = indexStartValue_;
  copy->indexStartKey_ = indexStartKey_;
  copy->indexEndValue_ = indexEndValue_;
  copy->indexEndKey_ = indexEndKey_;
  copy->index_ = index_;
  return copy;
}

FQueryParamsPtr FQueryParams::limitTo(int64_t limit) const {
  auto copy = mutableCopy();
  copy->limitSet_ = true;
  copy->limit_ = limit;
  // Drops an anchor left by an earlier limitToFirst() or limitToLast().
  copy->viewFrom_.reset();
  return copy;
}

FQueryParamsPtr FQueryParams::limitToFirst(int64_t limit) const {
  auto copy = mutableCopy();
  copy->limitSet_ = true;
  copy->limit_ = limit;
  copy->viewFrom_ = kViewFromLeft;
  return copy;
}

FQueryParamsPtr FQueryParams::limitToLast(int64_t limit) const {
  auto copy = mutableCopy();
  copy->limitSet_ = true;
  copy->limit_ = limit;
  copy->viewFrom_ = kViewFromRight;
  return copy;
}

// Value and key are replaced together: a call without a key clears the key of an earlier start
// bound.
FQueryParamsPtr FQueryParams::startAt(FNodePtr indexValue, std::optional<std::string> childKey) const {
  auto copy = mutableCopy();
  copy->indexStartValue_ = std::move(indexValue);
  copy->indexStartKey_ = std::move(childKey);
  return copy;
}

FQueryParamsPtr FQueryParams::endAt(FNodePtr indexValue, std::optional<std::string> childKey) const {
  auto copy = mutableCopy();
  copy->indexEndValue_ = std::move(indexValue);
  copy->indexEndKey_ = std::move(childKey);
  return copy;
}

FQueryParamsPtr FQueryParams::orderBy(FIndexPtr index) const {
  auto copy = mutableCopy();
  copy->index_ = std::move(index);
  return copy;
}

const std::string& FQueryParams::indexStartKey() const {
  return indexStartKey_ ? *indexStartKey_ : FUtilities::minName();
}

const std::string& FQueryParams::indexEndKey() const {
  return indexEndKey_ ? *indexEndKey_ : FUtilities::maxName();
}

// wireProtocolParams() repeats this rule for an unanchored limit, so the two must change together.
bool FQueryParams::isViewFromLeft() const {
  if (!viewFrom_) return hasStart();
  return *viewFrom_ == kViewFromLeft;
}

bool FQueryParams::isDefault() const {
  return loadsAllData() && index_->isEqual(*FPriorityIndex::priorityIndex());
}

// With both bounds and a bare limitTo(5), no stored anchor says which end to count from;
// limitToFirst(5) or limitToLast(5) settles it.
bool FQueryParams::isValid() const {
  return !(hasStart() && hasEnd() && limitSet_ && !hasAnchoredLimit());
}

Dictionary FQueryParams::wireProtocolParams() const {
  Dictionary dict;
  if (hasStart()) {
    dict.set(kWireStartValue, indexStartValue_->valForExport(true));
    // The stored key is written, not the accessor's minimum name, so an absent key stays absent
    // after parsing.
    if (indexStartKey_) dict.set(kWireStartName, *indexStartKey_);
  }
  if (hasEnd()) {
    dict.set(kWireEndValue, indexEndValue_->valForExport(true));
    if (indexEndKey_) dict.set(kWireEndName, *indexEndKey_);
  }
  if (limitSet_) {
    dict.set(kWireLimit, Value(limit_));
    // With no start bound, limitTo(5) is sent as l=5, vf=r; parsed back it is anchored, yet its
    // side still compares equal to the original's.
    std::string viewFrom = viewFrom_ ? *viewFrom_ : (hasStart() ? kViewFromLeft : kViewFromRight);
    dict.set(kWireViewFrom, std::move(viewFrom));
  }
  // fromQueryObject() keeps the constructor's priority index when this member is absent.
  if (!index_->isEqual(*FPriorityIndex::priorityIndex())) dict.set(kWireIndex, index_->queryDefinition());
  return dict;
}

FQueryParamsPtr FQueryParams::fromQueryObject(const Dictionary& dictionary) {
  if (dictionary.empty()) return defaultInstance();
  auto params = std::make_shared<FQueryParams>(PrivateTag{});
  if (const Value* limit = dictionary.find(kWireLimit)) {
    params->limitSet_ = true;
    params->limit_ = limitMember(*limit);
  }
  if (const Value* start = dictionary.find(kWireStartValue)) {
    params->indexStartValue_ = FSnapshotUtilities::nodeFrom(*start);
    // A name counts only alongside its value: sn without sp is ignored.
    if (const Value* name = dictionary.find(kWireStartName)) {
      params->indexStartKey_ = stringMember(kWireStartName, *name);
    }
  }
  if (const Value* end = dictionary.find(kWireEndValue)) {
    params->indexEndValue_ = FSnapshotUtilities::nodeFrom(*end);
    if (const Value* name = dictionary.find(kWireEndName)) {
      params->indexEndKey_ = stringMember(kWireEndName, *name);
    }
  }
  if (const Value* viewFrom = dictionary.find(kWireViewFrom)) {
    if (!viewFrom->isString() ||
        (viewFrom->asString() != kViewFromLeft && viewFrom->asString() != kViewFromRight)) {
      throw Exception(kInvalidArgumentException, format("Unknown view from paramter: %@", *viewFrom));
    }
    params->viewFrom_ = viewFrom->asString();
  }
  if (const Value* index = dictionary.find(kWireIndex)) {
    params->index_ = FIndex::indexFromQueryDefinition(stringMember(kWireIndex, *index));
  }
  return params;
}

bool FQueryParams::isEqual(const FQueryParams& other) const {
  if (this == &other) return true;
  // limit_ can be compared without regard to limitSet_ because it stays 0 until a limit is set.
  return limitSet_ == other.limitSet_ && limit_ == other.limit_ &&
         (index_ == other.index_ || index_->isEqual(*other.index_)) &&
         indexStartKey_ == other.indexStartKey_ &&
         sameOrEqualNodes(indexStartValue_, other.indexStartValue_) && indexEndKey_ == other.indexEndKey_ &&
         sameOrEqualNodes(indexEndValue_, other.indexEndValue_) && isViewFromLeft() == other.isViewFromLeft();
}

uint64_t FQueryParams::hash() const {
  uint64_t h = limitSet_ ? static_cast<uint64_t>(limit_) * 31 : 0;
  // Uses the effective side, as isEqual() does; hashing viewFrom_ itself could give equal
  // parameters different hashes.
  h += isViewFromLeft() ? 1231 : 1237;
  h = h * 31 + hashOfKey(indexStartKey_);
  h = h * 31 + (indexStartValue_ ? indexStartValue_->hash() : 0);
  h = h * 31 + hashOfKey(indexEndKey_);
  h = h * 31 + (indexEndValue_ ? indexEndValue_->hash() : 0);
  h = h * 31 + index_->hash();
  return h;
}

std::string FQueryParams::description() const {
  return Value(wireProtocolParams()).description();
}

} // namespace vod
