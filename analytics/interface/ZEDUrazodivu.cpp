/*
 * Turns calls from any thread into ordered work on one serial queue, and from there into events
 * and user properties for the measurement engine. Operations made before start wait in a pending
 * list, whose events give way at a limit; start queues the creation of the engine first and
 * releases the list last, so a waiting call finds the engine already set up. Names and values are
 * mostly checked on the caller's thread, while the enabled flag, the interceptor and the listeners
 * are consulted later, on the serial queue. The rest of the process-wide state is guarded by a
 * mutex, and hooks are copied out under it and run after it is released.
 */
#include "analytics/interface/ZEDUrazodivu.h"

#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODADataTypeValidator.h"
#include "analytics/model/VODADecimal.h"
#include "analytics/model/VODAExtraParams.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/reporters/VODAAppDelegateProxy.h"
#include "analytics/reporters/VODAReporters.h"
#include "analytics/reporters/VODAScreenViewReporter.h"
#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODOptions.h"
#include "core/ZEDUrazodivuConfiguration.h"
#include "platform/application/Application.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

namespace vod {
namespace {

// The interface's process-wide state. The members marked "serial" are only read and written on the
// serial queue; the rest are guarded by `mutex`.
struct InterfaceState {
  std::mutex mutex;
  // Latches the first start: later calls of startWithConfiguration return at once until
  // resetForTesting clears it.
  bool startRan = false;
  // The operation queue: calls wait in `pending` until start, then go straight to the serial queue.
  bool operationQueueRunning = false;
  struct PendingOperation {
    std::function<void()> block;
    bool isEvent = false; // an event may give way when too many calls wait; nothing else may
  };
  std::deque<PendingOperation> pending;
  // Counts the events lost to the limit while waiting. unsuspendOperationQueue takes the count and
  // sets it back to 0 in one step, so a loss is reported once.
  size_t droppedPending = 0;
  std::shared_ptr<const VODOptions> options;
  // Tokens of the configuration observers. The vector is swapped out whole under the mutex, so
  // that the observers can be removed after the lock is released.
  std::vector<NotificationCenter::Token> observers;
  std::function<VODAObjectParameters()> screenParametersSource;
  std::function<void()> appDelegateProxyInstaller;
  std::function<void()> tagManagerStart;
  // Starts at 1 because 0 is what addLogEventListener returns for an empty listener and what
  // removeLogEventListener refuses.
  uint64_t nextListenerToken = 1;

  // serial
  bool enabled = false;
  ZEDUrazodivu::Interceptor interceptor;
  // Stays nullopt until the first listener is added, which lets a removal tell "no listener was
  // ever added" (25014) from "unknown token" (25015). Removing the last listener leaves an empty
  // map, not nullopt.
  std::optional<std::map<ZEDUrazodivu::ListenerToken, ZEDUrazodivu::Listener>> listeners;
  ZEDUrazodivu::OpenURLListener openURLListener;

