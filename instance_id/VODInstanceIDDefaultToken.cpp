// The default token of the app's own sender (scope "*"), its retries and notifications, the
// push-service token, and the sandbox decision.
#include "core/VODAppEnvironmentUtil.h"
#include "core/VODComponentRegistry.h"
#include "instance_id/VODInstanceID.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Plist.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace vod {
namespace {

// Asked anew at each use, so the answer follows the component table rather than being fixed at
// start-up.
bool messagingIsPresent() {
  return VODComponentRegistry::hasComponent(kVODComponentMessaging);
}

// The object is optional; without one the notification goes out with an empty userInfo.
void enqueueNotification(const char* name, std::optional<Value> object) {
  Dictionary userInfo;
  if (object) userInfo.set(kVODInstanceIDNotificationObjectKey, std::move(*object));
  // Merging by name alone would drop a newer token behind an older one: nothing is merged.
  NotificationQueue::defaultQueue().enqueue(Notification{name, nullptr, std::move(userInfo)},
                                            NotificationQueue::kCoalesceNone);
}

// Guards both the test environment and the remembered decision below. The two values are allocated
// once and never freed, so they stay usable while other statics are being destroyed at exit.
std::mutex gEnvironmentMutex;
std::optional<VODInstanceIDAppEnvironment>& environmentForTesting() {
  static auto* environment = new std::optional<VODInstanceIDAppEnvironment>();
  return *environment;
}
std::optional<bool>& productionDecision() {
  static auto* decision = new std::optional<bool>();
  return *decision;
}

VODInstanceIDAppEnvironment platformEnvironment() {
  VODInstanceIDAppEnvironment environment;
  environment.isSimulator = [] { return VODAppEnvironmentUtil::isSimulator(); };
  environment.isFromAppStore = [] { return VODAppEnvironmentUtil::isFromAppStore(); };
  environment.bundlePath = [] { return Bundle::main()->bundlePath(); };
  return environment;
}

// Decides whether the app uses the production push service. Simulator and App Store builds answer
// true at once; otherwise the embedded provisioning profile is read. Each step that finds nothing
// usable also answers true, so only a profile that plainly says "development" gives false.
bool decideProduction(const VODInstanceIDAppEnvironment& environment) {
  if (environment.isSimulator && environment.isSimulator()) {
    VODInstanceID::logAPNSConfigurationError(
        "Running InstanceID on a simulator doesn't have APNS. Use prod profile by default.");
    return true;
  }
  if (environment.isFromAppStore && environment.isFromAppStore()) return true;
  std::filesystem::path file = (environment.bundlePath ? environment.bundlePath() : std::filesystem::path()) /
                               "embedded.mobileprovision";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) bytes.clear();
  }
  if (bytes.empty()) {
    VODInstanceID::logAPNSConfigurationError(
        format("Error while reading embedded mobileprovision %@", file.string()));
    return true;
  }
  // The profile is a property list wrapped in a binary signed container. Bytes that are zero or
  // not ASCII become dots so the whole can be searched and parsed as text. The swap is one for
  // one, so a two-byte UTF-8 letter inside the plist turns into "..".
  for (char& c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || u >= 128) c = '.';
  }
  size_t begin = bytes.find("<plist");
  // The closing tag is searched from the opening one on, so a stray match earlier in the container
  // cannot give an end before the beginning.
  size_t end = begin == std::string::npos ? std::string::npos : bytes.find("</plist>", begin);
  if (end == std::string::npos) return true;
  // The substring stops just before the closing tag, which is then put back to make a complete
  // document.
  std::string plistText = bytes.substr(begin, end - begin) + "</plist>";
  if (plistText.empty()) {
    VODInstanceID::logAPNSConfigurationError("Couldn't read plist fetched from embedded mobileprovision");
    return true;
  }
  Result<Value> plist = readPlist(std::string_view(plistText));
  if (!plist.ok() || !plist.value().isDictionary()) {
    std::string why = plist.ok() ? std::string("not a dictionary") : plist.error().description();
    VODInstanceID::logAPNSConfigurationError(format("Error while converting assumed plist to dict %@", why));
    return true;
  }
  const Dictionary& profile = plist.value().asDictionary();
  // Only logged; a device list does not affect the result.
  if (profile.find("ProvisionedDevices")) {
    VOD_IID_LOG_DEBUG(
        3012, "Provisioning profile has specifically provisioned devices, most likely a Dev profile.");
  }
  std::string apsEnvironment;
  if (const Value* entitlements = profile.find("Entitlements");
      entitlements && entitlements->isDictionary()) {
    const Value* aps = entitlements->find("aps-environment");
    if (aps && aps->isString()) apsEnvironment = aps->asString();
  }
  VOD_IID_LOG_DEBUG(3013, "APNS Environment in profile: %@", apsEnvironment);
  if (apsEnvironment.empty()) {
    VODInstanceID::logAPNSConfigurationError("No aps-environment set. If testing on a device APNS is not "
                                             "correctly configured. Please recheck your "
                                             "provisioning profiles. If testing on a simulator this is fine "
                                             "since APNS doesn't work on the simulator.");
    return true;
  }
  // An exact, case-sensitive match: "development" gives false, "production" or any other non-empty
  // value gives true.
  return apsEnvironment != "development";
}

} // namespace

