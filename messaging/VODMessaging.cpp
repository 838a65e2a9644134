/*
 * Keeps one messaging object for the default app and joins the push socket, topic changes,
 * registration tokens and incoming messages through it. The core's configure notification,
 * observed by load(), creates that object and gives it its sender ID; a configuration without one
 * ends in an exception. Socket, stored-message and data-message parts are built together on the
 * main queue, and the other methods hop there before using them. Token, sender ID, delegate and
 * flags are shared between threads under mutex_. A new default token drives the rest: it is stored
 * first, then topics sync and the automatic connection is reconsidered.
 */
#include "messaging/VODMessaging.h"

#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODOptions.h"
#include "messaging/VODMessagingContextManagerService.h"
#include "messaging/VODMessagingDataMessageManager.h"
#include "messaging/VODMessagingLocale.h"
#include "messaging/VODMessagingLog.h"
#include "messaging/VODMessagingPubSub.h"
#include "messaging/VODMessagingQueueSetup.h"
#include "messaging/VODMessagingRegistrar.h"
#include "messaging/VODMessagingRemoteNotificationsProxy.h"
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/base/VODMessagingLogger.h"
#include "messaging/base/VODMessagingVersion.h"
#include "messaging/socket/VODMessagingClient.h"
#include "messaging/socket/VODMessagingEndpoint.h"
#include "platform/application/Application.h"
#include "platform/network/Url.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"
#include "platform/text/ValueClassName.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"

