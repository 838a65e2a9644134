/*
 * Keeps the tracked queries in a tree by path, each node holding a map by parameters, and mirrors
 * them in the storage engine. Most changes start from findTrackedQuery, build a new record and
 * pass it to saveTrackedQuery, which writes it, caches it and then checks for repairs. That check,
 * catchUpWithRepairs, compares the engine's repair count with repairsSeen_ and takes completeness
 * back from the records. keysUnknown_ carries its result on to the setters that mark queries
 * complete. Pruning sorts copies of the inactive records and removes the oldest one by one.
 */
#include "database/persistence/FTrackedQueryManager.h"

#include "database/model/FUtilities.h"
#include "platform/text/Error.h"

#include <algorithm>
#include <cmath>

namespace vod {

namespace {

using QueryMap = FTrackedQueryManager::QueryMap;
using QueryMapPtr = std::shared_ptr<QueryMap>;

// The pointer leads into the map itself, so it is good only until that record is erased.
const FTrackedQuery* findIn(const QueryMap* map, const FQueryParamsPtr& params) {
  if (!map) return nullptr;
  auto it = map->find(params);
  return it == map->end() ? nullptr : &it->second;
}

const FTrackedQuery* defaultQueryIn(const QueryMapPtr& map) {
  return findIn(map.get(), FQueryParams::defaultInstance());
}

bool holdsCompleteDefaultQuery(const QueryMapPtr& map) {
  const FTrackedQuery* query = defaultQueryIn(map);
  return query && query->isComplete();
}

bool holdsActiveDefaultQuery(const QueryMapPtr& map) {
  const FTrackedQuery* query = defaultQueryIn(map);
  return query && query->isActive();
}

} // namespace

FTrackedQueryManager::FTrackedQueryManager(std::shared_ptr<FStorageEngine> storageEngine,
                                           std::shared_ptr<const FClock> clock)
    : trackedQueryTree_(QueryTree::empty()), storageEngine_(std::move(storageEngine)),
      clock_(std::move(clock)) {
  const double now = clock_->currentTime();
  for (const FTrackedQuery& stored : storageEngine_->loadTrackedQueries()) {
    // Ids 3 and 7 in the store give 8 as the next id; an empty store leaves it at 0.
    currentQueryId_ = std::max(stored.queryId() + 1, currentQueryId_);
    FTrackedQuery query = stored;
    if (query.isActive()) {
      // Left active by an earlier run that ended without unlistening.
      query = query.setActiveState(false).updateLastUse(now);
      FFLog("I-RDB081001", "Setting active query %lu from previous app start inactive", query.queryId());
      // Writes to the engine directly: saveTrackedQuery would catch up with repairs while the tree
      // is half loaded, and queries loaded later would miss being marked.
      storageEngine_->saveTrackedQuery(query);
    }
    cacheTrackedQuery(query);
  }
  // A repair made at the engine's opening already stored every query not complete; the filtered
  // ones still wait for their keys.
  catchUpWithRepairs();
}

FQuerySpec FTrackedQueryManager::normalizeQuery(const FQuerySpec& query) {
  return query.loadsAllData() ? FQuerySpec::defaultQueryAtPath(query.path()) : query;
}

std::optional<FTrackedQuery> FTrackedQueryManager::findTrackedQuery(const FQuerySpec& query) const {
  FQuerySpec normalized = normalizeQuery(query);
  std::optional<QueryMapPtr> map = trackedQueryTree_->valueAtPath(normalized.path());
  const FTrackedQuery* found = map ? findIn(map->get(), normalized.params()) : nullptr;
  if (!found) return std::nullopt;
  return *found;
}

void FTrackedQueryManager::removeTrackedQuery(const FQuerySpec& query) {
  FQuerySpec normalized = normalizeQuery(query);
  std::optional<QueryMapPtr> map = trackedQueryTree_->valueAtPath(normalized.path());
  const FTrackedQuery* found = map ? findIn(map->get(), normalized.params()) : nullptr;
  if (!found) {
    // Nothing to remove, and no other query's id may be touched in its place.
    FFWarn("I-RDB081003", "Trying to remove a query that is not tracked: %@", normalized.description());
    return;
  }
  // Read before the erase below, which destroys the record that found points to.
  const uint64_t queryId = found->queryId();
  storageEngine_->removeTrackedQuery(queryId);
  keysUnknown_.erase(queryId);
  (*map)->erase(normalized.params());
  // An emptied map leaves the tree, so a path has a value only while a query is tracked there.
  if ((*map)->empty()) trackedQueryTree_ = trackedQueryTree_->removeValueAtPath(normalized.path());
  // Has to follow the erase: catching up saves every complete record still in memory, and would
  // write the removed one back to the engine.
  catchUpWithRepairs();
}

// A tracked query's id and complete flag are carried over; the new record differs in last use and
// active flag.
void FTrackedQueryManager::setQueryActive(bool isActive, const FQuerySpec& query) {
  FQuerySpec normalized = normalizeQuery(query);
  std::optional<FTrackedQuery> tracked = findTrackedQuery(normalized);
  const double now = clock_->currentTime();
  if (tracked) {
    saveTrackedQuery(tracked->updateLastUse(now).setActiveState(isActive));
  } else {
    uint64_t id = currentQueryId_++;
    saveTrackedQuery(FTrackedQuery(id, normalized, now, isActive));
  }
}

void FTrackedQueryManager::setQueryComplete(const FQuerySpec& query) {
  std::optional<FTrackedQuery> tracked = findTrackedQuery(query);
  if (!tracked) {
    FFWarn("I-RDB081002", "Trying to set a query complete that is not tracked!");
    return;
  }
  if (keysUnknown_.count(tracked->queryId())) {
    FFLog("I-RDB081004", "Query %lu stays not complete until its tracked keys are set again after a repair",
          tracked->queryId());
    return;
  }
  if (!tracked->isComplete()) saveTrackedQuery(tracked->setComplete());
}

void FTrackedQueryManager::setQueriesCompleteAtPath(const FPath& path) {
  // Collected first and saved after the walk, since saving writes into the same maps the walk is
  // iterating.
  std::vector<FTrackedQuery> incomplete;
  trackedQueryTree_->subtreeAtPath(path)->forEach([&](const FPath&, const QueryMapPtr& map) {
    for (const auto& [params, query] : *map) {
      if (!query.isComplete() && !keysUnknown_.count(query.queryId())) incomplete.push_back(query);
    }
  });
  for (const FTrackedQuery& query : incomplete) saveTrackedQuery(query.setComplete());
}

bool FTrackedQueryManager::isQueryComplete(const FQuerySpec& query) const {
  if (isIncludedInDefaultCompleteQuery(query)) return true;
  // A query that loads all data is tracked as the default query at its path, which the check above
  // already covered; past this line the query is its own normalized form.
  if (query.loadsAllData()) return false;
  std::optional<QueryMapPtr> map = trackedQueryTree_->valueAtPath(query.path());
  const FTrackedQuery* found = map ? findIn(map->get(), query.params()) : nullptr;
  return found && found->isComplete();
}

bool FTrackedQueryManager::hasActiveDefaultQueryAtPath(const FPath& path) const {
  return trackedQueryTree_->rootMostValueOnPath(path, holdsActiveDefaultQuery).has_value();
}

bool FTrackedQueryManager::isIncludedInDefaultCompleteQuery(const FQuerySpec& query) const {
  return trackedQueryTree_->findRootMostMatchingPath(query.path(), holdsCompleteDefaultQuery).has_value();
}

void FTrackedQueryManager::ensureCompleteTrackedQueryAtPath(const FPath& path) {
  FQuerySpec defaultQuery = FQuerySpec::defaultQueryAtPath(path);
  if (isIncludedInDefaultCompleteQuery(defaultQuery)) return;
  std::optional<FTrackedQuery> tracked = findTrackedQuery(defaultQuery);
  if (!tracked) {
    uint64_t id = currentQueryId_++;
    // Tracked as inactive, so it can be pruned as soon as it is saved.
    saveTrackedQuery(FTrackedQuery(id, defaultQuery, clock_->currentTime(), false, true));
  } else {
    saveTrackedQuery(tracked->setComplete());
  }
}

// The tree is replaced only for a path's first query; later records go into the shared map in
// place, so anyone holding the same tree sees them too.
void FTrackedQueryManager::cacheTrackedQuery(const FTrackedQuery& query) {
  const FPath& path = query.query().path();
  std::optional<QueryMapPtr> map = trackedQueryTree_->valueAtPath(path);
  if (!map) {
    map = std::make_shared<QueryMap>();
    trackedQueryTree_ = trackedQueryTree_->setValue(*map, path);
  }
  (*map)->insert_or_assign(query.query().params(), query);
}

// The engine comes first: if its save throws, memory still holds the old record.
void FTrackedQueryManager::saveTrackedQuery(const FTrackedQuery& query) {
  storageEngine_->saveTrackedQuery(query);
  cacheTrackedQuery(query);
  // A save that met damage ran again on the repaired store; what it saved complete is not.
  catchUpWithRepairs();
}

bool FTrackedQueryManager::catchUpWithRepairs() {
  const uint64_t repairs = storageEngine_->serverCacheRepairCount();
  if (repairs == repairsSeen_) return false;
  // Noted before the saves below, so a repair that happens during them still shows as a new count
  // at the next call.
  repairsSeen_ = repairs;
  // The engine stored them not complete when it repaired; a save made again after the repair (of a
  // query being completed) may have stored one complete since, so each complete one is saved again.
  for (const FTrackedQuery& query : allTrackedQueries()) {
    // Marked even when already not complete, because the stored keys may have lost records either
    // way.
    if (!query.query().loadsAllData()) keysUnknown_.insert(query.queryId());
    if (!query.isComplete()) continue;
    FTrackedQuery incomplete(query.queryId(), query.query(), query.lastUse(), query.isActive(), false);
    // Goes around saveTrackedQuery, which would call back into this method.
    storageEngine_->saveTrackedQuery(incomplete);
    cacheTrackedQuery(incomplete);
  }
  return true;
}

// The larger of two needs wins. With 10 prunable queries and a share of 0.25, the share asks for
// ceil(2.5) = 3; a maximum of 4 asks for 6, so 6 go, while a maximum of 100 asks for 0, so 3 go.
uint64_t FTrackedQueryManager::numberOfQueriesToPrune(const FCachePolicy& policy, uint64_t prunableCount) {
  const uint64_t keep = policy.maxNumberOfQueriesToKeep();
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer queries than
  // the maximum.
  const uint64_t overMaximum = prunableCount > keep ? prunableCount - keep : 0;
  const float share = static_cast<float>(prunableCount) * policy.percentOfQueriesToPruneAtOnce();
  const auto byShare = static_cast<uint64_t>(std::ceil(share));
  return std::max(overMaximum, byShare);
}

std::vector<FTrackedQuery> FTrackedQueryManager::allTrackedQueries() const {
  std::vector<FTrackedQuery> all;
  trackedQueryTree_->forEach([&](const FPath&, const QueryMapPtr& map) {
    for (const auto& [params, query] : *map) all.push_back(query);
  });
  return all;
}

// Works on copies of the records, so removing queries from the tree doesn't disturb the loops.
FPruneForest::Ptr FTrackedQueryManager::pruneOldQueries(const FCachePolicy& policy) {
  std::vector<FTrackedQuery> prunable;
  std::vector<FTrackedQuery> unprunable;
  for (FTrackedQuery& query : allTrackedQueries()) {
    (query.isActive() ? unprunable : prunable).push_back(std::move(query));
  }
  // Least recently used first; equal times in id order, so a run is repeatable.
  std::sort(prunable.begin(), prunable.end(), [](const FTrackedQuery& a, const FTrackedQuery& b) {
    if (a.lastUse() != b.lastUse()) return a.lastUse() < b.lastUse();
    return a.queryId() < b.queryId();
  });
  const uint64_t toPrune =
      std::min<uint64_t>(numberOfQueriesToPrune(policy, prunable.size()), prunable.size());

  FPruneForest::Ptr forest = FPruneForest::empty();
  for (uint64_t i = 0; i < toPrune; ++i) {
    forest = forest->prunePath(prunable[i].query().path());
    removeTrackedQuery(prunable[i].query());
  }
  // Keeps are added after all prunes, so a path with both a dropped and a kept query gets its keep
  // last.
  for (uint64_t i = toPrune; i < prunable.size(); ++i) forest = forest->keepPath(prunable[i].query().path());
  for (const FTrackedQuery& query : unprunable) forest = forest->keepPath(query.query().path());
  return forest;
}

uint64_t FTrackedQueryManager::numberOfPrunableQueries() const {
  uint64_t count = 0;
  trackedQueryTree_->forEach([&](const FPath&, const QueryMapPtr& map) {
    for (const auto& [params, query] : *map) {
      if (!query.isActive()) ++count;
    }
  });
  return count;
}

std::set<uint64_t> FTrackedQueryManager::filteredQueryIdsAtPath(const FPath& path) const {
  std::set<uint64_t> ids;
  std::optional<QueryMapPtr> map = trackedQueryTree_->valueAtPath(path);
  if (!map) return ids;
  for (const auto& [params, query] : **map) {
    if (!query.query().loadsAllData()) ids.insert(query.queryId());
  }
  return ids;
}

std::set<std::string> FTrackedQueryManager::knownCompleteChildrenAtPath(const FPath& path) const {
  std::set<std::string> keys;
  for (uint64_t id : filteredQueryIdsAtPath(path)) {
    std::set<std::string> tracked = storageEngine_->trackedQueryKeysForQuery(id);
    keys.insert(tracked.begin(), tracked.end());
  }
  trackedQueryTree_->subtreeAtPath(path)->children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const QueryTree::Ptr& child, bool*) {
        // A child may be in the tree only because queries lie deeper; it then has no value of its
        // own.
        if (child->value() && holdsCompleteDefaultQuery(*child->value())) keys.insert(key);
      });
  return keys;
}

void FTrackedQueryManager::verifyCache() const {
  auto byId = [](const FTrackedQuery& a, const FTrackedQuery& b) { return a.queryId() < b.queryId(); };
  std::vector<FTrackedQuery> stored = storageEngine_->loadTrackedQueries();
  std::vector<FTrackedQuery> inMemory = allTrackedQueries();
  // The maps have no fixed order, so both lists are put in id order before comparing; every field
  // must match, the last use exactly.
  std::stable_sort(stored.begin(), stored.end(), byId);
  std::stable_sort(inMemory.begin(), inMemory.end(), byId);
  if (stored != inMemory) {
    throw Exception(kInternalInconsistencyException,
                    "Tracked queries and queries stored on disk don't match");
  }
}

} // namespace vod
