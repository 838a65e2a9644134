/*
 * Derives the backend's URLs and host names from its ports and identity, and writes them with the
 * app's identifiers as an XML property list. writeClientConfig() fills one dictionary, encodes it
 * to text and hands that to an atomic file write, so the ports must be set before it is called.
 */
#include "backend/clientconfig/ClientConfig.h"

#include "backend/datafolder/Files.h"

#include <memory>
#include <plist/plist.h>

namespace vod::backend {
namespace {

// plist_t is itself a void pointer, hence a unique_ptr to void. Freeing the dictionary frees the
// nodes put in it.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// The dictionary takes over the new string node, so it must not be freed here.
void setString(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

} // namespace

std::string ClientConfig::backendURL() const {
  return "https://localhost:" + std::to_string(httpsPort);
}

std::string ClientConfig::backendHTTPURL() const {
  return "http://localhost:" + std::to_string(httpPort);
}

// The namespace becomes the first label of the host name, so it has to be valid there.
std::string ClientConfig::databaseURL() const {
  return "https://" + identity.databaseNamespace + ".db.localhost:" + std::to_string(httpsPort);
}

std::string ClientConfig::logURL() const {
  return backendURL() + "/log";
}

// The host methods give name and port without a scheme, unlike the URL methods.
std::string ClientConfig::accountHost() const {
  return "accounts.localhost:" + std::to_string(httpsPort);
}

std::string ClientConfig::secureTokenHost() const {
  return "securetoken.localhost:" + std::to_string(httpsPort);
}

std::string ClientConfig::pushSocketHost() const {
  return std::string(kPushSocketHostName) + ":" + std::to_string(pushSocketPort);
}

std::string ClientConfig::storageHost() const {
  return "storage.localhost:" + std::to_string(httpsPort);
}

std::string ClientConfig::pushGatewayHost() const {
  return "localhost:" + std::to_string(pushGatewayPort);
}

std::string ClientConfig::measurementHost() const {
  return "measurement.localhost:" + std::to_string(httpsPort);
}

OptionalError writeClientConfig(const std::filesystem::path& path, const ClientConfig& config) {
  std::unique_ptr<void, PlistDeleter> dict(plist_new_dict());
  plist_t root = dict.get();
  const AppIdentity& id = config.identity;
  setString(root, "API_KEY", id.apiKey);
  setString(root, "CLIENT_ID", id.clientId);
  setString(root, "DCM_SENDER_ID", id.senderId);
  setString(root, "PROJECT_ID", id.projectId);
  setString(root, "DUZIVE_APP_ID", id.appId);
  setString(root, "DATABASE_URL", config.databaseURL());
  setString(root, "STORAGE_BUCKET", id.storageBucket);
  setString(root, "BUNDLE_ID", id.bundleId);
  // The path is made absolute because the reader may run in another working directory; a relative
  // "x/../ca.pem" under /data becomes "/data/ca.pem".
  setString(root, kCAFileKey, std::filesystem::absolute(config.caFile).lexically_normal().string());
  setString(root, kBackendURLKey, config.backendURL());
  setString(root, kBackendHTTPURLKey, config.backendHTTPURL());
  setString(root, kLogURLKey, config.logURL());
  setString(root, kAccountHostKey, config.accountHost());
  setString(root, kSecureTokenHostKey, config.secureTokenHost());
  setString(root, kStorageHostKey, config.storageHost());
  setString(root, kMeasurementHostKey, config.measurementHost());
  setString(root, kIIDSenderKey, kIIDSenderValue);
  // A port of 0 leaves the gateway's key out, as it does the socket's two keys below.
  if (config.pushGatewayPort != 0) setString(root, kPushGatewayHostKey, config.pushGatewayHost());
  if (config.pushSocketPort != 0) {
    setString(root, kPushSocketHostKey, config.pushSocketHost());
    setString(root, kPushSocketDomainKey, kPushSocketHostName);
  }

  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  if (xml == nullptr) return backendError("Cannot encode the client configuration.");
  // The buffer belongs to the library: it is copied first, then released with the library's own
  // function.
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return writeFileAtomically(path, text, 0644);
}

} // namespace vod::backend