namespace vod {
namespace {

// The notification object instance identity puts in its user info.
constexpr const char* kNotificationObjectKey = "object";
constexpr const char* kMessageIDKey = "dcm.message_id";
constexpr const char* kAppLinkKey = "dcm.app_link";

// The mutex guards the pointer and is also held while the instance is created and started.
struct Shared {
  std::mutex mutex;
  std::shared_ptr<VODMessaging> messaging;
};

// Allocated once and never freed, so code that runs during process exit can still reach it. The
// messaging object inside is therefore not destroyed at exit either.
Shared& shared() {
  static auto* state = new Shared;
  return *state;
}

// Used in log lines about rejected payloads; an absent value reads "nil".
std::string typeName(const Value* value) {
  return value ? valueClassName(*value) : "nil";
}

// Null when the entry is absent. The pointer refers into the notification's user info, so handlers
// copy the value out before they hand work to the main queue.
const Value* notificationObject(const Notification& notification) {
  return notification.userInfo.find(kNotificationObjectKey);
}

// Guards the hook below, which a test may set on one thread while the client is created on the
// main queue.
std::mutex& clientEnvironmentHookMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::function<void(VODMessagingClient::Environment&)>& clientEnvironmentHook() {
  static auto* hook = new std::function<void(VODMessagingClient::Environment&)>;
  return *hook;
}

// A text entry of the default configuration, or empty.
std::string configuredText(const char* key) {
  // The configuration stays alive for the whole if statement, so the entry pointer holds until its
  // text has been copied. An entry that is not text counts as absent.
  if (std::optional<Dictionary> config = VODOptions::defaultOptionsDictionary()) {
    if (const Value* entry = config->find(key); entry && entry->isString()) return entry->asString();
  }
  return {};
}

} // namespace

// ---- Shared instance and class services

std::shared_ptr<VODMessaging> VODMessaging::messaging() {
  // start() is a separate step because weak_from_this() yields nothing inside a constructor. The
  // lock stays held across it, so a second thread waits and gets a started object; code reached
  // from start() must not call messaging() on the same thread, or it would block on this mutex.
  Shared& state = shared();
  std::lock_guard lock(state.mutex);
  if (!state.messaging) {
    state.messaging = std::make_shared<VODMessaging>(Private{});
    state.messaging->start();
  }
  return state.messaging;
}

void VODMessaging::resetSharedInstanceForTesting() {
  std::shared_ptr<VODMessaging> old;
  {
    Shared& state = shared();
    std::lock_guard lock(state.mutex);
    // The pointer is moved out so that the destructor runs after the lock is released. If someone
    // else still holds the object, it lives on and the next messaging() call makes a second one.
    old = std::move(state.messaging);
  }
  old.reset();
  VODMessagingRemoteNotificationsProxy::resetForTesting();
  VODMessagingInstanceIDProxy::resetForTesting();
}

// Messaging's answers to the version and locale questions that instance identity puts through the
// core. Each is computed when asked, not at registration.
VODComponent VODMessagingComponent() {
  VODComponent component;
  component.messagingSDKVersion = []() -> std::optional<std::string> { return VODMessagingSDKVersion(); };
  component.messagingSDKCurrentLocale = []() -> std::optional<std::string> {
    return VODMessagingSDKCurrentLocale();
  };
  return component;
}

// Repeated calls do nothing: a second observer would run the whole configuration twice for one
// notification.
void VODMessaging::load() {
  static std::once_flag once;
  std::call_once(once, [] {
    VODComponentRegistry::registerComponent(kVODComponentMessaging, VODMessagingComponent());
    NotificationCenter::defaultCenter().addObserver(kVODAppReadyToConfigureSDKNotification,
                                                    VODApp::classObject(), nullptr,
                                                    &VODMessaging::didReceiveConfigureSDKNotification);
  });
}

// Validation runs on the prefixed form, so the prefix has to be added first. The result is either
// a full topic name ready for pubsub_ or nullopt, which callers log and drop.
std::optional<std::string> VODMessaging::normalizeTopic(std::string_view topic) {
  std::string prefixed = VODMessagingPubSub::addPrefixToTopic(topic);
  if (!VODMessagingPubSub::isValidTopicWithPrefix(prefixed)) return std::nullopt;
  return prefixed;
}

// Wraps the app's message in the envelope the data message manager takes. The app's entries sit
// nested under "duzive.data", so a key of the app named "duzive.to" cannot overwrite the real
// recipient.
Dictionary VODMessaging::createVODMessagingMessageWithMessage(const Dictionary& message,
                                                              const std::string& to,
                                                              const std::string& messageID,
                                                              int64_t timeToLive, int32_t delay) {
  Dictionary upstream;
  upstream.set("duzive.to", Value(to));
  upstream.set("duzive.msg_id", Value(messageID));
  upstream.set("duzive.ttl", Value(static_cast<long long>(timeToLive)));
  upstream.set("duzive.delay", Value(static_cast<int>(delay)));
  upstream.set("duzive.data", Value(message));
  return upstream;
}

bool VODMessaging::isAPNSSyncMessage(const Dictionary& message) {
  return VODMessagingIsAPNSSyncMessage(message);
}

// ---- Configuration

void VODMessaging::didReceiveConfigureSDKNotification(const Notification& notification) {
  // A flag that is missing, not a boolean or false is treated alike: the app is not the default
  // one and messaging stays unconfigured.
  const Value* isDefault = notification.userInfo.find(kVODAppIsDefaultAppKey);
  if (!isDefault || !isDefault->isBool() || !isDefault->asBool()) {
    VOD_RCM_LOG_DEBUG(1001, "Rivudiza Messaging only works with the default app.");
    return;
  }
  const Value* name = notification.userInfo.find(kVODAppNameKey);
  std::shared_ptr<VODApp> app = VODApp::appNamed(name && name->isString() ? name->asString() : std::string());
  messaging()->configureMessaging(app);
}

// A null app, missing options and an empty sender ID all end in exitApp(), which throws on every
// path. The dereference of sender below is therefore reached only with a non-empty value, and no
// handler is swizzled for a rejected configuration.
void VODMessaging::configureMessaging(const std::shared_ptr<VODApp>& app) {
  std::shared_ptr<VODOptions> options = app ? app->options() : nullptr;
  std::optional<std::string> sender = options ? options->DCMSenderID() : std::nullopt;
  if (!sender || sender->empty()) {
    exitApp(app, VODApp::errorForSubspecConfigurationFailureWithDomain(
                     kVODMessagingConfigurationErrorDomain, kVODMessagingConfigurationErrorCode, "Messaging",
                     "Duzive Sender ID must not be nil or empty."));
  }
  {
    std::lock_guard lock(mutex_);
    rcmSenderID_ = *sender;
  }
  if (VODMessagingRemoteNotificationsProxy::canSwizzleMethods()) {
    VOD_RCM_LOG_NOTICE(1000,
                       "VODMessaging Remote Notifications proxy enabled, will swizzle remote notification "
                       "receiver handlers. Add \"%@\" to your Info.plist and set it to NO",
                       kVODMessagingAppDelegateProxyEnabledInfoPlistKey);
    VODMessagingRemoteNotificationsProxy::swizzleMethods();
  }
}

// Never returns. The log goes out first because nothing runs here after the throw. The wording
// depends on where the options came from: the plist text names the file to correct, while a null
// app or options set in code get the general text.
void VODMessaging::exitApp(const std::shared_ptr<VODApp>& app, const Error& error) {
  if (app) app->sendLogsWithServiceName("Messaging", VODMessagingSDKVersionString(), error);
  const Value* reasonValue = error.userInfo.find(kVODLocalizedFailureReasonErrorKey);
  std::string reason = reasonValue && reasonValue->isString() ? reasonValue->asString() : std::string();
  std::shared_ptr<VODOptions> options = app ? app->options() : nullptr;
  if (options && options->usingOptionsFromDefaultPlist()) {
    throw Exception(
        kVODMessagingConfigurationErrorDomain,
        format("Rivudiza Messaging has stopped your project because there are missing or incorrect "
               "values provided in %@.%@ that may prevent your app from behaving as expected:\n\n"
               "Error: %@\n\nPlease fix these issues to ensure that Rivudiza is correctly "
               "configured in your project.",
               "DuziveService-Info", "plist", reason));
  }
  throw Exception(
      kVODMessagingConfigurationErrorDomain,
      format("Rivudiza Messaging has stopped your project because there are missing or incorrect "
             "values in Rivudiza's configuration options that may prevent your app from behaving as "
             "expected:\n\nError:%@\n\nPlease fix these issues to ensure that Rivudiza is correctly "
             "configured in your project.",
             reason));
}

// ---- Creation, start and teardown

VODMessaging::VODMessaging(Private) {}

// Event sources stop before the parts they would use are released. Tasks still queued on the main
// queue hold only weak pointers, which no longer lock at this point, so they do nothing.
VODMessaging::~VODMessaging() {
  if (reachability_) reachability_->stop();
  removeNotificationListeners();
  teardown();
}

// The order matters. The endpoint is worked out first, because reachability watches its host and
// the queue setup reads it. That setup runs inline when start() is called on the main queue, so
// whatever it reads must be in place before that line.
void VODMessaging::start() {
  VOD_RCM_LOG_INFO(2000, "VODMessaging library version %@", VODMessagingSDKVersionString());
  receiver_ = std::make_shared<VODMessagingReceiver>();
  receiver_->setDelegate(weak_from_this());
  // Host and domain fall back separately to the built-in host, each when its entry is missing, not
  // text or empty.
  pushSocketConfiguredHost_ = configuredText(kVODMessagingPushSocketHostConfigKey);
  if (pushSocketConfiguredHost_.empty()) pushSocketConfiguredHost_ = kVODMessagingDefaultPushSocketHost;
  pushSocketDomain_ = configuredText(kVODMessagingPushSocketDomainConfigKey);
  if (pushSocketDomain_.empty()) pushSocketDomain_ = kVODMessagingDefaultPushSocketHost;
  pushSocketEndpoint_ = VODMessagingPushSocketEndpointFromEnvironment(pushSocketConfiguredHost_);
  reachability_ =
      VODReachabilityChecker::initWithReachabilityDelegate(weak_from_this(), {}, pushSocketEndpoint_.host);
  // No checker may have been created, so each later use tests for null; without one the network
  // counts as unavailable.
  if (reachability_) reachability_->start();
  VODMessagingSetupApplicationSupportSubDirectory();
  onMainQueue([](VODMessaging& self) { self.setupQueueIfNeeded(); });
  // setupTopics: the pending topic changes come back from the user defaults.
  registrar_ = std::make_shared<VODMessagingRegistrar>();
  std::weak_ptr<VODMessaging> weak = weak_from_this();
  // The token is fetched each time pubsub_ asks, so it sees a refreshed one. The capture is weak
  // because this object owns pubsub_, and a strong one would keep both alive forever.
  pubsub_ = VODMessagingPubSub::initWithClient(registrar_, [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->defaultRcmToken() : std::nullopt;
  });
  {
    std::lock_guard lock(mutex_);
    isClientSetup_ = true;
  }
  setupNotificationListeners();
}

// Main queue only. Null until setupQueueIfNeeded() has run and again after teardown().
const std::shared_ptr<VODMessagingClient>& VODMessaging::client() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return client_;
}

