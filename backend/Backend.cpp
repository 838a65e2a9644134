/*
 * Wires the local backend's services together and runs them as one unit. The constructor builds
 * the services and puts their routes on one shared router; start() takes the folder lock, opens
 * the stores, binds the listeners and then writes the client configuration with the bound ports. A
 * failure part way undoes the finished steps in reverse, and stop() closes the services before it
 * lets go of the lock. The services reach one another through callbacks and shared pointers set up
 * in Impl, so the order of its members matters. addUserToFolder() works on a folder without a
 * Backend, under the same lock.
 */
#include "backend/Backend.h"

#include "backend/accounts/AccountService.h"
#include "backend/database/AppRules.h"
#include "backend/database/DatabaseService.h"
#include "backend/datafolder/DataFolder.h"
#include "backend/datafolder/Files.h"
#include "backend/devices/CheckinService.h"
#include "backend/devices/RegistrationService.h"
#include "backend/devices/TopicService.h"
#include "backend/http/HttpServer.h"
#include "backend/http/Router.h"
#include "backend/http/WebSocketEndpoint.h"
#include "backend/http/WorkerPool.h"
#include "backend/measurement/LogCollector.h"
#include "backend/measurement/MeasurementService.h"
#include "backend/push/MessageSendService.h"
#include "backend/push/PushGateway.h"
#include "backend/push/PushSocketService.h"
#include "backend/storage/StorageService.h"
#include "backend/tls/Certificates.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <variant>
#include <vector>

namespace vod::backend {
namespace {
// Read once by each Backend as it is constructed; null means no extra routes.
std::atomic<TestRouteHook> gTestRouteHook{nullptr};
} // namespace

// Reaches only backends constructed afterwards, since the hook runs in the constructor.
void setTestRouteHook(TestRouteHook hook) {
  gTestRouteHook = hook;
}

// The state behind one Backend. Members are constructed in the order they are declared, whatever
// the initializer list says, and destroyed in reverse, so a member that is passed to another's
// constructor must be declared before it. The callbacks capture this, which stays valid because
// Impl is made once on the heap and is not moved.
struct Backend::Impl {
  // The initializers read this->options because the parameter of the same name has been moved from
  // by then. Registration, topics and the push socket all ask checkin whether a device is known,
  // so a device accepted by one is accepted by the others.
  explicit Impl(BackendOptions options)
      : options(std::move(options)), workers(std::make_shared<WorkerPool>()),
        router(this->options.maxBodyBytes),
        logCollector(LogCollectorLimits{this->options.maxLogsKept, this->options.maxLogBytesKept}),
        accounts(std::make_shared<AccountService>(accountOptions(this->options, workers))),
        database(std::make_shared<DatabaseService>(databaseOptions(this->options, accounts))),
        registration([this](int64_t id, int64_t secret) { return checkin.isKnownDevice(id, secret); }),
        storage(storageOptions(this->options, accounts)),
        pushGateway([this](const std::string& token) { return registration.pushTokenFor(token); }),
        topics([this](int64_t id, int64_t secret) { return checkin.isKnownDevice(id, secret); },
               [this](const std::string& token) { return registration.tokenOwner(token); }),
        server(router),
        pushSocket([this](int64_t id, int64_t secret) { return checkin.isKnownDevice(id, secret); }) {
    // Gives clientConfig() the app's identity before the first start(); a successful start()
    // replaces the whole configuration, ports included.
    config.identity = this->options.identity;
    webSocket.setService(database);
    if (this->options.appRules) {
      // Although this is a reference, the storage callback below captures it by value and so holds
      // its own copy of the string.
      const std::string& ns = this->options.identity.databaseNamespace;
      database->setRuleSet(ns, std::make_shared<AppDatabaseRules>(kLocalDeveloperUid));
      // The storage rules read the database, but a weak pointer keeps their callback from
      // prolonging the database's life.
      std::weak_ptr<DatabaseService> weak = database;
      storage.setRuleSet(this->options.identity.storageBucket,
                         std::make_shared<AppStorageRules>(
                             [weak, ns]() -> FNodePtr {
                               // Holds the service for the length of the call; once it is gone the
                               // rules get a null root.
                               std::shared_ptr<DatabaseService> service = weak.lock();
                               return service ? service->root(ns) : nullptr;
                             },
                             kLocalDeveloperUid));
    }
    if (this->options.realtimeDatabase) {
      // The realtime database serves "/.ws" unless a test sets a scripted behaviour instead.
      WebSocketBehaviour behaviour;
      behaviour.useService = true;
      // The pieces of a counted message are read whatever the bound: one too large is then
      // answered as such, not closed.
      behaviour.maxMessageBytes =
          std::max(this->options.maxDatabaseMessageBytes, DatabaseServiceOptions::kLargestPieceBytes);
      behaviour.maxQueuedBytes = this->options.maxDatabaseQueuedBytes;
      // The total is raised to one connection's bound when set lower: 8 MiB in all with 16 MiB per
      // connection gives 16 MiB, while the defaults of 128 and 16 stay at 128.
      behaviour.maxQueuedBytesTotal =
          std::max(this->options.maxDatabaseQueuedBytesTotal, this->options.maxDatabaseQueuedBytes);
      behaviour.firstWriteDoneDelay = this->options.databaseFirstWriteDoneDelay;
      webSocket.setBehaviour(behaviour);
    }
  }

