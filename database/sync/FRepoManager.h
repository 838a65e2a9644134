// FRepoManager: the process-wide table of repos: one FRepo per configuration (session identifier)
// and endpoint (host and namespace), made on first use and disposed of when the owning app is
// deleted; and the switches that take the repos of one configuration, or all repos, offline and
// online.
//
// Thread safety: the table is guarded by one re-entrant lock; every operation may be called from any
// thread except disposeRepos, which waits for the worker queue and so must not run on it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vod {

class FRepo;
class FRepoInfo;
class VODDatabase;
class VODDatabaseConfig;

class FRepoManager {
 public:
  FRepoManager() = delete;

  // Freezes `config` and makes the endpoint's repo. Throws "RepoExists" "createRepo called for Repo
  // that already exists." when the configuration already has one for the endpoint.
  static std::shared_ptr<FRepo> createRepo(const std::shared_ptr<FRepoInfo>& repoInfo,
                                           const std::shared_ptr<VODDatabaseConfig>& config,
                                           const std::shared_ptr<VODDatabase>& database);
  // Makes a database object for the endpoint and configuration whose repo it makes at once through
  // createRepo and then owns (the public side's VODDatabase, which the engine does not include).
  using DatabaseMaker = std::function<void(const std::shared_ptr<FRepoInfo>& repoInfo,
                                           const std::shared_ptr<VODDatabaseConfig>& config)>;
  // Registers the maker getRepo calls for a missing repo, replacing an earlier one. Registered by the
  // public side when the program starts; answers true.
  static bool setDatabaseMaker(DatabaseMaker maker);

  // Freezes `config`; the endpoint's repo, made (with a database of its own, through the registered
  // maker) when missing. Throws "RepoMissing" when it is missing and no maker is registered.
  static std::shared_ptr<FRepo> getRepo(const std::shared_ptr<FRepoInfo>& repoInfo,
                                        const std::shared_ptr<VODDatabaseConfig>& config);
  // Asynchronously on the worker queue: interrupt / resume every repo of the configuration.
  static void interrupt(const std::shared_ptr<VODDatabaseConfig>& config);
  static void resume(const std::shared_ptr<VODDatabaseConfig>& config);
  // Asynchronously on the worker queue: interrupt / resume every repo.
  static void interruptAll();
  static void resumeAll();
  // Disposes of every repo of the configuration and forgets them, on the worker queue; waits for
  // that to finish unless called on the worker queue itself, where it runs at once.
  static void disposeRepos(const std::shared_ptr<VODDatabaseConfig>& config);

  // The repos of the configuration's session (tests and diagnostics).
  static std::vector<std::shared_ptr<FRepo>> reposForSession(const std::string& sessionIdentifier);
};

} // namespace vod
