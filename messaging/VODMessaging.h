// VODMessaging: the one entry point of push messaging, one shared object per process, configured
// for the default app only.
//
// Start-up: VODMessaging::load() (called by the app's entry point, with the other components)
// registers messaging in the component table and observes the core's ready notification; for the
// default app it makes the shared facade (which starts its parts), stores "DCM_SENDER_ID" and,
// unless the main bundle's "RivudizaAppDelegateProxyEnabled" is a false number, installs its
// interceptors on the application (VODMessagingRemoteNotificationsProxy). A missing sender id hands
// error -113 to the diagnostics and raises Exception "com.rivudiza.cloudmessaging".
//
// Token road: the device token reaches setAPNSToken (from the application's registration callback,
// through the interceptor), which forwards it to instance identity (type 0). Instance identity's
// notifications "com.rivudiza.iid.notif.rcm-token" and "...refresh-token" set the RCM token; a
// refresh tells the delegate (messagingDidRefreshRegistrationToken) and posts
// "com.rivudiza.messaging.notif.rcm-token-refreshed". Instance identity is reached through the
// component table (VODMessagingInstanceIDProxy); without it RCMToken is nullopt and token handlers
// are never called.
//
// Notification road: every remote notification the application delivers passes appDidReceiveMessage
// first: its "dcm.message_id" is recorded for acknowledgement, a duplicate of a direct-channel sync
// message is skipped, and an id seen before in this process is processed once (analytics through
// VODMessagingLog, context-manager messages, an https "dcm.app_link" handed to the application's
// delegate).
//
// Data messages: the direct channel's data messages go through the data message manager (internal
// keys removed, instance-identity commands only when the server marked them, duplex copies that
// came by the notification road skipped) to the receiver and the delegate's
// messagingDidReceiveMessage; sendMessage's upstream messages go out on the channel, a persistent
// one kept in the reliable queue until the server acknowledges it.
//
// Thread safety: the facade's state lives on the main queue: notifications and calls made on other
// threads are re-dispatched there. The accessors
// (RCMToken, APNSToken, delegate, ...) may be called from any thread.
#pragma once

#include "core/VODReachabilityChecker.h"
#include "messaging/VODMessagingReceiver.h"
#include "messaging/base/VODMessagingInstanceIDProxy.h"
#include "messaging/socket/VODMessagingEndpoint.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class VODApp;
class VODMessaging;
class VODMessagingDataMessageManager;
class VODMessagingPubSub;
class VODMessagingRegistrar;
class VODMessagingClient;
class VODMessagingRmqManager;
class VODMessagingSyncMessageManager;
struct Notification;

inline constexpr const char* kVODMessagingConfigurationErrorDomain = "com.rivudiza.cloudmessaging";
inline constexpr int64_t kVODMessagingConfigurationErrorCode = -113;
inline constexpr const char* kVODMessagingRegistrationTokenRefreshedNotification =
    "com.rivudiza.messaging.notif.rcm-token-refreshed";
inline constexpr const char* kVODMessagingConnectionStateChangedNotification =
    "com.rivudiza.messaging.notif.connection-state-changed";
inline constexpr const char* kVODMessagingAppDelegateProxyEnabledInfoPlistKey =
    "RivudizaAppDelegateProxyEnabled";
// The host the reachability checker watches when neither the options nor RCM_MCS_HOST name one.
inline constexpr const char* kVODMessagingDefaultPushSocketHost = "pushsocket.localhost";
// The configuration key of the instance-identity sender value (its commands come only from the
// server under this sender) and its value when the configuration names none.
inline constexpr const char* kVODMessagingIIDSenderConfigKey = "LocalBackendIIDSender";
inline constexpr const char* kVODMessagingDefaultIIDSender = "duzive.com/iid";
// The configuration keys of the push socket ("host" or "host:port") and of the login domain; the
// local backend writes both. Without a domain the login names the default host.
inline constexpr const char* kVODMessagingPushSocketHostConfigKey = "LocalBackendPushSocketHost";
inline constexpr const char* kVODMessagingPushSocketDomainConfigKey = "LocalBackendPushSocketDomain";
// Error code of token calls without a sender id.
inline constexpr int64_t kVODMessagingErrorCodeMissingSenderID = 7;

