/*
 * Builds, copies, compares and prints the record kept for a tracked query. Each modifier passes
 * the full set of fields through the constructor and changes one of them, so a caller must store
 * the returned record for a change to take effect.
 */
#include "database/persistence/FTrackedQuery.h"

#include "platform/text/Format.h"

#include <cmath>

namespace vod {

// The parameters take the active flag before the complete one, the reverse of the member order;
// two swapped bools would still compile.
FTrackedQuery::FTrackedQuery(uint64_t queryId, FQuerySpec query, double lastUse, bool isActive,
                             bool isComplete)
    : queryId_(queryId), query_(std::move(query)), lastUse_(lastUse), isComplete_(isComplete),
      isActive_(isActive) {}

FTrackedQuery FTrackedQuery::updateLastUse(double lastUse) const {
  return FTrackedQuery(queryId_, query_, lastUse, isActive_, isComplete_);
}

FTrackedQuery FTrackedQuery::setComplete() const {
  return FTrackedQuery(queryId_, query_, lastUse_, isActive_, true);
}

FTrackedQuery FTrackedQuery::setActiveState(bool isActive) const {
  return FTrackedQuery(queryId_, query_, lastUse_, isActive, isComplete_);
}

bool FTrackedQuery::isEqual(const FTrackedQuery& other) const {
  if (this == &other) return true;
  return queryId_ == other.queryId_ && query_ == other.query_ && lastUse_ == other.lastUse_ &&
         isComplete_ == other.isComplete_ && isActive_ == other.isActive_;
}

// The last use loses its fraction here: 12.2 and 12.9 both count as 12, so records that isEqual
// tells apart may share a hash.
uint64_t FTrackedQuery::hash() const {
  // The last use as an unsigned whole number; times before 1970 or not finite count as 0.
  uint64_t lastUse = std::isfinite(lastUse_) && lastUse_ > 0 && lastUse_ < 18446744073709551615.0
                         ? static_cast<uint64_t>(lastUse_)
                         : 0;
  uint64_t h = queryId_;
  h = h * 31 + query_.hash();
  h = h * 31 + (isActive_ ? 1 : 0);
  h = h * 31 + lastUse;
  h = h * 31 + (isComplete_ ? 1 : 0);
  h = h * 31 + (isActive_ ? 1 : 0);
  return h;
}

std::string FTrackedQuery::description() const {
  return format("FTrackedQuery { id = %lu, query = %@, lastUse = %f, isActive = %d, isComplete = %d }",
                static_cast<unsigned long>(queryId_), query_.description(), lastUse_, isActive_ ? 1 : 0,
                isComplete_ ? 1 : 0);
}

} // namespace vod
