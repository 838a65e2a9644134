// The local backend: stand-ins for the cloud services the app talks to, served on loopback by one
// HTTP and one HTTPS listener (127.0.0.1 only).
//
// start() prepares the data folder (a local CA and a server certificate under `tls/`, see
// Certificates.h; the realtime database's store and token key, see DatabaseService.h), binds both
// listeners, registers the built-in services (the diagnostics log
// collector at "POST /log", device check-in, file storage under "/v0/b/", the measurement service
// at "POST /a" and "GET /config/app/" (MeasurementService.h) and, in test builds only, the test
// routes under "/test/", see TestRoutes.h; sending to devices at "POST /send" and "POST /iid-command", see
// MessageSendService.h) and writes the
// client configuration "DuziveService-Info.plist" (see ClientConfig.h) with the bound ports.
// Tests start it in-process on free ports:
//
//   vod::backend::BackendOptions options;
//   options.dataDir = tempDir;  // ports stay 0: free ones, kept for a restart on the same folder
//   options.realtimeDatabase = true;  // to run against the database (else "/.ws" is scripted)
//   vod::backend::Backend backend(options);
//   ASSERT_FALSE(backend.start());
//   ... backend.httpsPort(), backend.caFile(), backend.logCollector() ...
//   backend.stop();  // or let the destructor do it
//
// Services add their handlers with addRoute() (before or after start).
//
// Threading: start() and stop() from one controlling thread. The ports, isRunning(), addRoute()
// and logCollector() are safe from any thread; the paths and clientConfig() are set by start() and
// read from the controlling thread (or after start() returned). Handlers run on the backend's
// network threads.
#pragma once

#include "backend/AppUsers.h"
#include "backend/accounts/PasswordHash.h"
#include "backend/accounts/SignInThrottle.h"
#include "backend/clientconfig/ClientConfig.h"
#include "backend/http/Http.h"
#include "backend/measurement/LogCollector.h"
#include "platform/text/Error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vod::backend {

class AccountService;
class CheckinService;
class RegistrationService;
class DatabaseService;
class StorageService;
class PushGateway;
class PushSocketService;
class Router;
class TopicService;
class WebSocketEndpoint;
class WorkerPool;
class MeasurementService;
struct HttpServerConfig;
struct KeptPorts;

// The hook through which a test build adds its routes (TestRoutes.h) to every backend it makes; the
// local-backend program sets none. Set while the program loads, before any backend exists.
using TestRouteHook = void (*)(Router& router);
void setTestRouteHook(TestRouteHook hook);

struct BackendOptions {
  std::filesystem::path dataDir; // required; created (mode 0700) when missing
  uint16_t httpPort = 0;         // 0: the kept port (see keepPorts), else a free one
  uint16_t httpsPort = 0;        // 0: the kept port (see keepPorts), else a free one
  // Keep the bound ports in the data folder and take them again on the next start, so that the
  // client configuration stays valid across restarts: the HTTP, HTTPS and push socket ports in
  // "ports" (see DataFolder.h), the push gateway's in its own folder (see PushGateway.h).
  bool keepPorts = true;
  int threads = 2; // network threads
  size_t maxBodyBytes = 64u << 20;
  // The request bodies all HTTP connections together may hold at once (HttpServer.h); at least
  // maxBodyBytes.
  size_t maxBodyBytesInFlight = 128u << 20;
  // The bytes the storage's upload spool may hold for all sessions of all users together
  // (StorageService.h).
  size_t maxUploadSpoolBytes = size_t{1} << 30;
  // What the diagnostics log collector keeps at most (the oldest logs are dropped past either).
  size_t maxLogsKept = 100;
  size_t maxLogBytesKept = 32u << 20;
  // What one realtime database connection may make the backend hold (see DatabaseServiceOptions).
  size_t maxListensPerConnection = 1000;
  size_t maxListensPerAccount = 10000; // over all of one account's connections
  size_t maxListens = 200000;          // of the whole database service
  size_t maxOnDisconnectPerConnection = 1000;
  size_t maxHeldBytesPerConnection = size_t{8} << 20;
  // The largest realtime database message (see DatabaseServiceOptions::maxMessageBytes), the bytes
  // a database connection may leave unread before it is dropped, and all of them together (never
  // less than one connection's bound; see WebSocketBehaviour).
  size_t maxDatabaseMessageBytes = size_t{1} << 20;
  size_t maxDatabaseQueuedBytes = size_t{16} << 20;
  size_t maxDatabaseQueuedBytesTotal = size_t{128} << 20;
  // Tests: the completion of a database connection's first write runs this much later (see
  // WebSocketBehaviour::firstWriteDoneDelay).
  std::chrono::milliseconds databaseFirstWriteDoneDelay{0};
  AppIdentity identity;
  // Serve the realtime database at "/.ws" (DatabaseService.h), with its store and token key in the
  // data folder. The program turns it on; off, the endpoint is left for a test to script.
  bool realtimeDatabase = false;
  // Serve the account and secure-token services (AccountService.h), with their store, ID token key
  // and outbox in the data folder. Always on with `realtimeDatabase`, whose tokens they issue.
  bool accounts = false;
  // Cost of the password hashes (scrypt N = 2^log2N); a setting so tests can make it cheap.
  ScryptCost passwordHashCost;
  // Threads that hash and check passwords, off the network threads.
  size_t passwordThreads = 4;
  // Failed sign-ins allowed per account and per client address (SignInThrottle.h).
  SignInLimits signInLimits;
  // Judge the database namespace and the storage bucket of `identity` by the task app's access
  // rules (AppRules.h) instead of the rule tables; the local developer (kLocalDeveloperUid, the
  // program's dev-token) is granted everything. The program turns it on.
  bool appRules = false;
  // Hosts a "continueUrl" of an e-mailed link may lead to (and their subdomains).
  std::vector<std::string> authorizedDomains{"localhost"};
  // The push gateway's TLS port (PushGateway.h); 0: the kept one (with keepPorts), else a free one.
  uint16_t pushGatewayPort = 0;
  // How long a push socket connection may take to finish TLS and sign in before it is closed.
  std::chrono::milliseconds pushSocketLoginTimeout{std::chrono::seconds(30)};
  // Push socket connections at once (PushSocketService.h): in all, and signed in per device; and
  // how long a signed-in one may stay silent before it is pinged, and then closed if still silent.
  size_t maxPushSocketConnections = 256;
  size_t maxPushSocketConnectionsPerDevice = 1;
  std::chrono::milliseconds pushSocketIdleTimeout{std::chrono::minutes(5)};
};