  // The pointer is const and set with the state itself, so it can be used without the mutex. The
  // queue targets the background global queue, so the work of the interface runs at that priority.
  const std::shared_ptr<DispatchQueue> serialQueue = [] {
    auto queue = DispatchQueue::serial(kZEDUrazodivuQueueLabel);
    queue->setTarget(DispatchQueue::global(DispatchQueue::Priority::Background));
    return queue;
  }();
  const std::shared_ptr<DispatchQueue> timestampQueue =
      DispatchQueue::serial(kZEDUrazodivuTimestampQueueLabel);
};

// Built on first use, so the initializers that run while the program loads can reach it in
// whatever order they come.
InterfaceState& state() {
  static InterfaceState* shared = new InterfaceState; // lives to the end: late callers still log
  return *shared;
}

// The moment the interface was loaded: taken when the program starts.
double& loadTime() {
  static double time = Clock::shared()->now();
  return time;
}
// Forces the first call of loadTime() during static initialization. Without it the stamp would be
// the moment somebody first asked for it.
[[maybe_unused]] const double kLoaded = loadTime();

// The engine and the reporters stand below the interface and reach it only through these entries,
// installed while the program loads, before any engine can exist.
bool installInterfaceHooks() {
  VODAInterfaceHooks::Entries entries;
  entries.loadTimestamp = [] { return ZEDUrazodivu::loadTimestamp(); };
  entries.currentScreenParameters = [] { return ZEDUrazodivu::currentScreenParameters(); };
  entries.notifyEventListeners = [](std::shared_ptr<VODAEvent> event) {
    ZEDUrazodivu::notifyEventListeners(std::move(event));
  };
  entries.logInternalEventWithOrigin = [](const std::string& origin, const std::string& name,
                                          const VODAObjectParameters& parameters) {
    ZEDUrazodivu::logInternalEventWithOrigin(origin, name, parameters);
  };
  entries.dispatchAsyncOnSerialQueue = [](std::function<void()> block) {
    ZEDUrazodivu::dispatchAsyncOnSerialQueue(std::move(block));
  };
  entries.handleOpenURL = [](const std::string& url) { ZEDUrazodivu::handleOpenURL(url); };
  VODAInterfaceHooks::install(std::move(entries));
  return true;
}
// The variable exists only so that its initializer runs at load time; its value is not read.
[[maybe_unused]] const bool kInterfaceHooksInstalled = installInterfaceHooks();

// One of these names is enough: logEventWithOrigin then leaves the current screen out, so an event
// does not carry two sets of screen parameters.
bool hasScreenParameter(const VODAObjectParameters& parameters) {
  for (const auto& [name, value] : parameters)
    if (name == "_sn" || name == "_sc" || name == "_si") return true;
  return false;
}

VODAObjectParameters toObjectParameters(const VODAParameters& parameters) {
  VODAObjectParameters objects;
  for (const auto& [name, value] : parameters) objects.emplace_back(name, VODAObject(value));
  return objects;
}

VODAObjectParameters toObjectParameters(const Dictionary& parameters) {
  VODAObjectParameters objects;
  for (const auto& [name, value] : parameters) objects.emplace_back(name, VODAObject(value));
  return objects;
}

// Two entries give "{n1 = v1, n2 = v2}" and none give "{}". A size above 1 means that something
// already follows the brace, so a separator is due.
std::string parametersText(const VODAObjectParameters& parameters) {
  std::string text = "{";
  for (const auto& [name, value] : parameters) {
    if (text.size() > 1) text += ", ";
    text += VODALoggableParameterName(name) + " = " + value.description();
  }
  return text + "}";
}

// Error events raised by the validating code come back through this sink as internal events. Both
// registerComponent and startWithConfiguration install it, so a start after resetForTesting, which
// removes the sink, has it again.
void installErrorEventSink() {
  VODASetErrorEventSink(
      [](const std::string& origin, const std::string& name, const VODAParameters& parameters) {
        ZEDUrazodivu::logInternalEventWithOrigin(origin, name, toObjectParameters(parameters));
      });
}

// Event path from the serial queue on: the events are built, then shown to the interceptor or the
// listeners and handed to the engine.
void logEventOnSerialQueue(const std::string& origin, bool isPublic, const std::string& name,
                           VODAObjectParameters parameters, double timestamp, bool ignoreEnabled,
                           bool ignoreInterceptor, VODAObjectParameters screen) {
  InterfaceState& s = state();
  // The size test keeps a bare "+dtm" out, while "x+dtm" passes. Such an event may bring its own
  // screen parameters, in which case logEventWithOrigin left `screen` empty. They are moved out of
  // `parameters` here, so they join the built events through addScreenParameters like any captured
  // screen, and the interceptor's list gets them at its end.
  if (!ignoreInterceptor && origin.size() > 4 && origin.ends_with("+dtm") && screen.empty()) {
    VODAObjectParameters rest;
    for (auto& entry : parameters) {
      if (entry.first == "_sn" || entry.first == "_sc" || entry.first == "_si")
        screen.push_back(std::move(entry));
      else
        rest.push_back(std::move(entry));
    }
    parameters = std::move(rest);
  }
  const int64_t eventID = VODANumericUtil::randomInt64();
  std::vector<std::shared_ptr<VODAEvent>> events;
  // Without an array parameter exactly one event is built. With one, VODAEventsWithExtraParams may
  // return several, all made from the same eventID. A failure on either path leaves `events` empty
  // and ends at 25017 below.
  if (!VODAHasArrayParameter(parameters)) {
    if (auto event = VODAEvent::initWithOrigin(origin, isPublic, name, timestamp, 0, parameters))
      events.push_back(std::move(event));
    else
      VODALog(1, 25022, "Attempted to log nil event. Origin, name, parameters", origin,
              VODALoggableEventName(name), parametersText(parameters));
  } else if (auto built = VODAEventsWithExtraParams(eventID, name, origin, parameters, isPublic, timestamp)) {
    events = std::move(*built);
  }
  if (events.empty()) {
    VODALog(1, 25017, "No events to log. Invalid event(s). Name, origin, parameters",
            VODALoggableEventName(name), origin, parametersText(parameters));
    return;
  }
  // Every event built from the call gets the screen, not just the first.
  if (!screen.empty())
    for (auto& event : events) event->addScreenParameters(screen);

  const VODAEvent& first = *events.front();
  // This test comes before the interceptor's: while disabled, the event still goes to the engine,
  // but neither the interceptor nor the listeners see it.
  if (!s.enabled && !ignoreEnabled) {
    // Events of origin "am" and the names "_xa" and "_xu" skip the interceptor and the listeners
    // even when enabled. All events of one call share origin and name, so looking at the first is
    // enough.
    ZEDUrazodivu::logEventsOnWorkerQueue(events, false);
  } else if (first.origin() == "am" || first.name() == "_xa" || first.name() == "_xu") {
    ZEDUrazodivu::logEventsOnWorkerQueue(events, false);
  } else if (s.interceptor && !ignoreInterceptor && isPublic) {
    // The interceptor gets the parameters as they were passed, with the screen appended, not the
    // built events. The event is then finished here: engine and listeners see it only if it is
    // logged again, for instance through the overload with ignoreInterceptor set, which keeps it
    // from coming back to this branch.
    VODAObjectParameters merged = parameters;
    for (auto& entry : screen) merged.push_back(entry);
    ZEDUrazodivu::Interceptor interceptor = s.interceptor; // it may replace itself
    interceptor(origin, name, merged, timestamp);
  } else {
    ZEDUrazodivu::logEventsOnWorkerQueue(events, true);
  }
}

// Runs `block` at once when on the serial queue, else as an operation.
void onSerialQueueOrOperation(std::function<void()> block) {
  if (ZEDUrazodivu::isCurrentQueueSerialQueue())
    block();
  else
    ZEDUrazodivu::queueOperationWithBlock(std::move(block));
}

} // namespace

ZEDUrazodivu& ZEDUrazodivu::sharedInstance() {
  static ZEDUrazodivu* shared = new ZEDUrazodivu;
  return *shared;
}

// Has to run before start: the start block reads the proxy installer set here, and the core
// reaches this class through the entries of the registered component.
void ZEDUrazodivu::registerComponent() {
  installErrorEventSink();
  VODARegisterReporters();
  setScreenParametersSource([] { return VODAScreenViewReporter::sharedInstance()->screenParameters(); });
  setAppDelegateProxyInstaller([] { VODAAppDelegateProxy::proxyOriginalDelegate(Application::shared()); });
  VODComponent component;
  component.startWithConfiguration = [](const std::shared_ptr<ZEDUrazodivuConfiguration>& configuration,
                                        const std::shared_ptr<const VODOptions>& options) {
    startWithConfiguration(configuration, options);
  };
  component.logInternalEvent = [](const std::string& origin, const std::string& name,
                                  const Dictionary& parameters) {
    logInternalEventWithOrigin(origin, name, toObjectParameters(parameters));
  };
  component.setInternalUserProperty = [](const std::string& value, const std::string& name) {
    setInternalUserProperty(VODAObject(value), name);
  };
  VODComponentRegistry::registerComponent(kVODComponentAnalytics, std::move(component));
}

// Only the first call does anything. The order of the steps matters: the app ID is stored and the
// notification posted before the engine is queued, the options are kept before observers can fire,
// and the waiting operations are released last.
void ZEDUrazodivu::startWithConfiguration(const std::shared_ptr<ZEDUrazodivuConfiguration>& configuration,
                                          const std::shared_ptr<const VODOptions>& options) {
  InterfaceState& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.startRan) return;
    s.startRan = true;
  }
  installErrorEventSink();
  const std::string appID = options ? options->duziveAppID().value_or("") : std::string();
  if (std::shared_ptr<VODAIdentity> identity = VODAMeasurement::identityForStart()) {
    std::optional<std::string> stored = identity->appIDFromDMP();
    // An absent stored ID differs from any string, even an empty one, so a first start also writes
    // the ID and logs 25020 with an empty original. Null options count as the app ID "".
    if (stored != appID) {
      identity->setAppIDFromDMP(appID);
      VODALog(1, 25020,
              "Analytics requires Duzive App ID from DuziveService-Info.plist. Your data may be lost. "
              "Duzive App ID has been changed. Original, new ID",
              stored.value_or(""), appID);
    }
  }
  NotificationCenter::defaultCenter().post(kZEDUrazodivuWillStartNotification);
  // Goes straight to the serial queue, because a queued operation would wait for the release at
  // the end of this method. Being queued ahead of that release, the engine is set up before the
  // first waiting call runs.
  dispatchAsyncOnSerialQueue([options] {
    VODAMeasurement::initializeSharedInstanceWithOptions(options);
    std::function<void()> installer;
    {
      std::lock_guard lock(state().mutex);
      installer = state().appDelegateProxyInstaller;
    }
    // With collection deactivated in the options, or without options, the application's delegate
    // is left alone.
    if (installer && options && !options->isAnalyticsCollectionDeactivated())
      DispatchQueue::main()->async(std::move(installer));
    std::shared_ptr<VODAMeasurement> engine = VODAMeasurement::sharedInstance();
    // The flag is false until this line, and stays false when no engine came into being. An event
    // handled earlier would take the disabled branch of logEventOnSerialQueue.
    state().enabled = engine && engine->wasEnabledDuringInitialization();
    maybeEnableDizUdivoro();
  });
  {
    std::lock_guard lock(s.mutex);
    s.options = options;
  }
  // Follows the storing of the options, so that a setEnabled notification arriving from now on
  // finds the deactivation flag that setAnalyticsEnabled checks.
  observeNotificationsForAnalyticsConfiguration(configuration);
  unsuspendOperationQueue();
}

