// Token registration, "POST /dcm/register4": the stand-in of the service that gives an install's
// key pair a registration token per (sender, scope) and takes tokens back.
//
// The body is a form (application/x-www-form-urlencoded; names and values percent-decoded, "+" as
// a space). Every request must carry "Authorization: DeviceLogin <device id>:<secret>" of a device
// that checked in (else 401), a "device" item naming that device (else 401) and an "app" header
// equal to the "app" item (else 400), plus "X-scope" and "X-kid" (else 400). Key items: with
// "pub2" (standard base64 of the PKCS#1 public key, lines broken by CR LF), "appid" must be the
// instance ID of that key and "sig" (web-safe base64) a valid RSA-SHA256 signature over
// "<app>\n<pub2 as sent>"; an appid stays bound to the first key it was seen with. Any of these
// wrong is answered 403.
//
// A fetch (with "sender" and key items; without key items 403) answers "token=<X-kid>:<token>",
// the token kept for (device, app, appid, sender, X-scope), made on first request. A delete
// ("delete=true") with key items drops the appid's tokens of that scope ("*": all of them); without
// key items and with scope "rcm" it drops every token of the device for the app. Both answer
// "deleted=<app>".
//
// A fetch that carries "apns_token" records it as the push token of the token it answers (the push
// gateway looks it up, see pushTokenFor).
//
// Tokens and bound keys are kept in SQLite (<data dir>/registration/tokens.sqlite), bound
// parameters only, so they survive a restart. The "Authorization" header is never recorded or
// logged.
//
// Test controls: the most recent requests (RecentRecords.h; headers without "Authorization", items in order),
// failing the next N requests with a status, answering the next K fetches "Error=PHONE_REGISTRATION_ERROR",
// the form of the next fetched token, and a scripted next reply.
//
// Threading: safe for concurrent use.
#pragma once

#include "backend/http/Http.h"
#include "backend/http/RecentRecords.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vod::backend {

class Router;

struct RegistrationRequest {
  HeaderList headers; // without "Authorization"
  std::vector<std::pair<std::string, std::string>> items;
  std::string body;
  // The first item of that name, or nullopt.
  std::optional<std::string> item(std::string_view name) const;
  // What is kept of `request` before it is handled: its headers but "Authorization" and its body.
  static RegistrationRequest keptOf(const HttpRequest& request);
  // The bytes the record holds, as the recent-records bound counts them.
  size_t bytes() const;
};

class RegistrationService {
 public:
  // True when the device id and secret belong to a device that checked in.
  using DeviceCheck = std::function<bool(int64_t deviceId, int64_t secret)>;

  // How the next fetched token is written.
  enum class TokenForm {
    kStandard,  // "<kid>:<token>"
    kSync,      // "|ID|<kid>|SYNC|:<token>"
    kReset,     // "|ID|<kid>|RST|:<token>"
    kBare,      // "<token>" (neither form)
    kFourParts, // "|ID|<kid>|SYNC" (neither form)
  };

  explicit RegistrationService(DeviceCheck deviceCheck);
  ~RegistrationService();
  RegistrationService(const RegistrationService&) = delete;
  RegistrationService& operator=(const RegistrationService&) = delete;

  OptionalError open(const std::filesystem::path& dataDir);
  void close();
  void registerRoutes(Router& router);
  HttpResponse handle(const HttpRequest& request);

  // The push token recorded with a registration token that is still kept, or nullopt.
  std::optional<std::string> pushTokenFor(const std::string& registrationToken) const;

  // Test controls.
  std::vector<RegistrationRequest> requests() const;
  void failNext(int count, int status = 500);
  void phoneRegistrationErrors(int count);
  void setNextTokenForm(TokenForm form);
  // The next request (after the credentials check) is answered with this status and body.
  void scriptNextReply(int status, std::string body);
  // A registration token of no real install whose push token is `pushToken` (for benchmarks and
  // tests of the push gateway that need no instance identity); empty when the store is closed.
  std::string issueTokenForTesting(const std::string& pushToken);
  // A registration token of `device` for `app`, fetched for `sender` (tests of the services that
  // send to tokens); empty when the store is closed.
  std::string issueTokenForTesting(int64_t device, const std::string& app, const std::string& sender);
  // Tokens kept, in all or for one appid.
  size_t tokenCount(const std::optional<std::string>& appid = std::nullopt) const;
  // The device and app a registration token that is still kept was given to, or nullopt.
  std::optional<std::pair<int64_t, std::string>> tokenOwner(const std::string& registrationToken) const;
  // The sender a registration token that is still kept was given for ("sender" of its fetch), or nullopt.
  std::optional<std::string> tokenSender(const std::string& registrationToken) const;

 private:
  struct Store;
  HttpResponse handleLocked(const HttpRequest& request, RegistrationRequest& recorded);

  const DeviceCheck deviceCheck_;
  mutable std::mutex mutex_;
  std::unique_ptr<Store> store_;
  RecentRecords<RegistrationRequest> requests_;
  int failCount_ = 0;
  int failStatus_ = 500;
  int phoneRegistrationErrors_ = 0;
  std::deque<TokenForm> forms_;
  std::optional<std::pair<int, std::string>> scripted_;
};

} // namespace vod::backend
