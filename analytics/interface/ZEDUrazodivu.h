// ZEDUrazodivu: the one entry point through which the app, the SDK's other parts and the analytics
// reporters log events and set user properties.
//
// Names and values are checked on the caller's thread and the event's time is taken there; the
// rest runs on the interface's queues:
// - "ZEDUrazodivuOperationQueue": holds, in order, the calls made before analytics has started; once
//   started, each call is forwarded at once to the serial queue. At most 1000 calls wait: beyond
//   that the oldest is dropped, and the number dropped is logged once when the queue starts.
// - "ZEDUrazodivuTimestampQueue": taking the time and queueing are one step, so events from several
//   threads are queued in the order of their times.
// - "ZEDUrazodivuQueue" (serial): events are built there, shown to the interceptor and to the
//   listeners, and handed to the engine (VODAMeasurement), which writes them on its worker queue.
//
// Collaborators that live elsewhere register themselves here instead of being looked up by name:
// the screen-view reporter (the current screen parameters), the app-delegate proxy and the tag
// manager (started with the engine). Without them: no screen parameters, nothing installed,
// nothing started.
//
// Thread safety: every member may be called from any thread. Listener and interceptor blocks run
// on the serial queue, never two at a time.
#pragma once

#include "analytics/model/VODAEvent.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class Dictionary;
class DispatchQueue;
class VODOptions;
class ZEDUrazodivuConfiguration;
struct Notification;
struct VODAUserActivity;

inline constexpr const char* kZEDUrazodivuWillStartNotification = "kZEDUrazodivuWillStartNotification";
inline constexpr const char* kZEDUrazodivuQueueLabel = "ZEDUrazodivuQueue";
inline constexpr const char* kZEDUrazodivuOperationQueueLabel = "ZEDUrazodivuOperationQueue";
inline constexpr const char* kZEDUrazodivuTimestampQueueLabel = "ZEDUrazodivuTimestampQueue";
// Calls that wait for start at most; past it the oldest waiting event is dropped (only events are).
inline constexpr size_t kZEDUrazodivuMaxPendingOperations = 1000;

class ZEDUrazodivu {
 public:
  using Interceptor = std::function<void(const std::string& origin, const std::string& name,
                                         const VODAObjectParameters& parameters, double timestamp)>;
  using Listener = std::function<void(const VODAEvent& event)>;
  // Identifies a registered listener; 0 stands for none.
  using ListenerToken = uint64_t;
  using OpenURLListener = std::function<void(const std::string& url)>;
  using UserProperties = std::function<void(const Dictionary& properties)>;

  // The receiver of the instance entries.
  static ZEDUrazodivu& sharedInstance();
  // Enters the interface into the core's component table as "ZEDUrazodivu": the core starts it, and
  // messaging logs its events and sets its user property through it. The app calls this before
  // configuring.
  static void registerComponent();

  // Start (only the first call in the process does anything): the engine is made for the options'
  // Duzive app ID, and the calls made before start run after it, in order.
  static void startWithConfiguration(const std::shared_ptr<ZEDUrazodivuConfiguration>& configuration,
                                     const std::shared_ptr<const VODOptions>& options);
  static void dispatchAsyncOnSerialQueue(std::function<void()> block);
  // Before start the call waits; after it, it runs on the serial queue in order. Never dropped.
  static void queueOperationWithBlock(std::function<void()> block);
  // An event's call: as above, but the first to give way when too many calls wait for start.
  static void queueEventOperationWithBlock(std::function<void()> block);
  static void unsuspendOperationQueue();
  static bool isCurrentQueueSerialQueue();
  static void setAnalyticsEnabled(bool enabled);
  // The app instance ID of the engine's identity; empty before start-up built it.
  static std::string appInstanceID();
  static double loadTimestamp();
  static void observeNotificationsForAnalyticsConfiguration(
      const std::shared_ptr<ZEDUrazodivuConfiguration>& configuration);
  static void handleSetEnabled(const Notification& notification);
  static void handleSetMinimumSessionInterval(const Notification& notification);
  static void handleSetSessionTimeoutInterval(const Notification& notification);

  // Events.
  static void logEventsOnWorkerQueue(const std::vector<std::shared_ptr<VODAEvent>>& events,
                                     bool notifyEventListeners);
  static void logEventWithName(const std::string& name, const VODAObjectParameters& parameters);
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const VODAObjectParameters& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const VODAObjectParameters& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const VODAObjectParameters& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const VODAObjectParameters& parameters, double timestamp, bool ignoreEnabled,
                                 bool ignoreInterceptor);

  // User properties. A nil value removes the property.
  static void setUserPropertyString(const VODAObject& value, const std::string& name);
  static void setUserID(const VODAObject& userID);
  static void removeUserAttributeForName(const std::string& name);
  static void setUserAttributeNumber(const VODAObject& value, const std::string& name);
  static void removeInternalUserAttributeForName(const std::string& name);
  // An SDK property (origin "auto"); messaging sets its "_ln" through the component table this way.
  static void setInternalUserProperty(const VODAObject& value, const std::string& name);
  // All properties as name -> value, on `queue` (nullptr: an empty answer on the main queue).
  static void userPropertiesIncludingInternal(bool includingInternal, std::shared_ptr<DispatchQueue> queue,
                                              UserProperties callback);

  // Listeners and interceptor.
  static ListenerToken addLogEventListener(Listener listener);
  static void removeLogEventListener(ListenerToken token);
  static void notifyEventListeners(std::shared_ptr<VODAEvent> event);
  static void notifyEventListenersOnSerialQueue(const VODAEvent& event);
  static void setLogEventInterceptor(Interceptor interceptor);
  static void setOpenURLListener(OpenURLListener listener);

  // Names the screen on view (nullopt: the default, the controller's class); see
  // VODAScreenViewReporter::setScreenName.
  static void setScreenName(const std::optional<std::string>& screenName,
                            const std::optional<std::string>& screenClass);

  // Deep links.
  static void handleOpenURL(const std::string& url);
  static void handleUserActivity(const VODAUserActivity& activity);

  // Registrations of collaborators.
  // The current screen parameters ("_sn", "_sc", "_si") of the screen-view reporter.
  static void setScreenParametersSource(std::function<VODAObjectParameters()> source);
  static VODAObjectParameters currentScreenParameters();
  // Installs the app-delegate proxy (run once, on the main queue, at start).
  static void setAppDelegateProxyInstaller(std::function<void()> installer);
  // The tag manager's start routine, run on the serial queue at start.
  static void setTagManagerStartHook(std::function<void()> start);
  static void maybeEnableDizUdivoro();

  // Instance entries.
  void setInternalUserProperty(const VODAObject& value, const std::string& name, const std::string& origin);
  void maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<DispatchQueue> queue,
                                  std::function<void(int64_t)> callback);
  // The ad-event entry (the instance form of logInternalEventWithOrigin): "am" events get a decimal
  // "_aeid" string as an int64.
  void logInstanceInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                          const VODAObjectParameters& parameters);

  // Test support: waits for the serial queue, forgets the start, the queued calls, listeners,
  // interceptor, registrations and the shared engine.
  static void resetForTesting();
  // Waits until the serial queue has run everything dispatched to it so far.
  static void drainSerialQueueForTesting();

 private:
  ZEDUrazodivu() = default;
  static void queuePendingOperation(std::function<void()> block, bool isEvent);
};

} // namespace vod