// Does not wait for start, unlike queueOperationWithBlock. A block given here can therefore run
// before an engine exists and has to check sharedInstance() itself.
void ZEDUrazodivu::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  state().serialQueue->async(std::move(block));
}

void ZEDUrazodivu::queueOperationWithBlock(std::function<void()> block) {
  queuePendingOperation(std::move(block), false);
}

void ZEDUrazodivu::queueEventOperationWithBlock(std::function<void()> block) {
  queuePendingOperation(std::move(block), true);
}

// The lock covers both the look at operationQueueRunning and the queueing. As
// unsuspendOperationQueue drains under the same lock, a call either lands in `pending` before the
// drain or goes to the serial queue behind everything that was waiting.
void ZEDUrazodivu::queuePendingOperation(std::function<void()> block, bool isEvent) {
  InterfaceState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.operationQueueRunning) {
    s.serialQueue->async(std::move(block));
    return;
  }
  // A queue that never starts must not grow without end: the oldest waiting event gives way (the
  // new one when no event waits). A query must still answer and a registration still register, so
  // the other calls always wait.
  if (s.pending.size() >= kZEDUrazodivuMaxPendingOperations) {
    auto oldestEvent = std::find_if(s.pending.begin(), s.pending.end(),
                                    [](const InterfaceState::PendingOperation& op) { return op.isEvent; });
    if (oldestEvent != s.pending.end()) {
      s.pending.erase(oldestEvent);
      ++s.droppedPending;
    } else if (isEvent) {
      ++s.droppedPending;
      return;
    }
  }
  s.pending.push_back({std::move(block), isEvent});
}