const std::shared_ptr<VODMessagingDataMessageManager>& VODMessaging::dataMessageManager() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return dataMessageManager_;
}

// rmq2Manager_ doubles as the "already built" mark for the whole group, so it must be set and
// cleared together with the others. Entry points call this again because the call made by start()
// may still be waiting in the main queue.
void VODMessaging::setupQueueIfNeeded() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (rmq2Manager_) return;
  rmq2Manager_ = VODMessagingSetupRmqManager(DispatchQueue::main());
  syncMessageManager_ = VODMessagingSetupSyncMessageManager(rmq2Manager_);

  VODMessagingClient::Environment environment;
  environment.host = pushSocketEndpoint_.host;
  environment.port = pushSocketEndpoint_.port;
  environment.domain = pushSocketDomain_;
  std::weak_ptr<VODMessaging> weak = weak_from_this();
  // Read at the time of the call, not captured now, so the client gets the current status. The
  // value is 0 when this object or its checker is gone.
  environment.reachabilityStatus = [weak] {
    auto self = weak.lock();
    return self && self->reachability_ ? static_cast<int>(self->reachability_->reachabilityStatus()) : 0;
  };
  environment.networkType = [weak] {
    auto self = weak.lock();
    return self ? static_cast<int>(self->networkType()) : 0;
  };
  {
    // The hook runs after all fields are filled, so a test can replace any of them. It runs under
    // the lock and must not set the hook again from inside, which would block.
    std::lock_guard lock(clientEnvironmentHookMutex());
    if (clientEnvironmentHook()) clientEnvironmentHook()(environment);
  }
  client_ = VODMessagingClient::create(RunLoop::main(), rmq2Manager_, std::move(environment));
  setupDataMessageManager();
}