void VODInstanceID::setAppEnvironmentForTesting(std::optional<VODInstanceIDAppEnvironment> environment) {
  std::lock_guard lock(gEnvironmentMutex);
  environmentForTesting() = std::move(environment);
  // Forget the decision, or isProductionApp() would keep answering for the previous environment.
  productionDecision().reset();
}

// Decided once, then remembered until the test environment is replaced. The lock is held while the
// environment's hooks run, so a hook must not call back into this method or
// setAppEnvironmentForTesting().
bool VODInstanceID::isProductionApp() {
  std::lock_guard lock(gEnvironmentMutex);
  if (!productionDecision()) {
    productionDecision() = decideProduction(environmentForTesting().value_or(platformEnvironment()));
  }
  return *productionDecision();
}

bool VODInstanceID::isSandboxApp() {
  return !isProductionApp();
}

// A push setup problem is an error only for an app that has messaging; for others it stays at
// debug level.
void VODInstanceID::logAPNSConfigurationError(const std::string& message) {
  if (messagingIsPresent()) {
    VOD_IID_LOG_ERROR(3014, "%@", message);
  } else {
    VOD_IID_LOG_DEBUG(3015, "%@", message);
  }
}

// ---- State (main queue)

std::optional<std::string> VODInstanceID::defaultRCMToken() const {
  // The fields behind these getters have no lock; keeping every access on the main queue is what
  // protects them.
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return defaultRCMToken_;
}
int64_t VODInstanceID::retryCountForDefaultToken() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return retryCountForDefaultToken_;
}
bool VODInstanceID::isFetchingDefaultToken() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return isFetchingDefaultToken_;
}
bool VODInstanceID::isDefaultTokenFetchScheduled() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return isDefaultTokenFetchScheduled_;
}
std::optional<std::string> VODInstanceID::APNSTupleString() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return APNSTupleString_;
}

// ---- Default token

std::optional<std::string> VODInstanceID::cachedTokenIfAvailable() {
  std::string sender = rcmSenderID();
  if (sender.empty()) return std::nullopt;
  auto info = tokenManager_->cachedTokenInfoWithAuthorizedEntity(sender, kVODInstanceIDDefaultTokenScope);
  if (!info || info->token().empty()) return std::nullopt;
  return info->token();
}

bool VODInstanceID::canFetchDefaultToken() const {
  return !rcmSenderID().empty();
}

void VODInstanceID::setDefaultRCMToken(std::optional<std::string> token) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Setting the same value again is silent. Clearing the token is stored but not announced either,
  // since there is no token to send.
  if (token == defaultRCMToken_) return;
  defaultRCMToken_ = token;
  if (token) enqueueNotification(kVODInstanceIDDefaultDCMTokenNotification, Value(*token));
}