void ZEDUrazodivu::unsuspendOperationQueue() {
  InterfaceState& s = state();
  size_t dropped = 0;
  {
    std::lock_guard lock(s.mutex);
    // A second call is harmless: it would find nothing waiting, as calls no longer enter `pending`
    // once the flag is set.
    if (s.operationQueueRunning) return;
    s.operationQueueRunning = true;
    // Queued in arrival order and under the lock; releasing it earlier would let a new call
    // overtake those that waited.
    for (auto& operation : s.pending) s.serialQueue->async(std::move(operation.block));
    s.pending.clear();
    dropped = std::exchange(s.droppedPending, 0);
  }
  if (dropped > 0)
    VODALog(4, 25025, "Calls made before analytics started were dropped. Count",
            static_cast<int64_t>(dropped));
}

bool ZEDUrazodivu::isCurrentQueueSerialQueue() {
  return state().serialQueue->isCurrent();
}

void ZEDUrazodivu::setAnalyticsEnabled(bool enabled) {
  dispatchAsyncOnSerialQueue([enabled] {
    std::shared_ptr<const VODOptions> options;
    {
      std::lock_guard lock(state().mutex);
      options = state().options;
    }
    // Options with collection deactivated win over a request to enable; disabling always goes
    // through. The flag is set even without an engine, since the serial-queue code reads the flag
    // and not the engine.
    if (enabled && options && options->isAnalyticsCollectionDeactivated()) return;
    state().enabled = enabled;
    if (auto engine = VODAMeasurement::sharedInstance()) engine->setEnabled(enabled);
  });
}

std::string ZEDUrazodivu::appInstanceID() {
  // Answers on the caller's thread, without the serial queue, and gives an empty string while
  // there is no identity.
  std::shared_ptr<VODAIdentity> identity = VODAMeasurement::engineIdentity();
  return identity ? identity->appInstanceID() : std::string();
}

double ZEDUrazodivu::loadTimestamp() {
  return loadTime();
}

// Replaces the observers of an earlier configuration. A null configuration just removes them. The
// new ones are bound to the given object, so the same notification posted by another configuration
// is not heard.
void ZEDUrazodivu::observeNotificationsForAnalyticsConfiguration(
    const std::shared_ptr<ZEDUrazodivuConfiguration>& configuration) {
  InterfaceState& s = state();
  std::vector<NotificationCenter::Token> old;
  {
    std::lock_guard lock(s.mutex);
    std::swap(old, s.observers);
  }
  for (auto token : old) NotificationCenter::defaultCenter().removeObserver(token);
  if (!configuration) return;
  std::vector<NotificationCenter::Token> tokens;
  NotificationCenter& center = NotificationCenter::defaultCenter();
  tokens.push_back(center.addObserver(kZEDUrazodivuConfigurationSetEnabledNotification, configuration.get(),
                                      nullptr, handleSetEnabled));
  tokens.push_back(center.addObserver(kZEDUrazodivuConfigurationSetMinimumSessionIntervalNotification,
                                      configuration.get(), nullptr, handleSetMinimumSessionInterval));
  tokens.push_back(center.addObserver(kZEDUrazodivuConfigurationSetSessionTimeoutIntervalNotification,
                                      configuration.get(), nullptr, handleSetSessionTimeoutInterval));
  std::lock_guard lock(s.mutex);
  s.observers = std::move(tokens);
}

namespace {
// The number under the notification's own name; nullopt (logged) when it is not a number.
std::optional<Value> notificationNumber(const Notification& notification, int64_t code, const char* message) {
  const Value* value = notification.userInfo.find(notification.name);
  if (value && (value->isNumber() || value->isBool())) return *value;
  VODALog(4, code, message, value ? value->description() : std::string("(nil)"));
  return std::nullopt;
}
} // namespace

void ZEDUrazodivu::handleSetEnabled(const Notification& notification) {
  if (auto value =
          notificationNumber(notification, 25000, "Received setEnabled notification without NSNumber"))
    setAnalyticsEnabled(value->asBool());
}

