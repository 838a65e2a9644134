/*
 * Keeps the process's repos in a two-level table, session identifier first and then an endpoint
 * key built from host and namespace. Lookups that miss call a registered maker, which is expected
 * to come back into createRepo on the same thread and fill the slot. The table has one lock and
 * the maker another, so the maker can be copied out and run without its own lock held. Calls that
 * act on repos copy the shared pointers under the table lock, release it, and only then call the
 * repos on the database worker queue.
 */
#include "database/sync/FRepoManager.h"

#include "database/model/FRepoInfo.h"
#include "database/model/FUtilities.h"
#include "database/sync/FRepo.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"

#include <map>
#include <mutex>

namespace vod {
namespace {

using HostTable = std::map<std::string, std::shared_ptr<FRepo>>;

// Recursive because getRepo holds it while the maker runs, and the maker reaches createRepo, which
// locks it again on the same thread. A plain mutex would deadlock there.
std::recursive_mutex& tableLock() {
  static std::recursive_mutex lock;
  return lock;
}

// Session identifier → host key → repo. REQUIRES: tableLock() held.
std::map<std::string, HostTable>& configs() {
  static std::map<std::string, HostTable> table;
  return table;
}

// The key of the inner table: host "h1" with namespace "ns" gives "h1_ns".
std::string hostKey(const FRepoInfo& repoInfo) {
  return format("%@_%@", repoInfo.host(), repoInfo.namespace_());
}

// A null `sessionIdentifier` selects every session. The result is a snapshot that shares
// ownership, so callers can use the repos after the lock is released, even if the table changes
// meanwhile.
std::vector<std::shared_ptr<FRepo>> repos(const std::string* sessionIdentifier) {
  std::lock_guard<std::recursive_mutex> guard(tableLock());
  std::vector<std::shared_ptr<FRepo>> result;
  for (const auto& [session, hosts] : configs()) {
    if (sessionIdentifier && session != *sessionIdentifier) continue;
    for (const auto& [key, repo] : hosts) result.push_back(repo);
  }
  return result;
}

std::mutex& makerLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by makerLock(). As a function-local static it is constructed on first use, so
// registering from another file's static initializer works whatever the initialization order.
FRepoManager::DatabaseMaker& databaseMaker() {
  static FRepoManager::DatabaseMaker maker;
  return maker;
}

} // namespace

// The constant result lets a static variable's initializer make this call.
bool FRepoManager::setDatabaseMaker(DatabaseMaker maker) {
  std::lock_guard<std::mutex> guard(makerLock());
  databaseMaker() = std::move(maker);
  return true;
}

std::shared_ptr<FRepo> FRepoManager::createRepo(const std::shared_ptr<FRepoInfo>& repoInfo,
                                                const std::shared_ptr<VODDatabaseConfig>& config,
                                                const std::shared_ptr<VODDatabase>& database) {
  config->freeze();
  const std::string key = hostKey(*repoInfo);
  std::lock_guard<std::recursive_mutex> guard(tableLock());
  // Creates the session's inner table when this is its first repo. The reference stays valid if
  // other sessions are added, since std::map does not move its elements.
  HostTable& hosts = configs()[config->sessionIdentifier()];
  if (hosts.count(key)) throw Exception("RepoExists", "createRepo called for Repo that already exists.");
  std::shared_ptr<FRepo> repo = FRepo::make(repoInfo, config, database);
  hosts[key] = repo;
  return repo;
}

std::shared_ptr<FRepo> FRepoManager::getRepo(const std::shared_ptr<FRepoInfo>& repoInfo,
                                             const std::shared_ptr<VODDatabaseConfig>& config) {
  config->freeze();
  const std::string key = hostKey(*repoInfo);
  // Held from the lookup to the return, so two threads missing the same endpoint cannot both run
  // the maker; the second finds the first one's repo.
  std::lock_guard<std::recursive_mutex> guard(tableLock());
  auto hosts = configs().find(config->sessionIdentifier());
  if (hosts == configs().end() || !hosts->second.count(key)) {
    FRepoManager::DatabaseMaker maker;
    {
      // Copies the maker under its lock and calls it after the lock is released, so a maker may
      // itself call setDatabaseMaker without deadlocking on this non-recursive mutex.
      std::lock_guard<std::mutex> makerGuard(makerLock());
      maker = databaseMaker();
    }
    if (!maker) throw Exception("RepoMissing", "getRepo called without a database maker registered.");
    maker(repoInfo, config);
  }
  // Looks the repo up afresh, because `hosts` was found before the maker ran and may still be the
  // end iterator.
  return configs()[config->sessionIdentifier()][key];
}

void FRepoManager::interrupt(const std::shared_ptr<VODDatabaseConfig>& config) {
  std::string session = config->sessionIdentifier();
  // The session is captured by value because the task outlives this call. Repos are looked up when
  // the task runs, so one added while it was queued is included and one disposed of by then is
  // not.
  databaseWorkerQueue()->async([session] {
    for (const auto& repo : repos(&session)) repo->interrupt();
  });
}

void FRepoManager::resume(const std::shared_ptr<VODDatabaseConfig>& config) {
  std::string session = config->sessionIdentifier();
  databaseWorkerQueue()->async([session] {
    for (const auto& repo : repos(&session)) repo->resume();
  });
}

void FRepoManager::interruptAll() {
  databaseWorkerQueue()->async([] {
    for (const auto& repo : repos(nullptr)) repo->interrupt();
  });
}

void FRepoManager::resumeAll() {
  databaseWorkerQueue()->async([] {
    for (const auto& repo : repos(nullptr)) repo->resume();
  });
}

void FRepoManager::disposeRepos(const std::shared_ptr<VODDatabaseConfig>& config) {
  const std::string session = config->sessionIdentifier();
  auto dispose = [session] {
    FFLog("I-RDB040001", "Disposing all repos for Config with name %@", session);
    std::vector<std::shared_ptr<FRepo>> disposed;
    {
      std::lock_guard<std::recursive_mutex> guard(tableLock());
      auto found = configs().find(session);
      if (found == configs().end()) return;
      for (const auto& [key, repo] : found->second) disposed.push_back(repo);
      // The entries go before any repo is disposed of, so a getRepo from here on makes a new repo
      // instead of returning one being shut down. `disposed` keeps the old ones alive until the
      // loop below ends.
      configs().erase(found);
    }
    for (const auto& repo : disposed) repo->dispose();
  };
  // DispatchQueue::sync runs the task inline when already on the worker queue.
  databaseWorkerQueue()->sync(dispose);
}

std::vector<std::shared_ptr<FRepo>> FRepoManager::reposForSession(const std::string& sessionIdentifier) {
  return repos(&sessionIdentifier);
}

} // namespace vod
