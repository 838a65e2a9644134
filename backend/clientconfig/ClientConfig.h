// The client configuration the local backend writes for the app: a "DuziveService-Info" property
// list (XML) in its data folder, pointing at its own endpoints.
//
// Keys written: the app's standard option keys "API_KEY", "CLIENT_ID", "DCM_SENDER_ID",
// "PROJECT_ID", "DUZIVE_APP_ID", "DATABASE_URL", "STORAGE_BUCKET", "BUNDLE_ID", and the local
// backend's own keys:
//   "LocalBackendCAFile"   absolute path of the CA certificate (PEM) the client must trust
//   "LocalBackendURL"      base HTTPS URL of the backend's services, "https://localhost:<port>"
//   "LocalBackendHTTPURL"  base plain-HTTP URL, "http://localhost:<port>"
//   "LocalBackendLogURL"   the diagnostics log collector, "https://localhost:<port>/log"
//   "LocalBackendAccountHost"      the account service's host, "accounts.localhost:<port>"
//   "LocalBackendSecureTokenHost"  the secure-token service's host, "securetoken.localhost:<port>"
//   "LocalBackendStorageHost"      the file storage service's host, "storage.localhost:<port>"
//   "LocalBackendPushGatewayHost"  the push gateway, "localhost:<port>" (its own TLS port)
//   "LocalBackendPushSocketHost"   the push socket, "pushsocket.localhost:<push socket port>"
//   "LocalBackendPushSocketDomain" the messaging domain a device logs in to, "pushsocket.localhost"
//   "LocalBackendMeasurementHost"  the measurement service's host, "measurement.localhost:<port>"
//   "LocalBackendIIDSender"        the sender of instance-identity commands on the push socket,
//                                  "duzive.com/iid" (the client takes such commands only from it)
// (the account, secure-token, storage and measurement hosts on the HTTPS port; the API key and project id the
// services check are "API_KEY" and "PROJECT_ID").
//
// Threading: plain functions.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vod::backend {

inline constexpr const char* kClientConfigFileName = "DuziveService-Info.plist";
inline constexpr const char* kCAFileKey = "LocalBackendCAFile";
inline constexpr const char* kBackendURLKey = "LocalBackendURL";
inline constexpr const char* kBackendHTTPURLKey = "LocalBackendHTTPURL";
inline constexpr const char* kLogURLKey = "LocalBackendLogURL";
inline constexpr const char* kAccountHostKey = "LocalBackendAccountHost";
inline constexpr const char* kSecureTokenHostKey = "LocalBackendSecureTokenHost";
inline constexpr const char* kStorageHostKey = "LocalBackendStorageHost";
inline constexpr const char* kPushGatewayHostKey = "LocalBackendPushGatewayHost";
inline constexpr const char* kPushSocketHostKey = "LocalBackendPushSocketHost";
inline constexpr const char* kPushSocketDomainKey = "LocalBackendPushSocketDomain";
inline constexpr const char* kPushSocketHostName = "pushsocket.localhost";
inline constexpr const char* kMeasurementHostKey = "LocalBackendMeasurementHost";
inline constexpr const char* kIIDSenderKey = "LocalBackendIIDSender";
inline constexpr const char* kIIDSenderValue = "duzive.com/iid";

// The identity of the one app the local backend serves. These are public identifiers, not
// secrets, and settings: the defaults name nothing real.
struct AppIdentity {
  std::string apiKey = "local-api-key";
  std::string clientId = "100000000001-local.apps.localhost";
  std::string senderId = "100000000001";
  std::string projectId = "vod-local";
  std::string appId = "1:100000000001:ios:6c6f63616c"; // version 1, sender, "ios", hex fingerprint
  std::string bundleId = "org.vod.tasks";
  // The realtime database namespace; its host is "<namespace>.db.localhost".
  std::string databaseNamespace = "vod-local";
  std::string storageBucket = "vod-local-bucket";
};

struct ClientConfig {
  AppIdentity identity;
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;
  std::filesystem::path caFile;
  uint16_t pushGatewayPort = 0;
  uint16_t pushSocketPort = 0; // not written when 0

  std::string backendURL() const;      // https://localhost:<httpsPort>
  std::string backendHTTPURL() const;  // http://localhost:<httpPort>
  std::string databaseURL() const;     // https://<namespace>.db.localhost:<httpsPort>
  std::string logURL() const;          // https://localhost:<httpsPort>/log
  std::string accountHost() const;     // accounts.localhost:<httpsPort>
  std::string secureTokenHost() const; // securetoken.localhost:<httpsPort>
  std::string storageHost() const;     // storage.localhost:<httpsPort>
  std::string pushGatewayHost() const; // localhost:<pushGatewayPort>
  std::string pushSocketHost() const;  // pushsocket.localhost:<pushSocketPort>
  std::string measurementHost() const; // measurement.localhost:<httpsPort>
};

// Writes the configuration as an XML property list at `path`, replacing it atomically (mode 0644).
OptionalError writeClientConfig(const std::filesystem::path& path, const ClientConfig& config);

} // namespace vod::backend