void ZEDUrazodivu::handleSetMinimumSessionInterval(const Notification& notification) {
  if (auto value = notificationNumber(notification, 25001,
                                      "Received setMinimumSessionInterval notification without NSNumber")) {
    // Read out now, because the block runs later and must not hold on to the notification
    // reference.
    double seconds = value->asDouble();
    dispatchAsyncOnSerialQueue([seconds] {
      if (auto engine = VODAMeasurement::sharedInstance()) engine->setMinimumSessionInterval(seconds);
    });
  }
}

void ZEDUrazodivu::handleSetSessionTimeoutInterval(const Notification& notification) {
  if (auto value = notificationNumber(notification, 25002,
                                      "Received setSessionTimeoutInterval notification without NSNumber")) {
    double seconds = value->asDouble();
    dispatchAsyncOnSerialQueue([seconds] {
      if (auto engine = VODAMeasurement::sharedInstance()) engine->setSessionTimeoutInterval(seconds);
    });
  }
}

void ZEDUrazodivu::logEventsOnWorkerQueue(const std::vector<std::shared_ptr<VODAEvent>>& events,
                                          bool notifyEventListeners) {
  VOD_DCHECK_ON_QUEUE(state().serialQueue);
  // May be null; the loop then only informs the listeners, if it was asked to.
  std::shared_ptr<VODAMeasurement> engine = VODAMeasurement::sharedInstance();
  for (const auto& event : events) {
    // Listeners see the event before the engine's worker queue may mark it (conversion, real time,
    // debug): the engine only queues it, so the order of the two is not visible otherwise.
    if (notifyEventListeners) notifyEventListenersOnSerialQueue(*event);
    if (engine) engine->logEvent(event);
  }
}

void ZEDUrazodivu::logEventWithName(const std::string& name, const VODAObjectParameters& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void ZEDUrazodivu::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const VODAObjectParameters& parameters) {
  int64_t failureCode = 0;
  if (!VODADataTypeValidator::isValidPublicEventName(VODAObject(name), &failureCode)) {
    // Failure code 4 is reported as error 13, any other as error 2. The rejected event itself goes
    // no further; the error event stands in its place.
    VODALogErrorEventWithValue(failureCode == 4 ? 13 : 2, name, 40, std::nullopt);
    return;
  }
  logEventWithOrigin(origin, true, name, parameters);
}

void ZEDUrazodivu::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const VODAObjectParameters& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

void ZEDUrazodivu::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const VODAObjectParameters& parameters) {
  // Without a configured default app, public events and internal ones with a public name are
  // refused. Internal events with other names still pass and wait for start.
  if (!VODApp::isDefaultAppConfigured() && (isPublicEvent || VODAIsPublicName(name))) {
    VODALog(4, 25018, "Event not logged. Call +[VODApp configure]", VODALoggableEventName(name));
    return;
  }
  // Read on the caller's thread at the moment of the call, because by the time the serial queue
  // handles the event the user may be on another screen.
  VODAObjectParameters screen;
  if (!hasScreenParameter(parameters)) screen = currentScreenParameters();
  InterfaceState& s = state();
  // Makes reading the clock and queueing one step. Otherwise two threads could read 10.0 and 10.1
  // and queue in the opposite order, and the engine would get the later event first. As sync waits
  // for the block, it may refer to the locals; it must not log an event itself, since a second
  // sync on the queue it occupies would not return.
  s.timestampQueue->sync([&] {
    const double timestamp = Clock::shared()->now();
    queueEventOperationWithBlock(
        [origin, isPublicEvent, name, parameters, timestamp, screen = std::move(screen)] {
          logEventOnSerialQueue(origin, isPublicEvent, name, parameters, timestamp, false, false, screen);
        });
  });
}

// For events whose time is already known, such as one an interceptor hands back. It takes neither
// the clock nor the current screen and skips the check for a configured app, so the timestamp may
// lie before events that are already queued.
void ZEDUrazodivu::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const VODAObjectParameters& parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
  queueEventOperationWithBlock([=] {
    logEventOnSerialQueue(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                          ignoreInterceptor, {});
  });
}

// User properties.

namespace {
// The public name check of the user-property entries: false after logging the error event.
bool checkPublicUserPropertyName(const std::string& name) {
  int64_t failureCode = 0;
  if (VODADataTypeValidator::isValidPublicUserAttributeName(VODAObject(name), &failureCode)) return true;
  VODALogErrorEventWithValue(failureCode == 4 ? 15 : 6, name, 24, std::nullopt);
  return false;
}
} // namespace