class Backend {
 public:
  explicit Backend(BackendOptions options);
  ~Backend(); // stops
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Takes the data folder's exclusive lock, prepares the folder and starts serving. On failure
  // nothing is served, the lock is released and the error says why (domain "LocalBackend"): the
  // folder is in use by another backend (naming its process id), a port is taken (naming the
  // port and the option that changes it), or a file cannot be written. REQUIRES: not running.
  OptionalError start();
  // Stops serving, closes every connection and releases the folder's lock. Idempotent. Stored state stays in
  // the data folder; a new Backend on the same folder reuses it. REQUIRES: not called from a handler.
  void stop();
  bool isRunning() const; // safe from any thread

  // Adds a route (see Router.h for matching). Safe while running.
  void addRoute(std::string method, std::string pathPrefix, HttpHandler handler);

  // The bound ports; 0 when not running.
  uint16_t httpPort() const;
  uint16_t httpsPort() const;

  const std::filesystem::path& dataDir() const;
  std::filesystem::path caFile() const;           // <data dir>/tls/ca.pem
  std::filesystem::path clientConfigFile() const; // <data dir>/DuziveService-Info.plist
  // The configuration as written by the last start() (ports are 0 before).
  const ClientConfig& clientConfig() const;

  // The log collector, for tests to read uploads and inject faults. Lives as long as the backend.
  LogCollector& logCollector();
  // The websocket endpoint at "/.ws" (plain and TLS). It serves the realtime database; a test that
  // sets a behaviour without `useService` scripts it instead. Lives as long as the backend.
  WebSocketEndpoint& webSocketEndpoint();
  // The realtime database service (see DatabaseService.h for its test controls); open while the
  // backend runs with `realtimeDatabase`. Its data lives in the data folder. Lives as long as the
  // backend.
  DatabaseService& database();
  // The account and secure-token services (see AccountService.h for their controls); open while the
  // backend runs with `accounts` or `realtimeDatabase`. Lives as long as the backend.
  AccountService& accounts();
  // An ID token for `uid` valid for `lifetime` from now, for a developer working on this machine
  // (the account is made when missing). Empty when the account service is not running.
  std::string issueDeveloperToken(const std::string& uid,
                                  std::chrono::seconds lifetime = std::chrono::hours(1));
  // Makes an account of the task app and its user record past the rules (AppUsers.h), in the
  // namespace of `identity`; the new uid. REQUIRES: running.
  std::variant<std::string, Error> addUser(const NewAppUser& user);
  // The same on the data folder of `options` while no backend serves it (its lock is taken for the
  // time of the call); fails naming the process when one does. The password is asked of
  // `readPassword` only once the folder is free, so nobody types one for a call that is refused;
  // when it gives none, nothing is made and the call fails.
  static std::variant<std::string, Error>
  addUserToFolder(const BackendOptions& options, NewAppUser user,
                  const std::function<std::optional<std::string>()>& readPassword);
  // Device check-in at "POST /checkin" (see CheckinService.h for its test controls); its devices
  // live in the data folder. Lives as long as the backend.
  CheckinService& checkin();
  // Token registration at "POST /dcm/register4" (see RegistrationService.h for its test controls);
  // it accepts the devices of checkin(). Lives as long as the backend.
  RegistrationService& registration();
  // File storage under "/v0/b/" (see StorageService.h for its routes and test controls); its objects
  // live in the data folder and its tokens are checked by the account service. Lives as long as the
  // backend.
  StorageService& storage();
  // The push gateway (its own TLS port, "POST /notify" on the HTTPS port; see PushGateway.h); its
  // devices and queued notifications live in the data folder. Lives as long as the backend.
  PushGateway& pushGateway();
  // The push socket (see PushSocketService.h for its wire and test controls) on its own loopback TLS
  // port, named in the client configuration; it accepts the devices of checkin(). Lives as long as
  // the backend.
  PushSocketService& pushSocket();
  // Topic subscriptions at "POST /iid/register" (see TopicService.h for its test controls); it
  // accepts the devices of checkin() and the tokens of registration(). Lives as long as the backend.
  TopicService& topics();
  // The measurement service at "POST /a" and "GET /config/app/" (see MeasurementService.h for its
  // fixture and test controls); its bundles live in the data folder. Lives as long as the backend.
  MeasurementService& measurement();
  // The worker pool that hashes and checks passwords (passwordThreads workers while running); a test
  // may queue jobs of its own on it. Lives as long as the backend.
  WorkerPool& passwordWorkers();

 private:
  OptionalError startLocked();
  Error portError(const Error& error, const HttpServerConfig& config, const std::optional<KeptPorts>& kept);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vod::backend
