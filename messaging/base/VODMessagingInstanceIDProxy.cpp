/*
 * Forwards messaging's token requests to the instance ID component and reads check-in values from
 * it. Every call obtains the component through one lookup, made under a lock and remembered for
 * the whole process until it is reset. The check-in accessors share a single validity filter over
 * either an override or the component's cached values, so without a valid check-in they yield
 * nothing.
 */
#include "messaging/base/VODMessagingInstanceIDProxy.h"

#include "core/VODComponentRegistry.h"

#include <mutex>

namespace vod {
namespace {

struct Resolved {
  std::mutex mutex;
  // Kept apart from the pointer so that a lookup that found nothing is remembered too, instead of
  // being repeated on each call.
  bool done = false;
  std::shared_ptr<VODInstanceIDInterop> instanceID;
};

Resolved& resolved() {
  // Never deleted, so it stays usable by code that runs during static destruction.
  static auto* state = new Resolved;
  return *state;
}

std::shared_ptr<VODInstanceIDInterop> lookUp() {
  std::optional<VODComponent> component = VODComponentRegistry::componentNamed(kVODComponentInstanceID);
  // The component may be registered without this factory, which is therefore tested before it is
  // called.
  if (!component || !component->instanceID) return nullptr;
  return component->instanceID();
}

} // namespace

std::shared_ptr<VODInstanceIDInterop> VODMessagingInstanceIDProxy::instanceIDProxy() {
  Resolved& state = resolved();
  // Held across the lookup, so concurrent first callers resolve once. The mutex is not recursive:
  // code run by lookUp must not come back here.
  std::lock_guard lock(state.mutex);
  if (!state.done) {
    state.instanceID = lookUp();
    state.done = true;
  }
  return state.instanceID;
}

void VODMessagingInstanceIDProxy::resetForTesting() {
  Resolved& state = resolved();
  std::lock_guard lock(state.mutex);
  state.done = false;
  // Callers that already hold the shared pointer keep their object; only the next lookup starts
  // over.
  state.instanceID.reset();
}

void VODMessagingInstanceIDProxy::setAPNSToken(const Bytes& deviceToken, int64_t type) {
  if (auto instanceID = instanceIDProxy()) instanceID->setAPNSToken(deviceToken, type);
}

std::optional<std::string> VODMessagingInstanceIDProxy::token() {
  auto instanceID = instanceIDProxy();
  // nullopt stands both for a missing component and for a component that has no token.
  return instanceID ? instanceID->token() : std::nullopt;
}

void VODMessagingInstanceIDProxy::tokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                            const std::string& scope,
                                                            const Dictionary& options,
                                                            VODInstanceIDInterop::TokenHandler handler) {
  // Without a component the request ends here and the handler is not called.
  if (auto instanceID = instanceIDProxy())
    instanceID->tokenWithAuthorizedEntity(authorizedEntity, scope, options, std::move(handler));
}

void VODMessagingInstanceIDProxy::deleteTokenWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope,
    VODInstanceIDInterop::DeleteHandler handler) {
  if (auto instanceID = instanceIDProxy())
    instanceID->deleteTokenWithAuthorizedEntity(authorizedEntity, scope, std::move(handler));
}

std::optional<VODInstanceIDCheckinValues> VODMessagingCheckinService::checkinPreferences() const {
  // The flag decides, not the stored value, so an override wins whatever it holds and the
  // component is not asked.
  if (overridden_) return override_;
  auto instanceID = VODMessagingInstanceIDProxy::instanceIDProxy();
  if (!instanceID) return std::nullopt;
  return instanceID->cachedCheckinPreferences();
}

std::optional<VODInstanceIDCheckinValues> VODMessagingCheckinService::validCheckin() const {
  std::optional<VODInstanceIDCheckinValues> preferences = checkinPreferences();
  // Values that are present but not marked valid are treated as absent, which leaves the accessors
  // below a single case to test.
  if (!preferences || !preferences->hasValidCheckinInfo) return std::nullopt;
  return preferences;
}

// Starts no loading itself; it only answers whether a valid check-in is available now.
bool VODMessagingCheckinService::tryToLoadPrefetchedCheckinPreferences() {
  return hasValidCheckinInfo();
}

// Each accessor reads the check-in afresh, so values taken by separate calls are not guaranteed to
// belong to the same check-in.
std::optional<std::string> VODMessagingCheckinService::deviceAuthID() const {
  std::optional<VODInstanceIDCheckinValues> checkin = validCheckin();
  if (!checkin) return std::nullopt;
  return checkin->deviceID;
}

std::optional<std::string> VODMessagingCheckinService::secretToken() const {
  std::optional<VODInstanceIDCheckinValues> checkin = validCheckin();
  if (!checkin) return std::nullopt;
  return checkin->secretToken;
}

std::optional<std::string> VODMessagingCheckinService::versionInfo() const {
  std::optional<VODInstanceIDCheckinValues> checkin = validCheckin();
  if (!checkin) return std::nullopt;
  return checkin->versionInfo;
}

std::optional<std::string> VODMessagingCheckinService::digest() const {
  std::optional<VODInstanceIDCheckinValues> checkin = validCheckin();
  if (!checkin) return std::nullopt;
  return checkin->digest;
}

bool VODMessagingCheckinService::hasValidCheckinInfo() const {
  return validCheckin().has_value();
}

} // namespace vod