void ZEDUrazodivu::setUserPropertyString(const VODAObject& value, const std::string& name) {
  // Nil means removal, and the name is then judged by removeUserAttributeForName, not by the check
  // below.
  if (value.isNil()) {
    removeUserAttributeForName(name);
    return;
  }
  if (!checkPublicUserPropertyName(name)) return;
  // The text may be held directly or inside a VODAValue. What yields no text either way, a number
  // for instance, is refused with 25003 and not converted.
  const std::string* text = value.string();
  std::optional<std::string> string = text ? std::optional<std::string>(*text)
                                           : (value.value() ? value.value()->stringValue() : std::nullopt);
  if (!string) {
    VODALog(0, 25003, "User property must be NSString. Value", value.description());
    return;
  }
  if (!VODApp::isDefaultAppConfigured() && VODAIsPublicName(name)) {
    VODALog(4, 25019, "User property not set. Call +[VODApp configure]", VODALoggableUserPropertyName(name));
    return;
  }
  VODAValue stringValue(*string);
  int64_t failureCode = 0;
  if (VODADataTypeValidator::isValidPublicUserAttributeValue(VODAObject(stringValue), &failureCode))
    sharedInstance().setInternalUserProperty(VODAObject(stringValue), name, "app");
  else if (failureCode == 2)
    VODALogErrorEventWithValue(7, name, 24, VODAObject(*string));
}

// The ID is kept as the user property "_id" with origin "app"; nil removes that property. It takes
// the internal path directly, so the public name check does not apply.
void ZEDUrazodivu::setUserID(const VODAObject& userID) {
  if (userID.isNil()) {
    removeInternalUserAttributeForName("_id");
    return;
  }
  if (const std::string* text = userID.string()) {
    sharedInstance().setInternalUserProperty(VODAObject(*text), "_id", "app");
    return;
  }
  // The user ID is an identifier: its text stays out of the log.
  const std::string description = userID.description();
  VODALog(0, 25004, "User ID must be NSString. User ID", VODAMonitorContext::redactedIdentifier(description));
}

void ZEDUrazodivu::removeUserAttributeForName(const std::string& name) {
  int64_t failureCode = 0;
  if (VODADataTypeValidator::isValidPublicUserAttributeName(VODAObject(name), &failureCode))
    removeInternalUserAttributeForName(name);
}

void ZEDUrazodivu::setUserAttributeNumber(const VODAObject& value, const std::string& name) {
  if (!checkPublicUserPropertyName(name)) return;
  const Value* number = value.plain();
  if (!number || !(number->isNumber() || number->isBool())) return;
  // A double stays a double; every other accepted value, booleans included, becomes an int64.
  VODAValue converted = number->isDouble() ? VODAValue(number->asDouble()) : VODAValue(number->asInt64());
  sharedInstance().setInternalUserProperty(VODAObject(converted), name, "auto");
}

// The time is taken here, at the call, not when the operation runs. If no attribute can be made
// for the name, nothing is queued.
void ZEDUrazodivu::removeInternalUserAttributeForName(const std::string& name) {
  auto attribute = VODAUserAttribute::initWithOrigin("", name, VODAValue(0.0), Clock::shared()->now());
  if (!attribute) return;
  queueOperationWithBlock([attribute] {
    if (auto engine = VODAMeasurement::sharedInstance()) engine->removeUserAttribute(attribute);
  });
}

void ZEDUrazodivu::setInternalUserProperty(const VODAObject& value, const std::string& name) {
  sharedInstance().setInternalUserProperty(value, name, "auto");
}