// Never waits: it answers from the cache, and on a miss starts a fetch on the main queue and
// returns nullopt. The caller learns of the fetched token through the notifications.
std::optional<std::string> VODInstanceID::token() {
  if (rcmSenderID().empty()) return std::nullopt;
  std::optional<std::string> cached = cachedTokenIfAvailable();
  if (!cached) {
    std::weak_ptr<VODInstanceID> weak = weak_from_this();
    onMainQueue([weak] {
      // The sender is checked again because this block may run later than the check above.
      if (auto self = weak.lock(); self && self->canFetchDefaultToken()) self->fetchDefaultToken();
    });
  }
  return cached;
}

void VODInstanceID::fetchDefaultToken() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (isFetchingDefaultToken_) return;
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  // Runs only at the end of the whole retry chain, with a token or with the last error. It has to
  // arrive on the main queue, which setDefaultRCMToken() checks.
  defaultTokenWithHandler([weak](std::optional<std::string> token, OptionalError error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      VOD_IID_LOG_ERROR(3007, "Failed to retrieve the default DCM token after %zd retries",
                        static_cast<long>(self->retryCountForDefaultToken_));
      return;
    }
    VOD_IID_LOG_DEBUG(3008, "Got default token %@", VODInstanceIDTokenPrefixForLog(token.value_or("")));
    // Read before setDefaultRCMToken() overwrites it; otherwise the comparison below would never
    // see a change and the refresh notification would not be sent.
    std::optional<std::string> previous = self->defaultRCMToken_;
    self->setDefaultRCMToken(token);
    if (token && !token->empty() && token != previous) {
      enqueueNotification(kVODInstanceIDTokenRefreshNotification, Value(*token));
    }
  });
}

// Linear plus exponential delay, capped at the maximum. With a count of 3 it is three times the
// minimum interval plus 8 seconds; once the count reaches its limit, the maximum is used directly.
double VODInstanceID::retryIntervalToFetchDefaultToken() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  int64_t count = retryCountForDefaultToken_;
  if (count >= kMaxRetryCountForDefaultToken) return kMaxRetryIntervalForDefaultTokenInSeconds;
  return std::min(kMinIntervalForDefaultTokenRetry * static_cast<double>(count) + std::pow(2.0, count),
                  kMaxRetryIntervalForDefaultTokenInSeconds);
}

