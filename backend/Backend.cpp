#include "backend/Backend.h"

#include "backend/Certificates.h"
#include "backend/CheckinService.h"
#include "backend/DatabaseService.h"
#include "backend/Files.h"
#include "backend/HttpServer.h"
#include "backend/LogCollector.h"
#include "backend/Router.h"
#include "backend/TestRoutes.h"
#include "backend/WebSocketEndpoint.h"

#include <atomic>
#include <variant>

namespace vod::backend {

struct Backend::Impl {
  explicit Impl(BackendOptions options)
      : options(std::move(options)), router(this->options.maxBodyBytes),
        database(std::make_shared<DatabaseService>(databaseOptions(this->options))), server(router) {
    config.identity = this->options.identity;
    webSocket.setService(database);
    if (this->options.realtimeDatabase) {
      // The realtime database serves "/.ws" unless a test sets a scripted behaviour instead.
      WebSocketBehaviour behaviour;
      behaviour.useService = true;
      webSocket.setBehaviour(behaviour);
    }
  }

  static DatabaseServiceOptions databaseOptions(const BackendOptions& options) {
    DatabaseServiceOptions result;
    result.projectId = options.identity.projectId;
    return result;
  }

  BackendOptions options;
  Router router;
  LogCollector logCollector;
  CheckinService checkin;
  WebSocketEndpoint webSocket;
  std::shared_ptr<DatabaseService> database;
  HttpServer server; // after what its handlers use, so it stops first
  ClientConfig config;
  std::atomic<bool> running{false};
};

Backend::Backend(BackendOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->logCollector.registerRoutes(impl_->router);
  impl_->checkin.registerRoutes(impl_->router);
  registerTestRoutes(impl_->router);
}

Backend::~Backend() {
  stop();
}

OptionalError Backend::start() {
  if (impl_->running) return backendError("The backend is already running.");
  const std::filesystem::path& dataDir = impl_->options.dataDir;
  if (dataDir.empty()) return backendError("No data folder given.");
  if (OptionalError error = ensurePrivateDirectory(dataDir, 0700)) return error;

  std::variant<TlsFiles, Error> tls = ensureTlsFiles(dataDir);
  if (auto* error = std::get_if<Error>(&tls)) return *error;
  const TlsFiles& files = std::get<TlsFiles>(tls);

  HttpServerConfig serverConfig;
  serverConfig.httpPort = impl_->options.httpPort;
  serverConfig.httpsPort = impl_->options.httpsPort;
  serverConfig.certificateFile = files.serverCertificate;
  serverConfig.keyFile = files.serverKey;
  serverConfig.threads = impl_->options.threads;
  serverConfig.maxBodyBytes = impl_->options.maxBodyBytes;
  serverConfig.upgradeHandler = impl_->webSocket.upgradeHandler();
  if (impl_->options.realtimeDatabase) {
    if (OptionalError error = impl_->database->open(dataDir)) return error;
  }
  if (OptionalError error = impl_->checkin.open(dataDir)) {
    impl_->database->close();
    return error;
  }
  if (OptionalError error = impl_->server.start(serverConfig)) {
    impl_->checkin.close();
    impl_->database->close();
    return error;
  }

  ClientConfig config;
  config.identity = impl_->options.identity;
  config.httpPort = impl_->server.httpPort();
  config.httpsPort = impl_->server.httpsPort();
  config.caFile = files.caCertificate;
  if (OptionalError error = writeClientConfig(clientConfigFile(), config)) {
    impl_->server.stop();
    impl_->database->close();
    impl_->checkin.close();
    return error;
  }
  impl_->config = std::move(config);
  impl_->running = true;
  return std::nullopt;
}

void Backend::stop() {
  impl_->server.stop();
  impl_->database->close(); // after the network: connections still known end here
  impl_->checkin.close();
  impl_->running = false;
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
  return impl_->options.dataDir / "tls" / "ca.pem";
}

std::filesystem::path Backend::clientConfigFile() const {
  return impl_->options.dataDir / kClientConfigFileName;
}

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

DatabaseService& Backend::database() {
  return *impl_->database;
}

} // namespace vod::backend