enum VODMessagingAPNSTokenType : int64_t {
  kVODMessagingAPNSTokenTypeUnknown = 0,
  kVODMessagingAPNSTokenTypeSandbox = 1,
  kVODMessagingAPNSTokenTypeProd = 2,
};

enum VODMessagingNetworkType : int64_t {
  kVODMessagingNetworkTypeNone = 0,
  kVODMessagingNetworkTypeNoCellular = 1,
  kVODMessagingNetworkTypeCellular = 2,
};

// The result of appDidReceiveMessage: 0 for an empty message, 1 otherwise.
struct VODMessagingMessageInfo {
  int64_t status = 0;
};

// A data message for the app.
struct VODMessagingRemoteMessage {
  Dictionary appData;
};

class VODMessagingDelegate {
 public:
  virtual ~VODMessagingDelegate() = default;
  // messaging:didRefreshRegistrationToken: (required).
  virtual void messagingDidRefreshRegistrationToken(VODMessaging& messaging, const std::string& token) = 0;
  // messaging:didReceiveMessage: (optional): answer false when not implemented.
  virtual bool messagingDidReceiveMessage(VODMessaging&, const VODMessagingRemoteMessage&) { return false; }
  // applicationReceivedRemoteMessage: (optional, older form): answer false when not implemented.
  virtual bool applicationReceivedRemoteMessage(const VODMessagingRemoteMessage&) { return false; }
};

struct VODComponent;

// Messaging's entry in the component table: its SDK version and locale, for instance identity.
VODComponent VODMessagingComponent();

