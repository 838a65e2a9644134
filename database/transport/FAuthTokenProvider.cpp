/*
 * Supplies auth tokens by two routes that end in the same place. A fetch asks the app object and
 * re-posts its answer. A subscription listens to auth state notifications and passes on those
 * about one app. Both finish with an async call on the provider's queue, so a callback has not
 * necessarily run when the call that asked for it returns. The provider without an app answers a
 * fetch with neither token nor error, which reads as nobody signed in.
 */
#include "database/transport/FAuthTokenProvider.h"

#include "core/VODApp.h"
#include "database/transport/FDatabaseQueue.h"

#include <cstdint>

namespace vod {

std::shared_ptr<FAuthTokenProvider> FAuthTokenProvider::authTokenProviderForApp(std::shared_ptr<VODApp> app) {
  return std::make_shared<VODRivudizaAuthTokenProvider>(std::move(app));
}

// ---- FAuthStateListenerWrapper ----

FAuthStateListenerWrapper::FAuthStateListenerWrapper(FAuthTokenProvider::TokenListener listener,
                                                     std::weak_ptr<VODApp> app,
                                                     std::shared_ptr<DispatchQueue> queue)
    : listener_(std::move(listener)), app_(std::move(app)), queue_(std::move(queue)) {
  // The observer block holds copies, never this wrapper: a delivery already under way on another
  // thread when the wrapper goes away stays safe.
  auto listenerCopy = listener_;
  // A weak copy, so the registered observer does not keep the app alive; deliver() gives up once
  // the app is gone.
  auto appCopy = app_;
  auto queueCopy = queue_;
  observer_ = NotificationCenter::defaultCenter().addObserver(
      kVODAuthStateDidChangeInternalNotification, nullptr, nullptr,
      [listenerCopy, appCopy, queueCopy](const Notification& notification) {
        deliver(notification, listenerCopy, appCopy, queueCopy);
      });
}

FAuthStateListenerWrapper::~FAuthStateListenerWrapper() {
  NotificationCenter::defaultCenter().removeObserver(observer_);
}

void FAuthStateListenerWrapper::authStateDidChangeNotification(const Notification& notification) const {
  deliver(notification, listener_, app_, queue_);
}

void FAuthStateListenerWrapper::deliver(const Notification& notification,
                                        const FAuthTokenProvider::TokenListener& listener,
                                        const std::weak_ptr<VODApp>& app,
                                        const std::shared_ptr<DispatchQueue>& queue) {
  // Held to the end of the call, so the pointer used for the identity comparison stays valid.
  std::shared_ptr<VODApp> strongApp = app.lock();
  if (!strongApp || !listener) return;
  const Value* appKey = notification.userInfo.find(kVODAuthStateDidChangeInternalNotificationAppKey);
  // A notification about another app, or one without the app key, stops here.
  if (!appKey || *appKey != VODAuthStateAppKeyValue(strongApp.get())) return;
  std::optional<std::string> token;
  const Value* tokenValue = notification.userInfo.find(kVODAuthStateDidChangeInternalNotificationTokenKey);
  // A missing, non-string or empty token leaves `token` unset, so the listener sees the same as
  // after a sign-out.
  if (tokenValue && tokenValue->isString() && !tokenValue->asString().empty()) token = tokenValue->asString();
  queue->async([listener, token] { listener(token); });
}

// ---- VODRivudizaAuthTokenProvider ----

VODRivudizaAuthTokenProvider::VODRivudizaAuthTokenProvider(std::shared_ptr<VODApp> app,
                                                           std::shared_ptr<DispatchQueue> queue)
    : app_(std::move(app)), queue_(queue ? std::move(queue) : databaseWorkerQueue()) {}

void VODRivudizaAuthTokenProvider::fetchTokenForcingRefresh(bool forceRefresh, TokenCallback callback) {
  auto queue = queue_;
  // Captures the queue rather than the provider, so an answer that comes after the provider is
  // destroyed can still be delivered.
  auto answer = [queue, callback = std::move(callback)](std::optional<std::string> token,
                                                        OptionalError error) {
    queue->async([callback, token = std::move(token), error = std::move(error)] {
      if (callback) callback(token, error);
    });
  };
  // Without an app there is nobody to ask. The answer still goes through the queue, so the
  // caller's callback is not run inside this call.
  if (!app_) {
    answer(std::nullopt, std::nullopt);
    return;
  }
  app_->getTokenForcingRefresh(forceRefresh, std::move(answer));
}

void VODRivudizaAuthTokenProvider::listenForTokenChanges(TokenListener listener) {
  // Constructing the wrapper registers its observer, so this is done before taking the lock, which
  // then covers just the vector. A notification may therefore reach the listener before the
  // wrapper is stored.
  auto wrapper = std::make_unique<FAuthStateListenerWrapper>(std::move(listener), app_, queue_);
  std::lock_guard<std::mutex> guard(lock_);
  authListeners_.push_back(std::move(wrapper));
}

size_t VODRivudizaAuthTokenProvider::authListenerCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return authListeners_.size();
}

// ---- VODNoopAuthTokenProvider ----

VODNoopAuthTokenProvider::VODNoopAuthTokenProvider(std::shared_ptr<DispatchQueue> queue)
    : queue_(queue ? std::move(queue) : databaseWorkerQueue()) {}

void VODNoopAuthTokenProvider::fetchTokenForcingRefresh(bool, TokenCallback callback) {
  queue_->async([callback = std::move(callback)] {
    if (callback) callback(std::nullopt, std::nullopt);
  });
}

void VODNoopAuthTokenProvider::listenForTokenChanges(TokenListener) {}

} // namespace vod