// Affects only clients created later; an existing client keeps the environment it was made with.
// An empty function removes the hook.
void VODMessagingSetClientEnvironmentForTesting(std::function<void(VODMessagingClient::Environment&)> hook) {
  std::lock_guard lock(clientEnvironmentHookMutex());
  clientEnvironmentHook() = std::move(hook);
}

// Needs client_, receiver_ and both stores to exist already. The manager gets the client as a weak
// pointer, since the client is handed the manager in turn. Delayed messages are refreshed before
// the client learns of the manager.
void VODMessaging::setupDataMessageManager() {
  VODMessagingDataMessageManager::Environment environment;
  environment.iidSender = kVODMessagingDefaultIIDSender;
  if (std::optional<Dictionary> config = VODOptions::defaultOptionsDictionary()) {
    const Value* sender = config->find(kVODMessagingIIDSenderConfigKey);
    if (sender && sender->isString() && !sender->asString().empty())
      environment.iidSender = sender->asString();
  }
  // Stanzas whose sender is the push socket's own host are the service's, not the app's.
  environment.socketHost = pushSocketEndpoint_.host;
  std::weak_ptr<VODMessaging> weak = weak_from_this();
  environment.isNetworkAvailable = [weak] {
    auto self = weak.lock();
    return self && self->isNetworkAvailable();
  };
  dataMessageManager_ = std::make_shared<VODMessagingDataMessageManager>(
      receiver_, std::weak_ptr<VODMessagingDataMessageClient>(client_), rmq2Manager_, syncMessageManager_,
      std::move(environment));
  dataMessageManager_->refreshDelayedMessages();
  client_->setDataMessageManager(dataMessageManager_);
}

// The envelope is built on the caller's thread with a delay of 0, and the send itself happens on
// the main queue. Nothing is returned, so a caller learns nothing here about whether the message
// went out.
void VODMessaging::sendMessage(const Dictionary& message, const std::string& to, const std::string& messageID,
                               int64_t timeToLive) {
  Dictionary upstream = createVODMessagingMessageWithMessage(message, to, messageID, timeToLive, 0);
  VOD_RCM_LOG_INFO(2013, "Sending message: %@ with id: %@", Value(message).description(), messageID);
  onMainQueue([upstream = std::move(upstream)](VODMessaging& self) {
    self.setupQueueIfNeeded();
    if (self.dataMessageManager_) self.dataMessageManager_->sendDataMessageStanza(upstream);
  });
}

// May run more than once: every reset tolerates an empty pointer, and the flag makes the closing
// log line appear only the first time. Users go before what they use, so the data message manager
// is released before the client and the stores last. Requests are cancelled before the registrar
// is let go.
void VODMessaging::teardown() {
  dataMessageManager_.reset();
  pubsub_.reset();
  if (registrar_) registrar_->cancelAllRequests();
  registrar_.reset();
  if (client_) {
    client_->teardown();
    client_.reset();
  }
  syncMessageManager_.reset();
  rmq2Manager_.reset();
  {
    std::lock_guard lock(mutex_);
    if (!isClientSetup_) return;
    isClientSetup_ = false;
  }
  VOD_RCM_LOG_DEBUG(2001, "Did successfully teardown");
}

