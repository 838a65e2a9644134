#include "database/sync/FChildChangeAccumulator.h"

#include "platform/text/Error.h"
#include "platform/text/Format.h"

namespace vod {

void FChildChangeAccumulator::trackChildChange(const FChange& change) {
  const std::string& key = change.childKey().value();
  auto found = changeMap_.find(key);
  if (found == changeMap_.end()) {
    changeMap_.emplace(key, change);
    return;
  }
  const FChange& kept = found->second;
  const int newType = change.type();
  const int oldType = kept.type();
  if (newType == FChange::ChildAdded && oldType == FChange::ChildRemoved) {
    if (change.indexedNode()->node()->isEqual(*kept.indexedNode()->node())) {
      // Removed and put back with the same data (a limited window giving a child up and taking it
      // back within one operation): nothing changed for the observers.
      changeMap_.erase(found);
      return;
    }
    found->second = FChange(FChange::ChildChanged, change.indexedNode(), key, kept.indexedNode());
  } else if (newType == FChange::ChildRemoved && oldType == FChange::ChildAdded) {
    changeMap_.erase(found);
  } else if (newType == FChange::ChildRemoved && oldType == FChange::ChildChanged) {
    found->second = FChange(FChange::ChildRemoved, kept.oldIndexedNode(), key);
  } else if (newType == FChange::ChildChanged && oldType == FChange::ChildAdded) {
    found->second = FChange(FChange::ChildAdded, change.indexedNode(), key);
  } else if (newType == FChange::ChildChanged && oldType == FChange::ChildChanged) {
    if (change.indexedNode()->node()->isEqual(*kept.oldIndexedNode()->node())) {
      changeMap_.erase(found); // changed back to the data it had: nothing to report
      return;
    }
    found->second = FChange(FChange::ChildChanged, change.indexedNode(), key, kept.oldIndexedNode());
  } else {
    throw Exception("RivudizaDatabaseInternalError",
                    format("Illegal combination of changes: %@ occurred after %@", change, kept));
  }
}

std::vector<FChange> FChildChangeAccumulator::changes() const {
  std::vector<FChange> result;
  result.reserve(changeMap_.size());
  for (const auto& [key, change] : changeMap_) result.push_back(change);
  return result;
}

} // namespace vod