  // Shared by the constructor, which passes the pool, and addUserToFolder(), which runs without
  // one and leaves workers null.
  static AccountServiceOptions accountOptions(const BackendOptions& options,
                                              std::shared_ptr<WorkerPool> workers = nullptr) {
    AccountServiceOptions result;
    result.signInLimits = options.signInLimits;
    result.workers = std::move(workers);
    result.apiKey = options.identity.apiKey;
    result.projectId = options.identity.projectId;
    result.authorizedDomains = options.authorizedDomains;
    result.passwordHashCost = options.passwordHashCost;
    return result;
  }

  // The realtime database turns the accounts on even when their own option is off, because its
  // tokens are checked against them.
  bool accountsOn() const { return options.accounts || options.realtimeDatabase; }

  // The database accepts exactly the tokens the account service stands behind.
  static DatabaseServiceOptions databaseOptions(const BackendOptions& options,
                                                std::shared_ptr<AccountService> accounts) {
    DatabaseServiceOptions result;
    result.projectId = options.identity.projectId;
    result.maxListensPerConnection = options.maxListensPerConnection;
    result.maxListensPerAccount = options.maxListensPerAccount;
    result.maxListens = options.maxListens;
    result.maxOnDisconnectPerConnection = options.maxOnDisconnectPerConnection;
    result.maxHeldBytesPerConnection = options.maxHeldBytesPerConnection;
    result.maxMessageBytes = options.maxDatabaseMessageBytes;
    result.tokenVerifier = std::move(accounts);
    return result;
  }

  // Storage accepts exactly the tokens the account service stands behind, at its clock.
  static StorageServiceOptions storageOptions(const BackendOptions& options,
                                              const std::shared_ptr<AccountService>& accounts) {
    StorageServiceOptions result;
    result.maxUploadSpoolBytes = options.maxUploadSpoolBytes;
    result.tokenVerifier = accounts;
    // Weak, so that the clock callback does not by itself keep the account service alive; without
    // the service the clock reads 0.
    std::weak_ptr<AccountService> weak = accounts;
    result.now = [weak]() -> double {
      std::shared_ptr<AccountService> service = weak.lock();
      return service ? static_cast<double>(service->nowSeconds()) : 0.0;
    };
    return result;
  }