// Old observers are removed first, so calling this again does not make each event arrive twice.
// Handlers hold the object weakly; otherwise the notification center would keep it alive and the
// destructor would never remove them.
void VODMessaging::setupNotificationListeners() {
  removeNotificationListeners();
  NotificationCenter& center = NotificationCenter::defaultCenter();
  std::weak_ptr<VODMessaging> weak = weak_from_this();
  auto observe = [&](const char* name, void (VODMessaging::*handler)(const Notification&)) {
    observerTokens_.push_back(
        center.addObserver(name, nullptr, nullptr, [weak, handler](const Notification& n) {
          if (auto self = weak.lock()) ((*self).*handler)(n);
        }));
  };
  observe("com.rivudiza.iid.notif.rcm-token", &VODMessaging::didReceiveDefaultInstanceIDToken);
  observe("com.rivudiza.iid.notif.refresh-token", &VODMessaging::defaultInstanceIDTokenWasRefreshed);
  observe("com.rivudiza.iid.notif.apns-token", &VODMessaging::didReceiveAPNSToken);
  for (const char* name :
       {kApplicationDidBecomeActiveNotification, kApplicationDidEnterBackgroundNotification}) {
    // Becoming active and entering the background share one handler, because it works out the
    // wanted state afresh instead of trusting which event came.
    observerTokens_.push_back(center.addObserver(name, nullptr, nullptr, [weak](const Notification&) {
      if (auto self = weak.lock()) self->applicationStateChanged();
    }));
  }
}

void VODMessaging::removeNotificationListeners() {
  for (uint64_t token : observerTokens_) NotificationCenter::defaultCenter().removeObserver(token);
  observerTokens_.clear();
}

