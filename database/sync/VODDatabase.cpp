/*
 * Keeps one database object per app name in a locked table, creating it from the app's configured
 * URL on first request, and caches named configurations in a table of their own. A database starts
 * without a repo; asking for a reference, switching the connection or purging writes creates it,
 * and from then on the setters for persistence, cache size and callback queue throw. Those setters
 * therefore belong between databaseForApp and the first reference. Path and URL checks throw on
 * the caller's thread, while operations on the repo are queued to the database worker queue.
 */
#include "database/sync/VODDatabase.h"

#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/model/FParsedUrl.h"
#include "database/model/FRepoInfo.h"
#include "database/model/FUtilities.h"
#include "database/model/FValidation.h"
#include "database/sync/FRepo.h"
#include "database/sync/FRepoManager.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FDatabaseQueue.h"
#include "database/transport/FDatabaseVersion.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <map>
#include <regex>

namespace vod {
namespace {

// A function-local static is built on first call, so the lock exists even if something asks for it
// during static initialisation.
std::mutex& instancesLock() {
  static std::mutex lock;
  return lock;
}

// App name → instance. REQUIRES: instancesLock() held.
std::map<std::string, std::shared_ptr<VODDatabase>>& instances() {
  static std::map<std::string, std::shared_ptr<VODDatabase>> table;
  return table;
}

// A notification without a string app name, or for an app that never asked for a database, is
// ignored. Erasing drops only the table's reference: callers that still hold the database keep the
// object, but the next databaseForApp under that name builds a new one.
void appDeleted(const Notification& notification) {
  const Value* name = notification.userInfo.find(kVODAppNameKey);
  if (!name || !name->isString()) return;
  std::lock_guard<std::mutex> guard(instancesLock());
  auto found = instances().find(name->asString());
  if (found == instances().end()) return;
  // Disposal reads the configuration through the table entry, so it has to come before the erase.
  FRepoManager::disposeRepos(found->second->config());
  instances().erase(found);
}

// getRepo's way to a missing repo: a database without an app, made with its repo, which the repo
// then owns. Registered when the program starts, so the engine reaches this class without including it.
[[maybe_unused]] const bool kRepoDatabaseMakerRegistered = FRepoManager::setDatabaseMaker(
    [](const std::shared_ptr<FRepoInfo>& repoInfo, const std::shared_ptr<VODDatabaseConfig>& config) {
      std::shared_ptr<VODDatabase> database = VODDatabase::createDatabaseForTests(repoInfo, config);
      // createDatabaseForTests has already made the repo, so repo() is not null here.
      database->repo()->setOwnedDatabase(database);
    });

} // namespace

// ---- configuration names (declared with VODDatabaseConfig) ----

std::shared_ptr<VODDatabaseConfig> VODDatabaseConfig::configForName(const std::string& name) {
  static const std::regex allowed("^[a-zA-Z0-9-_]+$");
  if (!std::regex_match(name, allowed)) {
    throw Exception(kInvalidArgumentException, "Name can only contain [a-zA-Z0-9-_]");
  }
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<VODDatabaseConfig>> table;
  std::lock_guard<std::mutex> guard(lock);
  // operator[] inserts a null entry for a new name. Should building the configuration throw, that
  // null stays behind and the next call simply tries again.
  auto& config = table[name];
  if (!config) {
    // The provider is chosen when a name is first requested and stays with the cached
    // configuration, so configuring a default app later does not change it.
    std::shared_ptr<VODApp> app = VODApp::isDefaultAppConfigured() ? VODApp::defaultApp() : nullptr;
    std::shared_ptr<FAuthTokenProvider> provider =
        app ? FAuthTokenProvider::authTokenProviderForApp(app) : std::make_shared<VODNoopAuthTokenProvider>();
    config = std::make_shared<VODDatabaseConfig>(name, std::move(provider));
  }
  return config;
}

std::shared_ptr<VODDatabaseConfig> VODDatabaseConfig::defaultConfig() {
  static const std::shared_ptr<VODDatabaseConfig> config = configForName("default");
  return config;
}

// ---- VODDatabase ----

VODDatabase::VODDatabase(std::weak_ptr<VODApp> app, std::shared_ptr<FRepoInfo> repoInfo,
                         std::shared_ptr<VODDatabaseConfig> config)
    : app_(std::move(app)), repoInfo_(std::move(repoInfo)), config_(std::move(config)) {}

void VODDatabase::load() {
  static std::once_flag once;
  std::call_once(once, [] {
    NotificationCenter::defaultCenter().addObserver(kVODAppDeleteNotification, nullptr, nullptr, &appDeleted);
  });
}

std::shared_ptr<VODDatabase> VODDatabase::database() {
  if (!VODApp::isDefaultAppConfigured()) {
    throw Exception("VODAppNotConfigured",
                    "Failed to get default Rivudiza Database instance. Must call `[VODApp configure]` "
                    "(`RivudizaApp.configure()` in Swift) before using Rivudiza Database.");
  }
  return databaseForApp(VODApp::defaultApp());
}

std::shared_ptr<VODDatabase> VODDatabase::databaseForApp(const std::shared_ptr<VODApp>& app) {
  if (!app) throw Exception("InvalidVODApp", "nil VODApp instance passed to databaseForApp.");
  load();
  // Held from lookup to insertion, so two threads asking first for the same app get one instance.
  // A throw in between releases the lock and leaves the table as it was.
  std::lock_guard<std::mutex> guard(instancesLock());
  auto found = instances().find(app->name());
  if (found != instances().end()) return found->second;

  std::optional<std::string> url = app->options()->databaseURL();
  if (!url) {
    throw Exception(
        "MissingDatabaseURL",
        "Failed to get VODDatabase instance: VODApp object has no databaseURL in its RivudizaOptions "
        "object.");
  }
  FParsedUrl parsed = FUtilities::parseUrl(*url);
  // Only a root URL is accepted: one that ends in "/rooms" parses to a non-empty path and throws.
  if (!parsed.path.isEmpty()) {
    throw Exception(
        "InvalidDatabaseURL",
        format("Configured Database URL '%@' is invalid. It should point to the root of a Rivudiza "
               "Database but it includes a path: %@",
               *url, parsed.path.toString()));
  }
  std::shared_ptr<FAuthTokenProvider> provider = FAuthTokenProvider::authTokenProviderForApp(app);
  std::shared_ptr<VODApp> defaultApp = VODApp::isDefaultAppConfigured() ? VODApp::defaultApp() : nullptr;
  // The default app's session is called "default" whatever the app's own name is; another app uses
  // its name. The configuration is made directly, not through configForName, so settings changed
  // on this database do not reach a cached configuration of the same name.
  std::string session = (defaultApp && defaultApp == app) ? "default" : app->name();
  auto config = std::make_shared<VODDatabaseConfig>(session, std::move(provider));
  auto database = std::make_shared<VODDatabase>(app, parsed.repoInfo, config);
  instances()[app->name()] = database;
  return database;
}

std::string VODDatabase::sdkVersion() {
  return databaseSdkVersion();
}

std::string VODDatabase::buildVersion() {
  return databaseBuildVersion();
}

void VODDatabase::setLoggingEnabled(bool enabled) {
  FUtilities::setLoggingEnabled(enabled);
  FFLog("I-RDB024001", "BUILD Version: %@", buildVersion());
}

std::shared_ptr<VODDatabase> VODDatabase::createDatabaseForTests(std::shared_ptr<FRepoInfo> repoInfo,
                                                                 std::shared_ptr<VODDatabaseConfig> config) {
  auto database =
      std::make_shared<VODDatabase>(std::weak_ptr<VODApp>(), std::move(repoInfo), std::move(config));
  // Has to follow make_shared, because ensureRepo calls shared_from_this, which needs an owning
  // shared_ptr and would throw from the constructor. As the repo now exists, the settings of the
  // returned instance are already frozen.
  database->ensureRepo();
  return database;
}

// Reads without creating, which lets assertUnfrozen ask whether the database is in use without
// putting it in use.
std::shared_ptr<FRepo> VODDatabase::repo() const {
  std::lock_guard<std::mutex> guard(repoLock_);
  return repo_;
}

std::shared_ptr<FRepo> VODDatabase::ensureRepo() {
  std::lock_guard<std::mutex> guard(repoLock_);
  // The lock stays held while the repo is made, so createRepo must not call repo() or ensureRepo()
  // on this database on the same thread: the mutex is not recursive.
  if (!repo_) repo_ = FRepoManager::createRepo(repoInfo_, config_, shared_from_this());
  return repo_;
}

VODDatabaseReference VODDatabase::reference() {
  return VODDatabaseReference(ensureRepo(), FPath::empty());
}

VODDatabaseReference VODDatabase::referenceWithPath(std::string_view path) {
  // The repo is made before the path is checked, so even a call that throws for a bad path freezes
  // the settings.
  std::shared_ptr<FRepo> repo = ensureRepo();
  FValidation::validateFromValidRootPathString("referenceWithPath", path);
  return VODDatabaseReference(repo, FPath(path));
}

VODDatabaseReference VODDatabase::referenceFromURL(const std::optional<std::string>& databaseUrl) {
  std::shared_ptr<FRepo> repo = ensureRepo();
  if (!databaseUrl) throw Exception("InvalidDatabaseURL", "Invalid nil url passed to referenceFromURL:");
  FParsedUrl parsed = FUtilities::parseUrl(*databaseUrl);
  FValidation::validateFromValidURL("referenceFromURL:", parsed);
  // Only the host is compared here; the path in the URL becomes the location of the returned
  // reference.
  if (parsed.repoInfo->host() != repoInfo_->host()) {
    throw Exception("InvalidDatabaseURL",
                    format("Invalid URL (%@) passed to getReference(). URL was expected to match configured "
                           "Database URL: %@",
                           *databaseUrl, reference().URL()));
  }
  return VODDatabaseReference(repo, parsed.path);
}

void VODDatabase::purgeOutstandingWrites() {
  std::shared_ptr<FRepo> repo = ensureRepo();
  // The task holds its own pointer to the repo, which keeps it alive until the purge has run even
  // if this database is released first. The call returns without waiting.
  databaseWorkerQueue()->async([repo] { repo->purgeOutstandingWrites(); });
}

void VODDatabase::goOnline() {
  std::shared_ptr<FRepo> repo = ensureRepo();
  databaseWorkerQueue()->async([repo] { repo->resume(); });
}

void VODDatabase::goOffline() {
  std::shared_ptr<FRepo> repo = ensureRepo();
  databaseWorkerQueue()->async([repo] { repo->interrupt(); });
}

void VODDatabase::assertUnfrozen(std::string_view methodName) const {
  // The existence of the repo is the only mark of use. For example, setCallbackQueue succeeds
  // straight after databaseForApp but throws once reference() has been called.
  if (repo()) {
    throw Exception(
        "VODDatabaseAlreadyInUse",
        format("Calls to %@ must be made before any other usage of VODDatabase instance.", methodName));
  }
}

void VODDatabase::setPersistenceEnabled(bool enabled) {
  // Checked before the configuration is touched, so a refused call changes nothing.
  assertUnfrozen("setPersistenceEnabled");
  config_->setPersistenceEnabled(enabled);
}

bool VODDatabase::persistenceEnabled() const {
  return config_->persistenceEnabled();
}

void VODDatabase::setPersistenceCacheSizeBytes(uint64_t bytes) {
  assertUnfrozen("setPersistenceCacheSizeBytes");
  config_->setPersistenceCacheSizeBytes(bytes);
}

uint64_t VODDatabase::persistenceCacheSizeBytes() const {
  return config_->persistenceCacheSizeBytes();
}

void VODDatabase::setCallbackQueue(std::shared_ptr<DispatchQueue> queue) {
  assertUnfrozen("setCallbackQueue");
  config_->setCallbackQueue(std::move(queue));
}

std::shared_ptr<DispatchQueue> VODDatabase::callbackQueue() const {
  return config_->callbackQueue();
}

} // namespace vod