  BackendOptions options;
  // Password work; stopped before anything its jobs use (the services, the server) goes.
  std::shared_ptr<WorkerPool> workers;
  // Declared before the server, which is constructed with it.
  Router router;
  LogCollector logCollector;
  CheckinService checkin;
  WebSocketEndpoint webSocket;
  // Shared pointers, because the database and storage options are given the account service and
  // the web socket endpoint is given the database.
  std::shared_ptr<AccountService> accounts;
  std::shared_ptr<DatabaseService> database;
  RegistrationService registration;
  StorageService storage;
  PushGateway pushGateway;
  TopicService topics;
  HttpServer server; // after what its handlers use, so it stops first
  PushSocketService pushSocket;
  ClientConfig config;
  std::unique_ptr<DataFolderLock> lock; // held while running
  // Set as the last step of startLocked() and cleared late in stop(); atomic so that other threads
  // can read it meanwhile.
  std::atomic<bool> running{false};
  MeasurementService measurement;
  // Its initializer uses four other members, so it has to stay below all of them.
  MessageSendService sending{pushGateway, pushSocket, registration, topics};
};

// The routes are added once, before anything listens, so the first request already finds them and
// a stop() followed by start() does not add them twice.
Backend::Backend(BackendOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->logCollector.registerRoutes(impl_->router);
  impl_->checkin.registerRoutes(impl_->router);
  impl_->registration.registerRoutes(impl_->router);
  // Loaded into a local so that the pointer tested is also the pointer called.
  if (TestRouteHook hook = gTestRouteHook.load()) hook(impl_->router);
  impl_->accounts->registerRoutes(impl_->router);
  impl_->storage.registerRoutes(impl_->router);
  impl_->pushGateway.registerRoutes(impl_->router);
  impl_->topics.registerRoutes(impl_->router);
  impl_->measurement.registerRoutes(impl_->router);
  impl_->sending.registerRoutes(impl_->router);
}

Backend::~Backend() {
  stop();
}

OptionalError Backend::start() {
  if (impl_->running) return backendError("The backend is already running.");
  const std::filesystem::path& dataDir = impl_->options.dataDir;
  if (dataDir.empty()) return backendError("No data folder given.");
  // Creates the folder when missing, with access for its owner only, before the lock is taken on
  // it.
  if (OptionalError error = ensurePrivateDirectory(dataDir, 0700)) return error;
  // One backend per folder: a second one would serve its own copy of the data and overwrite the
  // first one's commits. Taken before anything is written.
  auto lock = DataFolderLock::acquire(dataDir);
  if (auto* error = std::get_if<Error>(&lock)) return *error;
  // Moved into Impl so that the lock outlives this call and is held until stop().
  impl_->lock = std::move(std::get<std::unique_ptr<DataFolderLock>>(lock));
  OptionalError failure = startLocked();
  // Without this a failed start would keep the folder locked, and a second attempt, here or in
  // another process, would be refused.
  if (failure) impl_->lock.reset();
  return failure;
}

// Does the work of start() once the folder lock is held. It either finishes with everything
// serving or closes what it opened; releasing the lock is left to start().
OptionalError Backend::startLocked() {
  const std::filesystem::path& dataDir = impl_->options.dataDir;
  std::variant<TlsFiles, Error> tls = ensureTlsFiles(dataDir);
  if (auto* error = std::get_if<Error>(&tls)) return *error;
  const TlsFiles& files = std::get<TlsFiles>(tls);

  HttpServerConfig serverConfig;
  serverConfig.httpPort = impl_->options.httpPort;
  serverConfig.httpsPort = impl_->options.httpsPort;
  serverConfig.keptPorts = impl_->options.keepPorts;
  // Stays empty when keepPorts is off; the push socket then asks for port 0 and portError() has no
  // kept port to mention.
  std::optional<KeptPorts> kept;
  if (impl_->options.keepPorts) {
    KeptPortsRead read = readKeptPorts(dataDir);
    for (const std::string& warning : read.warnings)
      std::fprintf(stderr, "local-backend: %s\n", warning.c_str());
    kept = read.ports;
  }
  // A port the file does not keep (0) is chosen afresh, as on a first start.
  if (kept && serverConfig.httpPort == 0) serverConfig.httpPort = kept->httpPort;
  if (kept && serverConfig.httpsPort == 0) serverConfig.httpsPort = kept->httpsPort;
  serverConfig.certificateFile = files.serverCertificate;
  serverConfig.keyFile = files.serverKey;
  serverConfig.threads = impl_->options.threads;
  serverConfig.maxBodyBytes = impl_->options.maxBodyBytes;
  serverConfig.maxBodyBytesInFlight = impl_->options.maxBodyBytesInFlight;
  serverConfig.upgradeHandler = impl_->webSocket.upgradeHandler();
  // What is open so far, closed again (the last first) when a later step fails. Closing a
  // service that did not open (accounts or database turned off) does nothing.
  std::vector<std::function<void()>> undo;
  // Captures the list by reference, so it sees steps added after this point. Each step is added
  // only after its own open or start has succeeded: if topics.open() fails, registration, checkin,
  // database and accounts are closed, in that order.
  auto failed = [&](Error error) -> OptionalError {
    for (auto step = undo.rbegin(); step != undo.rend(); ++step) (*step)();
    return error;
  };
  if (impl_->accountsOn()) {
    // Returns directly because nothing has been opened yet that would need undoing.
    if (OptionalError error = impl_->accounts->open(dataDir)) return error;
  }
  undo.push_back([this] { impl_->accounts->close(); });
  if (impl_->options.realtimeDatabase) {
    if (OptionalError error = impl_->database->open(dataDir)) return failed(*error);
  }
  undo.push_back([this] { impl_->database->close(); });
  if (OptionalError error = impl_->checkin.open(dataDir)) return failed(*error);
  undo.push_back([this] { impl_->checkin.close(); });
  if (OptionalError error = impl_->registration.open(dataDir)) return failed(*error);
  undo.push_back([this] { impl_->registration.close(); });
  if (OptionalError error = impl_->topics.open(dataDir)) return failed(*error);
  undo.push_back([this] { impl_->topics.close(); });
  if (OptionalError error = impl_->storage.open(dataDir)) return failed(*error);
  undo.push_back([this] { impl_->storage.close(); });
  if (OptionalError error = impl_->measurement.open(dataDir)) return failed(*error);
  undo.push_back([this] { impl_->measurement.close(); });
  // Started before the server, so that the first password request already has threads to run on.
  impl_->workers->start(impl_->options.passwordThreads);
  undo.push_back([this] { impl_->workers->stop(); });
  // Requests can arrive from here on, which is why the stores are opened above.
  if (OptionalError error = impl_->server.start(serverConfig))
    return failed(portError(*error, serverConfig, kept));
  undo.push_back([this] { impl_->server.stop(); });

  PushGatewayOptions gatewayOptions;
  gatewayOptions.dataDir = dataDir;
  gatewayOptions.certificateFile = files.serverCertificate;
  gatewayOptions.keyFile = files.serverKey;
  gatewayOptions.port = impl_->options.pushGatewayPort;
  // The gateway looks after its own port, so that port is not part of the KeptPorts written below.
  gatewayOptions.keepPort = impl_->options.keepPorts;
  if (OptionalError error = impl_->pushGateway.start(gatewayOptions)) return failed(*error);
  undo.push_back([this] { impl_->pushGateway.stop(); });
  impl_->pushSocket.setLoginTimeout(impl_->options.pushSocketLoginTimeout);
  impl_->pushSocket.setConnectionLimits(impl_->options.maxPushSocketConnections,
                                        impl_->options.maxPushSocketConnectionsPerDevice,
                                        impl_->options.pushSocketIdleTimeout);
  // The push socket has no port option of its own: it takes the kept port, or 0 for a free one.
  if (OptionalError error =
          impl_->pushSocket.start(dataDir, files.serverCertificate, files.serverKey,
                                  kept ? kept->pushSocketPort : 0, impl_->options.keepPorts))
    return failed(*error);
  undo.push_back([this] { impl_->pushSocket.stop(); });
  if (impl_->options.keepPorts) {
    // Asked of the listeners rather than the options, because a port requested as 0 gets its real
    // number only when bound.
    KeptPorts bound{impl_->server.httpPort(), impl_->server.httpsPort(), impl_->pushSocket.port()};
    if (OptionalError error = writeKeptPorts(dataDir, bound)) return failed(*error);
  }

  ClientConfig config;
  config.identity = impl_->options.identity;
  config.httpPort = impl_->server.httpPort();
  config.httpsPort = impl_->server.httpsPort();
  config.caFile = files.caCertificate;
  config.pushGatewayPort = impl_->pushGateway.port();
  config.pushSocketPort = impl_->pushSocket.port();
  // The base URL contains a bound port, so it cannot be set before the server has started.
  impl_->accounts->setActionBaseUrl(config.backendURL());
  // Written after all listeners are up, so the ports in the new file are already being served.
  if (OptionalError error = writeClientConfig(clientConfigFile(), config)) return failed(*error);
  impl_->config = std::move(config);
  impl_->running = true;
  return std::nullopt;
}

// Does not test running first, so it also runs on a backend that never started or is already
// stopped, as the destructor may do. It relies on each stop() and close() doing nothing in that
// case.
void Backend::stop() {
  // First: a job still waiting holds a connection of the server, which must outlive it.
  impl_->workers->stop();
  impl_->pushSocket.stop();
  impl_->server.stop();
  impl_->pushGateway.stop();
  impl_->database->close(); // after the network: connections still known end here
  impl_->accounts->close();
  impl_->registration.close();
  impl_->topics.close();
  impl_->checkin.close();
  impl_->storage.close();
  impl_->measurement.close();
  impl_->running = false;
  impl_->lock.reset(); // last: the folder is free once nothing of this backend uses it
}

// Turns a failed bind into advice. The server's error is searched for the HTTP port, then the
// HTTPS port; when it names neither, the error is passed on unchanged.
Error Backend::portError(const Error& error, const HttpServerConfig& config,
                         const std::optional<KeptPorts>& kept) {
  // The server names the address it could not listen on; say which option changes it.
  std::string message = error.localizedDescription();
  // The colons on both sides make the match exact: port 80 is not found in a message holding
  // ":8080:". Port 0 is excluded, since it stands for a port not yet chosen.
  auto names = [&](uint16_t port) {
    return port != 0 && message.find(":" + std::to_string(port) + ":") != std::string::npos;
  };
  // HTTPS is only assumed here, when the HTTP port is not named; the check below confirms it.
  bool https = !names(config.httpPort);
  uint16_t port = https ? config.httpsPort : config.httpPort;
  if (!names(port)) return error;
  // True only when the port came from the file. With the option at 0 and 8443 kept, the message
  // mentions the file; with 8443 given as the option it does not, even if the file holds the same
  // number.
  bool wasKept = kept && (https ? kept->httpsPort : kept->httpPort) != 0 &&
                 (https ? impl_->options.httpsPort : impl_->options.httpPort) == 0;
  std::string origin = wasKept ? " (the port of the last start, kept in " +
                                     (impl_->options.dataDir / kPortsFileName).string() + ")"
                               : std::string();
  return backendError(message + origin + ". Stop what uses port " + std::to_string(port) +
                      ", or choose another with " + (https ? "--https-port" : "--http-port") + ".");
}

bool Backend::isRunning() const {
  return impl_->running;
}

void Backend::addRoute(std::string method, std::string pathPrefix, HttpHandler handler) {
  impl_->router.addRoute(std::move(method), std::move(pathPrefix), std::move(handler));
}

uint16_t Backend::httpPort() const {
  return impl_->server.httpPort();
}

uint16_t Backend::httpsPort() const {
  return impl_->server.httpsPort();
}

const std::filesystem::path& Backend::dataDir() const {
  return impl_->options.dataDir;
}

std::filesystem::path Backend::caFile() const {
  // Built from the data folder alone, so the path can be asked for before start() has run.
  return impl_->options.dataDir / "tls" / "ca.pem";
}

std::filesystem::path Backend::clientConfigFile() const {
  return impl_->options.dataDir / kClientConfigFileName;
}

// stop() leaves this as it is, so after a stop it still shows the ports of the last successful
// start.
const ClientConfig& Backend::clientConfig() const {
  return impl_->config;
}

LogCollector& Backend::logCollector() {
  return impl_->logCollector;
}

WebSocketEndpoint& Backend::webSocketEndpoint() {
  return impl_->webSocket;
}

CheckinService& Backend::checkin() {
  return impl_->checkin;
}

RegistrationService& Backend::registration() {
  return impl_->registration;
}

StorageService& Backend::storage() {
  return impl_->storage;
}

PushSocketService& Backend::pushSocket() {
  return impl_->pushSocket;
}

DatabaseService& Backend::database() {
  return *impl_->database;
}

AccountService& Backend::accounts() {
  return *impl_->accounts;
}

std::variant<std::string, Error> Backend::addUser(const NewAppUser& user) {
  // Both services are needed: the account is made in one and the user record in the other, and the
  // database is opened only with realtimeDatabase.
  if (!impl_->running || !impl_->options.realtimeDatabase)
    return backendError("The backend is not serving its realtime database.");
  return addAppUser(*impl_->accounts, *impl_->database, impl_->options.identity.databaseNamespace, user);
}

std::variant<std::string, Error>
Backend::addUserToFolder(const BackendOptions& options, NewAppUser user,
                         const std::function<std::optional<std::string>()>& readPassword) {
  // Bad details are refused before the folder is touched or a password asked for.
  if (OptionalError error = checkNewAppUser(user)) return *error;
  if (options.dataDir.empty()) return backendError("No data folder given.");
  if (OptionalError error = ensurePrivateDirectory(options.dataDir, 0700)) return *error;
  // Declared before the two services, so it is destroyed after them and the folder stays locked
  // until both are gone.
  auto lock = DataFolderLock::acquire(options.dataDir, "stop it first, then add the user again.");
  if (auto* error = std::get_if<Error>(&lock)) return *error;
  std::optional<std::string> password = readPassword();
  if (!password) return backendError("No password given.");
  user.password = std::move(*password);
  // The same option builders as a running backend uses, so the account and its tokens follow the
  // same settings; only the worker pool is left out.
  auto accounts = std::make_shared<AccountService>(Impl::accountOptions(options));
  DatabaseService database(Impl::databaseOptions(options, accounts));
  if (OptionalError error = accounts->open(options.dataDir)) return *error;
  if (OptionalError error = database.open(options.dataDir)) {
    // The accounts are already open here and have to be closed by hand on this early return.
    accounts->close();
    return *error;
  }
  // Kept in a variable so that both stores are closed whether or not the user was made.
  std::variant<std::string, Error> made =
      addAppUser(*accounts, database, options.identity.databaseNamespace, user);
  database.close();
  accounts->close();
  return made;
}

std::string Backend::issueDeveloperToken(const std::string& uid, std::chrono::seconds lifetime) {
  // Takes the time from the account service's own clock, so the token's lifetime is counted on the
  // clock that service uses.
  return impl_->accounts->issueDeveloperToken(uid, lifetime, impl_->accounts->nowSeconds());
}

} // namespace vod::backend

namespace vod::backend {

PushGateway& Backend::pushGateway() {
  return impl_->pushGateway;
}

TopicService& Backend::topics() {
  return impl_->topics;
}

MeasurementService& Backend::measurement() {
  return impl_->measurement;
}

// The account service was given this same pool, so jobs queued by a test compete with password
// work for its threads.
WorkerPool& Backend::passwordWorkers() {
  return *impl_->workers;
}

} // namespace vod::backend