// On the main queue the task runs at once, so its effects are visible when the call returns;
// elsewhere it is queued and dropped if the object dies first. Do not call this while holding
// mutex_: several tasks lock it themselves, and the inline case would deadlock.
void VODMessaging::onMainQueue(std::function<void(VODMessaging&)> task) {
  if (DispatchQueue::main()->isCurrent()) {
    task(*this);
    return;
  }
  std::weak_ptr<VODMessaging> weak = weak_from_this();
  DispatchQueue::main()->async([weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

// ---- Delegate and state

std::shared_ptr<VODMessagingDelegate> VODMessaging::delegate() const {
  // Yields a strong pointer, or null once the app has released its delegate, so the delegate
  // cannot vanish in the middle of a call.
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void VODMessaging::setDelegate(std::weak_ptr<VODMessagingDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Returns a copy, so a caller can go on using it while the main queue stores a newer token.
std::optional<std::string> VODMessaging::defaultRcmToken() const {
  std::lock_guard lock(mutex_);
  return defaultRcmToken_;
}

std::string VODMessaging::rcmSenderID() const {
  std::lock_guard lock(mutex_);
  return rcmSenderID_;
}

bool VODMessaging::isClientSetup() const {
  std::lock_guard lock(mutex_);
  return isClientSetup_;
}

// ---- Tokens

std::optional<Bytes> VODMessaging::APNSToken() const {
  std::lock_guard lock(mutex_);
  return apnsTokenData_;
}

// An unchanged token ends here and is not handed to instance identity again. The lock covers only
// the compare and store and is released before the proxy is called.
void VODMessaging::setAPNSToken(const Bytes& deviceToken, int64_t type) {
  {
    std::lock_guard lock(mutex_);
    if (apnsTokenData_ && *apnsTokenData_ == deviceToken) return;
    apnsTokenData_ = deviceToken;
  }
  instanceIDProxy_.setAPNSToken(deviceToken, type);
}

// This token comes from instance identity itself, so it is only stored; going through
// setAPNSToken() would send it straight back.
void VODMessaging::didReceiveAPNSToken(const Notification& notification) {
  const Value* object = notificationObject(notification);
  if (!object || !object->isData()) {
    VOD_RCM_LOG_DEBUG(2016, "Invalid APNS token type %@", typeName(object));
    return;
  }
  Bytes token = object->asData();
  onMainQueue([token = std::move(token)](VODMessaging& self) {
    std::lock_guard lock(self.mutex_);
    self.apnsTokenData_ = token;
  });
}

// Prefers the stored token. One fetched from the proxy is returned but not stored, so topic calls
// and the automatic connection still see no token until a notification delivers it.
std::optional<std::string> VODMessaging::RCMToken() {
  if (std::optional<std::string> token = defaultRcmToken()) return token;
  return instanceIDProxy_.token();
}

void VODMessaging::didReceiveDefaultInstanceIDToken(const Notification& notification) {
  const Value* object = notificationObject(notification);
  if (!object || !object->isString()) {
    VOD_RCM_LOG_DEBUG(2015, "Invalid default RCM token type %@", typeName(object));
    return;
  }
  std::string token = object->asString();
  onMainQueue([token = std::move(token)](VODMessaging& self) {
    {
      // The token is stored before the two steps below, since both read it back: pubsub_ through
      // its token function and the connection check through defaultRcmToken().
      std::lock_guard lock(self.mutex_);
      self.defaultRcmToken_ = token;
    }
    if (self.pubsub_) self.pubsub_->scheduleSync(true);
    if (self.shouldEstablishDirectChannel()) self.updateAutomaticClientConnection();
  });
}

// The notification's own content is ignored and the proxy is asked for the current token. With
// none available, the stored token stays and nobody is told.
void VODMessaging::defaultInstanceIDTokenWasRefreshed(const Notification&) {
  onMainQueue([](VODMessaging& self) {
    std::optional<std::string> token = self.instanceIDProxy_.token();
    if (!token) return;
    std::shared_ptr<VODMessagingDelegate> delegate;
    {
      // The delegate is picked up here but called after the lock is released, because it may well
      // ask this object for its token, which locks mutex_ again.
      std::lock_guard lock(self.mutex_);
      self.defaultRcmToken_ = token;
      delegate = self.delegate_.lock();
    }
    if (delegate) delegate->messagingDidRefreshRegistrationToken(self, *token);
    NotificationCenter::defaultCenter().post(kVODMessagingRegistrationTokenRefreshedNotification);
  });
}

// An empty sender ID fails at once, calling the handler before this method returns. A missing APNS
// token only draws a warning: the request goes out without it.
void VODMessaging::retrieveRCMTokenForSenderID(const std::string& senderID, TokenHandler handler) {
  if (senderID.empty()) {
    VOD_RCM_LOG_ERROR(2020,
                      "Sender ID not supplied. It is required for a token fetch, to identify the sender.");
    if (handler) {
      handler(std::nullopt,
              VODMessagingError(
                  kVODMessagingErrorCodeMissingSenderID,
                  {{kLocalizedDescriptionKey,
                    Value("Couldn't fetch token because a Sender ID was not supplied. A valid Sender "
                          "ID is required to fetch an RCM token")}}));
    }
    return;
  }
  Dictionary options;
  if (std::optional<Bytes> apnsToken = APNSToken()) {
    options.set("apns_token", Value(std::move(*apnsToken)));
  } else {
    VOD_RCM_LOG_WARNING(
        2022,
        "APNS device token not set before retrieving RCM Token for Sender ID '%@'. Notifications "
        "to this RCM Token will not be delivered over APNS.Be sure to re-retrieve the RCM token "
        "once the APNS device token is set.",
        senderID);
  }
  instanceIDProxy_.tokenWithAuthorizedEntity(senderID, "*", options, std::move(handler));
}

void VODMessaging::deleteRCMTokenForSenderID(const std::string& senderID, DeleteHandler handler) {
  if (senderID.empty()) {
    VOD_RCM_LOG_ERROR(2021, "Sender ID not supplied. It is required to delete an RCM token.");
    if (handler) {
      handler(VODMessagingError(kVODMessagingErrorCodeMissingSenderID,
                                {{kLocalizedDescriptionKey,
                                  Value("Couldn't delete token because a Sender ID was not supplied. A valid "
                                        "Sender ID is required to delete an RCM token")}}));
    }
    return;
  }
  // The scope "*" matches the one used when fetching, so the deletion names the same token.
  instanceIDProxy_.deleteTokenWithAuthorizedEntity(senderID, "*", std::move(handler));
}

// ---- Direct channel and network

bool VODMessaging::shouldEstablishDirectChannel() const {
  std::lock_guard lock(mutex_);
  return shouldEstablishDirectChannel_;
}

// Setting the same value again does nothing. The lock must be released before the update, which
// reads the flag through a getter that locks mutex_.
void VODMessaging::setShouldEstablishDirectChannel(bool value) {
  {
    std::lock_guard lock(mutex_);
    if (shouldEstablishDirectChannel_ == value) return;
    shouldEstablishDirectChannel_ = value;
  }
  updateAutomaticClientConnection();
}

// The check protects connections opened with connectWithCompletion(): with the flag off,
// updateAutomaticClientConnection() would find no reason for a connection and close them on any
// change of app state.
void VODMessaging::applicationStateChanged() {
  if (shouldEstablishDirectChannel()) updateAutomaticClientConnection();
}

bool VODMessaging::isDirectChannelEstablished() const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return client_ && client_->isConnectionActive();
}

// All three must hold: the flag is set, a non-empty default token is stored and the app is active.
// Any state other than active counts as a reason to disconnect.
bool VODMessaging::shouldBeConnectedAutomatically() const {
  if (!shouldEstablishDirectChannel()) return false;
  std::optional<std::string> token = defaultRcmToken();
  if (!token || token->empty()) return false;
  return Application::shared()->applicationState() == Application::State::kActive;
}

void VODMessaging::postConnectionStateChanged() {
  NotificationCenter::defaultCenter().post(kVODMessagingConnectionStateChangedNotification, this);
}

// Brings the connection in line with the wanted state. Wanted but down connects; up but unwanted
// disconnects and posts the change; in the other two cases nothing happens, so repeated calls are
// harmless. Off the main queue it requeues itself.
void VODMessaging::updateAutomaticClientConnection() {
  if (!DispatchQueue::main()->isCurrent()) {
    std::weak_ptr<VODMessaging> weak = weak_from_this();
    DispatchQueue::main()->async([weak] {
      if (auto self = weak.lock()) self->updateAutomaticClientConnection();
    });
    return;
  }
  setupQueueIfNeeded();
  if (!shouldBeConnectedAutomatically()) {
    if (client_->isConnected()) {
      client_->disconnect();
      postConnectionStateChanged();
    }
    return;
  }
  if (client_->isConnected()) return;
  std::weak_ptr<VODMessaging> weak = weak_from_this();
  // The change is posted only once the connection succeeds; a failure passes silently here. The
  // weak capture lets the object go away while the attempt is pending.
  client_->connectWithHandler([weak](OptionalError error) {
    if (error) return;
    if (auto self = weak.lock()) self->postConnectionStateChanged();
  });
}

// Connects regardless of the automatic flag. The completion runs before the notification is
// posted, and also when the attempt fails or this object has gone meanwhile. It is not called if
// the object is gone before the queued task starts.
void VODMessaging::connectWithCompletion(std::function<void(OptionalError)> completion) {
  onMainQueue([completion = std::move(completion)](VODMessaging& self) mutable {
    self.setupQueueIfNeeded();
    std::weak_ptr<VODMessaging> weak = self.weak_from_this();
    self.client_->connectWithHandler([weak, completion = std::move(completion)](OptionalError error) {
      if (completion) completion(error);
      if (error) return;
      if (auto messaging = weak.lock()) messaging->postConnectionStateChanged();
    });
  });
}

// Unlike connecting, this does not build the client: without one there is nothing to close and no
// change to post.
void VODMessaging::disconnect() {
  onMainQueue([](VODMessaging& self) {
    if (!self.client_ || !self.client_->isConnected()) return;
    self.client_->disconnect();
    self.postConnectionStateChanged();
  });
}

bool VODMessaging::isNetworkAvailable() const {
  if (!reachability_) return false;
  VODReachabilityStatus status = reachability_->reachabilityStatus();
  return status == kVODReachabilityViaWifi || status == kVODReachabilityViaCellular;
}

// Wifi gives NoCellular, cellular gives Cellular and every other status gives None. The first
// check also proves reachability_ is not null for the line after it.
VODMessagingNetworkType VODMessaging::networkType() const {
  if (!isNetworkAvailable()) return kVODMessagingNetworkTypeNone;
  return reachability_->reachabilityStatus() == kVODReachabilityViaCellular
             ? kVODMessagingNetworkTypeCellular
             : kVODMessagingNetworkTypeNoCellular;
}

// Acts only when a network is present and the client is down. Reconnecting depends on whether the
// client is meant to stay connected, but topics sync either way, so changes held back while
// offline get their chance.
void VODMessaging::reachability(VODReachabilityChecker&, VODReachabilityStatus) {
  // onNetworkStatusChanged.
  if (!client_ || client_->isConnected() || !isNetworkAvailable()) return;
  if (client_->shouldStayConnected()) {
    VOD_RCM_LOG_DEBUG(2014, "Attempting to establish direct channel.");
    client_->retryConnectionImmediately(true);
  }
  if (pubsub_) pubsub_->scheduleSync(true);
}

// ---- Topics

void VODMessaging::subscribeToTopic(const std::string& topic) {
  // The empty topic is refused before the prefix is added, since a prefix would hide that it was
  // empty. Only the start of the token reaches the log.
  std::string token = defaultRcmToken().value_or("");
  if (token.empty() || topic.empty()) {
    VOD_RCM_LOG_ERROR(2010, "Cannot subscribe to topic: %@ with token: %@", topic, secretPrefixForLog(token));
    return;
  }
  std::optional<std::string> normalized = normalizeTopic(topic);
  if (!normalized) {
    VOD_RCM_LOG_ERROR(2009, "Cannot parse topic name %@. Will not subscribe.", topic);
    return;
  }
  if (pubsub_) pubsub_->subscribeToTopic(*normalized);
}

void VODMessaging::unsubscribeFromTopic(const std::string& topic) {
  // Same checks and order as subscribing: a default token must be stored, and the name passed on
  // is the normalized one.
  std::string token = defaultRcmToken().value_or("");
  if (token.empty() || topic.empty()) {
    VOD_RCM_LOG_ERROR(2012, "Cannot unsubscribe to topic: %@ with token: %@", topic,
                      secretPrefixForLog(token));
    return;
  }
  std::optional<std::string> normalized = normalizeTopic(topic);
  if (!normalized) {
    VOD_RCM_LOG_ERROR(2011, "Cannot parse topic name %@. Will not unsubscribe.", topic);
    return;
  }
  if (pubsub_) pubsub_->unsubscribeFromTopic(*normalized);
}

// ---- Incoming notifications

VODMessagingMessageInfo VODMessaging::appDidReceiveMessage(const Dictionary& message) {
  // The status is 0 for an empty message and 1 for everything else, duplicates included. Off the
  // main queue the caller gets 1 at once, before the message has been processed, and the result of
  // the queued call is discarded.
  if (message.empty()) return {0};
  if (!DispatchQueue::main()->isCurrent()) {
    onMainQueue([message](VODMessaging& self) { self.appDidReceiveMessage(message); });
    return {1};
  }
  setupQueueIfNeeded();
  const Value* idValue = message.find(kMessageIDKey);
  std::string messageID = idValue && idValue->isString() ? idValue->asString() : std::string();
  // True from the recording step means nothing more is to be done, so the message is neither
  // logged nor its link opened.
  if (rmq2Manager_ && syncMessageManager_ &&
      VODMessagingRecordReceivedMessage(message, *rmq2Manager_, *syncMessageManager_)) {
    return {1};
  }
  // A second guard, by message ID, for the life of this object. If "a" arrives twice, the first
  // insert succeeds and processing goes on; the second fails and returns before the link could
  // open again. Messages without an ID skip this check.
  if (!messageID.empty()) {
    std::lock_guard lock(mutex_);
    if (!loggedMessageIDs_.insert(messageID).second) return {1};
  }
  VODMessagingLog::logMessage(message);
  if (VODMessagingContextManagerService::isContextManagerMessage(message))
    VODMessagingContextManagerService::handleContextManagerMessage(message);
  handleIncomingLinkIfNeededFromMessage(message);
  return {1};
}

void VODMessaging::handleIncomingLinkIfNeededFromMessage(const Dictionary& message) {
  const Value* link = message.find(kAppLinkKey);
  if (!link || !link->isString() || link->asString().empty()) return;
  std::optional<Url> url = Url::parse(link->asString());
  // Only a web link reaches the app: a link of any other scheme (javascript:, a custom scheme, a
  // file) would hand an outside sender a way to drive the app.
  if (!url || url->scheme() != "https") {
    // Logs just the scheme, since the rest of the link may carry private data.
    VOD_RCM_LOG_WARNING(2023, "Dropped a notification link that is not an https URL: %@",
                        url ? url->scheme() + ":" : std::string("(not a URL)"));
    return;
  }
  std::string text = link->asString();
  onMainQueue([text](VODMessaging&) {
    std::shared_ptr<Application> application = Application::shared();
    std::shared_ptr<ApplicationDelegate> app = application->delegate();
    if (!app) return;
    // The first handler the app provides takes the link and the rest are not tried. An app with
    // both openURLWithOptions and handleOpenURL gets only the former call; an app with none of the
    // four gets nothing.
    if (app->continueUserActivity) {
      app->continueUserActivity(*application, text);
    } else if (app->openURLWithOptions) {
      app->openURLWithOptions(*application, text, Dictionary());
    } else if (app->openURLWithSourceApplication) {
      app->openURLWithSourceApplication(*application, text, VODApp::actualBundleID(), Dictionary());
    } else if (app->handleOpenURL) {
      app->handleOpenURL(*application, text);
    }
  });
}

// ---- Data messages

void VODMessaging::receiverReceivedRemoteMessage(const VODMessagingRemoteMessage& message) {
  // The strong pointer keeps the delegate alive through both calls. Returning true from the first
  // method ends delivery, so the second is only a fallback; the warning appears when neither takes
  // the message or no delegate is set.
  std::shared_ptr<VODMessagingDelegate> delegate = this->delegate();
  if (delegate && delegate->messagingDidReceiveMessage(*this, message)) return;
  if (delegate && delegate->applicationReceivedRemoteMessage(message)) return;
  VOD_RCM_LOG_WARNING(2019, "VODMessaging received data-message, but VODMessagingDelegate's"
                            "-messaging:didReceiveMessage: not implemented");
}

} // namespace vod
