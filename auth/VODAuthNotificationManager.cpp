/*
 * Checks once whether a probe notification sent to the app delegate comes back, and claims the
 * pushes meant for authentication. A check opens a list of waiting callbacks, sends the probe on
 * the main queue and starts a timer; canHandleNotification or the timer, whichever is first,
 * answers the list through callBack. The outcome is kept for later callers.
 */
#include "auth/VODAuthNotificationManager.h"

#include "auth/VODAuthAppCredentialManager.h"
#include "auth/VODAuthDispatcher.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "core/VODLogger.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {

VODAuthNotificationManager::VODAuthNotificationManager(
    Delivery delivery, std::shared_ptr<VODAuthAppCredentialManager> appCredentialManager)
    : delivery_(std::move(delivery)), appCredentialManager_(std::move(appCredentialManager)) {}

Dictionary VODAuthNotificationManager::probeNotification() {
  return Dictionary{
      {kVODAuthNotificationKey,
       Value(
           Dictionary{{"warning", Value("This fake notification should be forwarded to Rivudiza Auth.")}})}};
}

void VODAuthNotificationManager::checkNotificationForwardingWithCallback(Callback callback) {
  // An existing list means a check is running. This is tested before the flag below, which is
  // already true while the answer is still open.
  if (pendingCallbacks_) {
    pendingCallbacks_->push_back(std::move(callback));
    return;
  }
  if (hasCheckedNotificationForwarding_) {
    if (callback) callback(isNotificationBeingForwarded_);
    return;
  }
  hasCheckedNotificationForwarding_ = true;
  pendingCallbacks_ = std::make_unique<std::vector<Callback>>();
  pendingCallbacks_->push_back(std::move(callback));
  Delivery delivery = delivery_;
  DispatchQueue::main()->async([delivery] {
    if (!delivery || !delivery(probeNotification())) {
      VODLoggerLogWarning(kVODLoggerServiceAuth, "I-AUT000015",
                          "The UIApplicationDelegate must handle remote notification for phone number "
                          "authentication to work.");
    }
  });
  // The timer does not keep the manager alive. The manager must be owned by a shared_ptr, or this
  // pointer is empty and the time-out does nothing.
  std::weak_ptr<VODAuthNotificationManager> weak = weak_from_this();
  VODAuthDispatcher::sharedInstance().dispatchAfterDelay(timeout_, VODAuthGlobalWorkQueue(), [weak] {
    if (auto manager = weak.lock()) manager->callBack();
  });
}

bool VODAuthNotificationManager::canHandleNotification(const Dictionary& userInfo) {
  const Value* entry = userInfo.find(kVODAuthNotificationKey);
  if (!entry) return false;
  Value value = *entry;
  if (value.isString()) {
    Result<Value> parsed = parseJson(value.asString());
    if (!parsed.ok()) return false;
    value = parsed.value();
  }
  if (!value.isDictionary()) return false;
  const Dictionary& payload = value.asDictionary();
  if (payload.find("warning")) {
    if (!pendingCallbacks_) return false; // a probe back after the time-out is not claimed
    // Set before callBack, which passes this flag on.
    isNotificationBeingForwarded_ = true;
    callBack();
    return true;
  }
  const Value* receipt = payload.find("receipt");
  const Value* secret = payload.find("secret");
  if (!receipt || !secret || !receipt->isString() || !secret->isString() || !appCredentialManager_)
    return false;
  return appCredentialManager_->canFinishVerificationWithReceipt(receipt->asString(), secret->asString());
}

void VODAuthNotificationManager::callBack() {
  if (!pendingCallbacks_) return;
  // Taking the list first ends the check, so a callback that asks again gets the stored answer
  // instead of growing the vector being walked, and a late timer finds nothing to do.
  std::unique_ptr<std::vector<Callback>> callbacks = std::move(pendingCallbacks_);
  for (const Callback& callback : *callbacks)
    if (callback) callback(isNotificationBeingForwarded_);
}

} // namespace vod