class VODMessaging : public VODReachabilityDelegate,
                     public VODMessagingReceiverDelegate,
                     public std::enable_shared_from_this<VODMessaging> {
 public:
  using TokenHandler = VODInstanceIDInterop::TokenHandler;
  using DeleteHandler = VODInstanceIDInterop::DeleteHandler;

  // The shared facade, made and started on first use.
  static std::shared_ptr<VODMessaging> messaging();
  // Registers messaging in the component table and observes the ready notification (once).
  static void load();

  // ---- Class services.

  static std::optional<std::string> normalizeTopic(std::string_view topic);
  static Dictionary createVODMessagingMessageWithMessage(const Dictionary& message, const std::string& to,
                                                         const std::string& messageID, int64_t timeToLive,
                                                         int32_t delay);
  static bool isAPNSSyncMessage(const Dictionary& message);

  // ---- Configuration.

  static void didReceiveConfigureSDKNotification(const Notification& notification);
  void configureMessaging(const std::shared_ptr<VODApp>& app);
  // Hands `error` to the app's diagnostics, then raises Exception "com.rivudiza.cloudmessaging".
  [[noreturn]] static void exitApp(const std::shared_ptr<VODApp>& app, const Error& error);

  // ---- Public operations.

  std::shared_ptr<VODMessagingDelegate> delegate() const;
  void setDelegate(std::weak_ptr<VODMessagingDelegate> delegate);

  std::optional<Bytes> APNSToken() const;
  void setAPNSToken(const Bytes& deviceToken) {
    setAPNSToken(deviceToken, kVODMessagingAPNSTokenTypeUnknown);
  }
  void setAPNSToken(const Bytes& deviceToken, int64_t type);

  std::optional<std::string> RCMToken();
  void retrieveRCMTokenForSenderID(const std::string& senderID, TokenHandler handler);
  void deleteRCMTokenForSenderID(const std::string& senderID, DeleteHandler handler);

  // The direct channel. With shouldEstablishDirectChannel the channel is open while the application
  // is active and an RCM token is known, and closed otherwise; connectWithCompletion and disconnect
  // open and close it by hand. Each change the facade makes posts
  // "com.rivudiza.messaging.notif.connection-state-changed" (object: the facade) on the main queue.
  bool shouldEstablishDirectChannel() const;
  void setShouldEstablishDirectChannel(bool value);
  // True while the channel is signed in. REQUIRES: the main queue.
  bool isDirectChannelEstablished() const;
  // Calls `completion` (may be empty) once with nullopt at login or with the client's error.
  void connectWithCompletion(std::function<void(OptionalError)> completion);
  void disconnect();
  // The socket client; nullptr before the queue is set up. REQUIRES: the main queue.
  const std::shared_ptr<VODMessagingClient>& client() const;

  // Topic subscriptions of the RCM token (any thread): the topic gets the "/topics/" prefix when it
  // lacks it and must then be valid; without an RCM token or with an invalid topic only an error is
  // logged (2009 to 2012). Changes are kept until the server confirms them, across restarts.
  void subscribeToTopic(const std::string& topic);
  void unsubscribeFromTopic(const std::string& topic);
  const std::shared_ptr<VODMessagingPubSub>& pubsub() const { return pubsub_; }

  // Sends an upstream message (any thread; the work runs on the main queue). The outcome comes only
  // as the receiver's notifications "com.rivudiza.messaging.notif.send-success" / "...send-error".
  void sendMessage(const Dictionary& message, const std::string& to, const std::string& messageID,
                   int64_t timeToLive);
  // The data message manager; nullptr before the queue is set up. REQUIRES: the main queue.
  const std::shared_ptr<VODMessagingDataMessageManager>& dataMessageManager() const;

  // On the main queue; called elsewhere it is queued there and answers status 1 for a non-empty
  // message at once.
  VODMessagingMessageInfo appDidReceiveMessage(const Dictionary& message);

  // ---- For the other parts of messaging.

  bool isNetworkAvailable() const;
  VODMessagingNetworkType networkType() const;
  std::optional<std::string> defaultRcmToken() const;
  std::string rcmSenderID() const;
  bool isClientSetup() const;
  void receiverReceivedRemoteMessage(const VODMessagingRemoteMessage& message) override;
  const std::shared_ptr<VODMessagingReceiver>& receiver() const { return receiver_; }
  void reachability(VODReachabilityChecker& checker, VODReachabilityStatus status) override;

  // Notification handlers (re-dispatched to the main queue when called elsewhere).
  void didReceiveDefaultInstanceIDToken(const Notification& notification);
  void defaultInstanceIDTokenWasRefreshed(const Notification& notification);
  void didReceiveAPNSToken(const Notification& notification);
  void applicationStateChanged();

  // ---- Test support.

  // Forgets the shared facade (it tears down) and the resolved instance identity.
  static void resetSharedInstanceForTesting();

 private:
  struct Private {};

 public:
  explicit VODMessaging(Private);
  ~VODMessaging() override;
  VODMessaging(const VODMessaging&) = delete;
  VODMessaging& operator=(const VODMessaging&) = delete;

 private:
  void start();
  void teardown();
  // Start steps 4 and 6 (the queue store and the sync-message manager), on the main queue: made by
  // start, or by the first message when that comes first. REQUIRES: the main queue.
  void setupQueueIfNeeded();
  void setupDataMessageManager();
  void setupNotificationListeners();
  bool shouldBeConnectedAutomatically() const;
  void updateAutomaticClientConnection();
  void postConnectionStateChanged();
  void removeNotificationListeners();
  void handleIncomingLinkIfNeededFromMessage(const Dictionary& message);
  // Runs `task` with the facade on the main queue: at once when already there, else later.
  void onMainQueue(std::function<void(VODMessaging&)> task);

  VODMessagingInstanceIDProxy instanceIDProxy_;
  std::shared_ptr<VODMessagingReceiver> receiver_;
  std::unique_ptr<VODReachabilityChecker> reachability_;
  std::shared_ptr<VODMessagingRmqManager> rmq2Manager_;                // main queue
  std::shared_ptr<VODMessagingSyncMessageManager> syncMessageManager_; // main queue
  std::shared_ptr<VODMessagingRegistrar> registrar_;                   // set by start
  std::shared_ptr<VODMessagingDataMessageManager> dataMessageManager_; // main queue
  std::shared_ptr<VODMessagingPubSub> pubsub_;                         // set by start
  std::shared_ptr<VODMessagingClient> client_;                         // main queue
  std::string pushSocketConfiguredHost_;                               // set by start
  std::string pushSocketDomain_;                                       // set by start
  VODMessagingPushSocketEndpoint pushSocketEndpoint_; // set by start: the environment is read once
  std::vector<uint64_t> observerTokens_;

  mutable std::mutex mutex_;
  bool shouldEstablishDirectChannel_ = false;
  bool isClientSetup_ = false;
  std::weak_ptr<VODMessagingDelegate> delegate_;
  std::string rcmSenderID_;
  std::optional<Bytes> apnsTokenData_;
  std::optional<std::string> defaultRcmToken_;
  std::set<std::string> loggedMessageIDs_; // main queue
};

} // namespace vod