// Checks and converts on the caller's thread and queues only a finished attribute, so its
// timestamp is that of the call. The checks run in the order name, origin, nil, value; a nil value
// therefore removes the property only under a valid name and origin.
void ZEDUrazodivu::setInternalUserProperty(const VODAObject& value, const std::string& name,
                                           const std::string& origin) {
  int64_t failureCode = 0;
  if (!VODADataTypeValidator::isValidInternalUserAttributeName(VODAObject(name), &failureCode)) {
    VODALogErrorEventWithValue(6, name, 24, std::nullopt);
    return;
  }
  size_t originLength = voda_UTF32Length(origin);
  // Both ends are included: lengths 1 and 32 pass, 0 and 33 are refused. The length comes from
  // voda_UTF32Length and not from size(), which would count bytes.
  if (originLength < 1 || originLength > 32) {
    VODALog(1, 25005, "Unable to set user property. Origin is invalid. Origin, name", origin,
            VODALoggableUserPropertyName(name));
    return;
  }
  if (value.isNil()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  // A VODAValue is taken as it is, while a plain value must first be turned into one. A plain
  // value that has no such form ends the call here.
  std::optional<VODAValue> converted;
  if (const VODAValue* given = value.value())
    converted = *given;
  else if (const Value* plain = value.plain())
    converted = VODAValue::valueFromObject(*plain);
  if (!converted) return;
  if (VODADataTypeValidator::isValidInternalUserAttributeValue(VODAObject(*converted), &failureCode)) {
    auto attribute = VODAUserAttribute::initWithOrigin(origin, name, *converted, Clock::shared()->now());
    if (!attribute) return;
    queueOperationWithBlock([attribute] {
      if (auto engine = VODAMeasurement::sharedInstance()) engine->setUserAttribute(attribute);
    });
  } else if (failureCode == 2) {
    // Only a string or a plain number adds its text to the error event; for other kinds the text
    // stays nullopt.
    std::optional<VODAObject> text;
    if (converted->isString())
      text = VODAObject(*converted->stringValue());
    else if (value.plain() && value.plain()->isNumber())
      text = VODAObject(value.plain()->description());
    VODALogErrorEventWithValue(7, name, 24, text);
  }
}

// The callback gets an answer on every path except when it is itself empty: without a queue an
// empty dictionary on the main queue, without an enabled engine an empty dictionary on the given
// queue. It is queued as a non-event operation, so a query made before start waits and does not
// give way.
void ZEDUrazodivu::userPropertiesIncludingInternal(bool includingInternal,
                                                   std::shared_ptr<DispatchQueue> queue,
                                                   UserProperties callback) {
  queueOperationWithBlock([includingInternal, queue = std::move(queue), callback = std::move(callback)] {
    if (!callback) {
      VODALog(1, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      VODALog(1, 25007, "Cannot query for Rivudiza Analytics user properties. Queue cannot be nil");
      DispatchQueue::main()->async([callback] { callback(Dictionary()); });
      return;
    }
    // `enabled` belongs to the serial queue and can be read here because the operation runs on it.
    std::shared_ptr<VODAMeasurement> engine = state().enabled ? VODAMeasurement::sharedInstance() : nullptr;
    if (!engine) {
      VODALog(4, 25008, "Cannot query for public user properties when Rivudiza Analytics is disabled");
      queue->async([callback] { callback(Dictionary()); });
      return;
    }
    engine->userPropertiesIncludingInternal(includingInternal, [queue, callback](Dictionary properties) {
      queue->async([callback, properties = std::move(properties)] { callback(properties); });
    });
  });
}

// The arguments are checked on the caller's thread, and a call that fails a check gets no answer
// through the callback. The count itself comes from a static call, so no engine instance is needed
// here.
void ZEDUrazodivu::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<DispatchQueue> queue,
                                              std::function<void(int64_t)> callback) {
  if (origin.empty()) {
    VODALog(1, 25009,
            "Cannot query Rivudiza Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue) {
    VODALog(1, 25010, "Cannot query Rivudiza Analytics for max user properties. Queue cannot be nil. Origin",
            origin);
    return;
  }
  if (!callback) {
    VODALog(1, 25011,
            "Cannot query Rivudiza Analytics for max user properties. MaxUserProperties callback "
            "cannot be nil. Origin",
            origin);
    return;
  }
  queueOperationWithBlock([origin, queue = std::move(queue), callback = std::move(callback)] {
    VODAMeasurement::maxUserPropertiesForOrigin(
        origin, [queue, callback](int64_t count) { queue->async([callback, count] { callback(count); }); });
  });
}

void ZEDUrazodivu::logInstanceInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                                      const VODAObjectParameters& parameters) {
  if (origin != "am") {
    ZEDUrazodivu::logInternalEventWithOrigin(origin, name, parameters);
    return;
  }
  VODAObjectParameters adjusted = parameters;
  // Only origin "am" gets here, and only the first "_aeid" is looked at. Under that key a text is
  // turned into an int64, while a value that is not a string is passed on as it came.
  for (auto& [key, value] : adjusted) {
    if (key != "_aeid") continue;
    const std::string* text = value.string();
    if (!text) break;
    VODALog(5, 25023, "Converting AdEvent ID param from string to int64");
    int64_t number = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    // Both tests are needed. from_chars alone would accept "12ab" by reading the leading 12, and a
    // purely decimal text can still overflow: "9223372036854775808" is one more than an int64
    // holds, so ec reports an error, 25024 is logged and the value stays a string.
    if (VODAIsDecimalNumberString(*text) && ec == std::errc())
      value = VODAObject(VODAValue(number));
    else
      VODALog(2, 25024, "AdEvent ID string is not a number");
    break;
  }
  ZEDUrazodivu::logInternalEventWithOrigin(origin, name, adjusted);
}

// Listeners and interceptor.

ZEDUrazodivu::ListenerToken ZEDUrazodivu::addLogEventListener(Listener listener) {
  if (!listener) {
    VODALog(2, 25012, "Attempted addition of nil log event listener.");
    return 0;
  }
  ListenerToken token = 0;
  {
    std::lock_guard lock(state().mutex);
    token = state().nextListenerToken++;
  }
  onSerialQueueOrOperation([token, listener = std::move(listener)] {
    if (!state().listeners) state().listeners.emplace();
    (*state().listeners)[token] = listener;
  });
  return token;
}

void ZEDUrazodivu::removeLogEventListener(ListenerToken token) {
  if (token == 0) {
    VODALog(2, 25013, "Attempted removal of nil log event.");
    return;
  }
  queueOperationWithBlock([token] {
    auto& listeners = state().listeners;
    if (!listeners) {
      VODALog(2, 25014, "Attempted removal of nil log event listener.");
    } else if (listeners->erase(token) == 0) {
      VODALog(2, 25015, "Attempted removal of log event listener with invalid token.");
    }
  });
}

void ZEDUrazodivu::notifyEventListeners(std::shared_ptr<VODAEvent> event) {
  // A null event is ignored. The notice is queued as an event, so before start it may give way
  // when too many calls wait.
  if (!event) return;
  queueEventOperationWithBlock([event = std::move(event)] { notifyEventListenersOnSerialQueue(*event); });
}

void ZEDUrazodivu::notifyEventListenersOnSerialQueue(const VODAEvent& event) {
  if (!state().listeners) return;
  // A listener may add or remove listeners: the ones registered now are called.
  std::vector<Listener> listeners;
  // The map is ordered by token, so listeners are called from the lowest token up. One added from
  // inside a callback registers at once with the highest token, and without this copy would be
  // called in the same round.
  for (const auto& entry : *state().listeners) listeners.push_back(entry.second);
  for (const Listener& listener : listeners) listener(event);
}

// An empty function takes the interceptor away. Set from within the interceptor, the change
// applies at once, which is why logEventOnSerialQueue calls a copy.
void ZEDUrazodivu::setLogEventInterceptor(Interceptor interceptor) {
  onSerialQueueOrOperation([interceptor = std::move(interceptor)] { state().interceptor = interceptor; });
}

void ZEDUrazodivu::setOpenURLListener(OpenURLListener listener) {
  onSerialQueueOrOperation([listener = std::move(listener)] { state().openURLListener = listener; });
}

// Deep links.

void ZEDUrazodivu::handleOpenURL(const std::string& url) {
  // Does not wait for start. The engine is told first, if there is one, and the listener is called
  // either way.
  dispatchAsyncOnSerialQueue([url] {
    if (auto engine = VODAMeasurement::sharedInstance()) engine->handleOpenURL(url);
    if (state().openURLListener) state().openURLListener(url);
  });
}

void ZEDUrazodivu::handleUserActivity(const VODAUserActivity& activity) {
  // The activity is copied into the block, as the caller's may be gone by then. A link found in it
  // goes to the engine only, not to the openURLListener.
  dispatchAsyncOnSerialQueue([activity] {
    std::optional<std::string> url = VODAMeasurement::deepLinkFromUserActivity(&activity);
    if (!url || url->empty()) return;
    if (auto engine = VODAMeasurement::sharedInstance()) engine->handleOpenURL(*url);
  });
}

// Registrations.

void ZEDUrazodivu::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  VODAScreenViewReporter::sharedInstance()->setScreenName(screenName, screenClass);
}