// Fetches the default token and keeps at it until it succeeds or the retry limit is reached. One
// chain runs at a time: a call made while a fetch is running or scheduled returns at once, and its
// handler is not called.
void VODInstanceID::defaultTokenWithHandler(TokenHandler handler) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (isFetchingDefaultToken_ || isDefaultTokenFetchScheduled_) return;
  Dictionary options;
  if (messagingIsPresent() && apnsTokenData_) {
    // The sandbox rule must stay the same as in setAPNSToken(). The completion compares a tuple
    // built from this flag with the one stored there, and a lasting difference would cause refetch
    // after refetch.
    bool sandbox = apnsTokenType_ == kVODInstanceIDAPNSTokenTypeSandbox ||
                   (apnsTokenType_ == kVODInstanceIDAPNSTokenTypeUnknown && isSandboxApp());
    options.set(kVODInstanceIDTokenOptionsAPNSKey, Value(*apnsTokenData_));
    options.set(kVODInstanceIDTokenOptionsAPNSIsSandboxKey, Value(sandbox));
  }
  isFetchingDefaultToken_ = true;
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  tokenWithAuthorizedEntity(
      rcmSenderID(), kVODInstanceIDDefaultTokenScope, options,
      [weak, options, handler](std::optional<std::string> token, OptionalError error) {
        auto self = weak.lock();
        if (!self) return;
        self->isFetchingDefaultToken_ = false;
        if (error) {
          VOD_IID_LOG_ERROR(3009, "Failed to fetch default token %@", *error);
          // Sent for each failed attempt, not just the last one.
          enqueueNotification(kVODInstanceIDDefaultDCMTokenFailNotification, error->asValue());
          // Counted before the limit is tested: starting from zero with a limit of N, the Nth
          // failure goes to the handler, after N - 1 retries. The delay below uses the new count
          // too, so the first retry waits for a count of 1.
          self->retryCountForDefaultToken_ =
              std::min(self->retryCountForDefaultToken_ + 1, kMaxRetryCountForDefaultToken);
          if (self->retryCountForDefaultToken_ >= kMaxRetryCountForDefaultToken) {
            if (handler) handler(std::nullopt, error);
            return;
          }
          // Keeps other callers out while the timer runs, because the fetching flag is already
          // cleared.
          self->isDefaultTokenFetchScheduled_ = true;
          self->timers()->schedule(self->retryIntervalToFetchDefaultToken(), [weak, handler] {
            // The state belongs to the main queue, so the timer's callback moves there before
            // touching it.
            DispatchQueue::main()->async([weak, handler] {
              auto self = weak.lock();
              if (!self) return;
              // Must be cleared before the call below, whose first check would otherwise return
              // and end the chain.
              self->isDefaultTokenFetchScheduled_ = false;
              self->defaultTokenWithHandler(handler);
            });
          });
          return;
        }
        std::optional<std::string> tuple;
        const Value* apnsToken = options.find(kVODInstanceIDTokenOptionsAPNSKey);
        const Value* sandbox = options.find(kVODInstanceIDTokenOptionsAPNSIsSandboxKey);
        if (apnsToken && apnsToken->isData()) {
          tuple = VODInstanceIDAPNSTupleStringForTokenAndServerType(apnsToken->asData(),
                                                                    sandbox && sandbox->asBool());
        }
        // The push token changed during the fetch, so this result is dropped and fetched again.
        // Example: the request went out without a push token and setAPNSToken() stored one
        // meanwhile; its own fetch was turned away because this one was running. The messaging
        // check matters: without messaging the options never carry a push token, so the tuples
        // would differ every time and the refetching would not end.
        if ((tuple || self->APNSTupleString_) && tuple != self->APNSTupleString_ && messagingIsPresent()) {
          self->isDefaultTokenFetchScheduled_ = true;
          VOD_IID_LOG_DEBUG(3016,
                            "Received APNS token while fetching default token. Refetching default token.");
          DispatchQueue::main()->async([weak, handler] {
            auto self = weak.lock();
            if (!self) return;
            self->isDefaultTokenFetchScheduled_ = false;
            self->defaultTokenWithHandler(handler);
          });
          return;
        }
        VOD_IID_LOG_INFO(3010, "Successfully fetched default token.");
        if (handler) handler(token, std::nullopt);
      });
}

// ---- Push-service token

void VODInstanceID::setAPNSToken(const std::optional<Bytes>& deviceToken, int64_t type) {
  std::weak_ptr<VODInstanceID> weak = weak_from_this();
  onMainQueue([weak, deviceToken, type] {
    auto self = weak.lock();
    if (!self) return;
    if (deviceToken) {
      if (self->apnsTokenData_ == deviceToken) {
        VOD_IID_LOG_DEBUG(3011, "Trying to reset APNS token to the same value. Will return");
        return;
      }
      self->apnsTokenType_ = type;
      bool sandbox = type == kVODInstanceIDAPNSTokenTypeSandbox ||
                     (type == kVODInstanceIDAPNSTokenTypeUnknown && self->isSandboxApp());
      self->apnsTokenData_ = deviceToken;
      // The tuple is set before any fetch starts, as it is what a fetch is compared with on
      // completion.
      self->APNSTupleString_ = VODInstanceIDAPNSTupleStringForTokenAndServerType(*deviceToken, sandbox);
      self->tokenManager_->updateToAPNSDeviceToken(*deviceToken, sandbox);
      if (messagingIsPresent()) enqueueNotification(kVODInstanceIDAPNSTokenNotification, Value(*deviceToken));
    }
    // Checked after the token manager has been updated, so it sees the cache as that call left it.
    // A token missing either in memory or in the cache is reason enough to fetch.
    if ((!self->defaultRCMToken_ || !self->cachedTokenIfAvailable()) && self->canFetchDefaultToken()) {
      self->fetchDefaultToken();
    }
  });
}

} // namespace vod
