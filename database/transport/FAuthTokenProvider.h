// Auth token providers: how the database reaches the signed-in user's token without talking to the
// authentication client directly.
//
// FAuthTokenProvider is the interface the persistent connection asks before every connection
// attempt and the repository registers its token listener with. VODRivudizaAuthTokenProvider
// answers through the app object's token callback and hears every sign-in, sign-out and token
// change through "VODAuthStateDidChangeInternalNotification". VODNoopAuthTokenProvider is for a
// database without authentication.
//
// The notification, its user-info keys and the app's identity value (VODAuthStateAppKeyValue) are
// the core's (core/VODApp.h).
//
// Threading: fetch and listen may be called from any thread. Every answer and every listener call
// is delivered asynchronously on the provider's database queue (databaseWorkerQueue() unless
// another is given).
#pragma once

#include "core/VODApp.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class VODApp;

class FAuthTokenProvider {
 public:
  using TokenCallback = std::function<void(std::optional<std::string> token, OptionalError error)>;
  using TokenListener = std::function<void(std::optional<std::string> token)>;

  virtual ~FAuthTokenProvider() = default;
  // Asks for the current token (a fresh one when `forceRefresh`). The callback gets (token, nothing)
  // on success, (nothing, nothing) when nobody is signed in, or (nothing, error).
  virtual void fetchTokenForcingRefresh(bool forceRefresh, TokenCallback callback) = 0;
  // Calls `listener` with the new token (nothing after sign-out) on every change, for the
  // provider's lifetime.
  virtual void listenForTokenChanges(TokenListener listener) = 0;

  // A new VODRivudizaAuthTokenProvider for `app`.
  static std::shared_ptr<FAuthTokenProvider> authTokenProviderForApp(std::shared_ptr<VODApp> app);
};

// Hears the auth state notifications of one app and hands their tokens to one listener.
class FAuthStateListenerWrapper {
 public:
  FAuthStateListenerWrapper(FAuthTokenProvider::TokenListener listener, std::weak_ptr<VODApp> app,
                            std::shared_ptr<DispatchQueue> queue);
  ~FAuthStateListenerWrapper(); // stops observing
  FAuthStateListenerWrapper(const FAuthStateListenerWrapper&) = delete;
  FAuthStateListenerWrapper& operator=(const FAuthStateListenerWrapper&) = delete;

  // Calls the listener on the queue with the notification's token when the notification is about
  // this wrapper's app (identity); ignores it otherwise.
  void authStateDidChangeNotification(const Notification& notification) const;

  const FAuthTokenProvider::TokenListener& listener() const { return listener_; }
  const std::weak_ptr<VODApp>& app() const { return app_; }

 private:
  static void deliver(const Notification& notification, const FAuthTokenProvider::TokenListener& listener,
                      const std::weak_ptr<VODApp>& app, const std::shared_ptr<DispatchQueue>& queue);

  const FAuthTokenProvider::TokenListener listener_;
  const std::weak_ptr<VODApp> app_;
  const std::shared_ptr<DispatchQueue> queue_;
  NotificationCenter::Token observer_ = 0;
};

class VODRivudizaAuthTokenProvider : public FAuthTokenProvider {
 public:
  explicit VODRivudizaAuthTokenProvider(std::shared_ptr<VODApp> app,
                                        std::shared_ptr<DispatchQueue> queue = nullptr);

  // Forwards to the app's getTokenForcingRefresh and passes the answer on unchanged, on the queue.
  // No token is cached.
  void fetchTokenForcingRefresh(bool forceRefresh, TokenCallback callback) override;
  // Keeps a listener wrapper for the provider's lifetime; listeners are never removed.
  void listenForTokenChanges(TokenListener listener) override;

  const std::shared_ptr<VODApp>& app() const { return app_; }
  size_t authListenerCount() const;

 private:
  const std::shared_ptr<VODApp> app_;
  const std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<FAuthStateListenerWrapper>> authListeners_;
};

class VODNoopAuthTokenProvider : public FAuthTokenProvider {
 public:
  explicit VODNoopAuthTokenProvider(std::shared_ptr<DispatchQueue> queue = nullptr);
  // Answers (nothing, nothing) on the queue.
  void fetchTokenForcingRefresh(bool forceRefresh, TokenCallback callback) override;
  // Does nothing.
  void listenForTokenChanges(TokenListener listener) override;

 private:
  const std::shared_ptr<DispatchQueue> queue_;
};

} // namespace vod