void ZEDUrazodivu::setScreenParametersSource(std::function<VODAObjectParameters()> source) {
  std::lock_guard lock(state().mutex);
  state().screenParametersSource = std::move(source);
}

// The source is copied and called without the lock: it is outside code, and if it came back into
// one of the methods that take this mutex, the thread would wait for itself. Without a source the
// result is empty.
VODAObjectParameters ZEDUrazodivu::currentScreenParameters() {
  std::function<VODAObjectParameters()> source;
  {
    std::lock_guard lock(state().mutex);
    source = state().screenParametersSource;
  }
  return source ? source() : VODAObjectParameters{};
}

void ZEDUrazodivu::setAppDelegateProxyInstaller(std::function<void()> installer) {
  std::lock_guard lock(state().mutex);
  state().appDelegateProxyInstaller = std::move(installer);
}

void ZEDUrazodivu::setTagManagerStartHook(std::function<void()> start) {
  std::lock_guard lock(state().mutex);
  state().tagManagerStart = std::move(start);
}

// The start block calls this as its last step, when the engine and the enabled flag are in place,
// so a hook has to be set before that block runs.
void ZEDUrazodivu::maybeEnableDizUdivoro() {
  std::function<void()> start;
  {
    std::lock_guard lock(state().mutex);
    start = state().tagManagerStart;
  }
  if (start) start();
}

// Returns when everything queued earlier has run. Called from the serial queue itself it would
// wait forever, as its own block could not start.
void ZEDUrazodivu::drainSerialQueueForTesting() {
  std::promise<void> done;
  state().serialQueue->async([&done] { done.set_value(); });
  done.get_future().wait();
}

// The order matters: waiting calls run first, then the shared state is cleared, then the serial
// members, and the engine goes last. nextListenerToken is not set back, so a token from before the
// reset cannot match a listener added after it.
void ZEDUrazodivu::resetForTesting() {
  InterfaceState& s = state();
  unsuspendOperationQueue(); // what waits runs, so nothing refers to the old engine later
  drainSerialQueueForTesting();
  std::vector<NotificationCenter::Token> observers;
  {
    std::lock_guard lock(s.mutex);
    s.startRan = false;
    s.operationQueueRunning = false;
    s.pending.clear();
    s.droppedPending = 0;
    s.options.reset();
    std::swap(observers, s.observers);
    s.screenParametersSource = nullptr;
    s.appDelegateProxyInstaller = nullptr;
    s.tagManagerStart = nullptr;
  }
  for (auto token : observers) NotificationCenter::defaultCenter().removeObserver(token);
  // Cleared on the serial queue because these members are touched nowhere else; sync makes sure
  // that this is done before the engine is reset.
  s.serialQueue->sync([&s] {
    s.enabled = false;
    s.interceptor = nullptr;
    s.listeners.reset();
    s.openURLListener = nullptr;
  });
  VODAMeasurement::resetSharedInstanceForTesting();
  VODASetErrorEventSink(nullptr);
}

} // namespace vod
