// VODAInterfaceHooks: what the engine and the reporters reach of the analytics interface
// (interface/ZEDUrazodivu.h), which stands above them and which they never include.
//
// The interface installs its entries while the program loads (a static initialiser of its own
// file), so every program that links the interface has them before any engine exists. In a
// program without the interface each entry answers as an interface that nobody starts would:
// internal events, listener notifications and opened links go nowhere, there are no screen
// parameters, a block for the serial queue runs at once on the caller's thread, and the load time
// is the moment this library was loaded.
//
// Thread safety: every function may be called from any thread. The entries are called without the
// table's lock held.
#pragma once

#include "analytics/model/VODAEvent.h"

#include <functional>
#include <memory>
#include <string>

namespace vod {

class VODAInterfaceHooks {
 public:
  struct Entries {
    // The moment the interface was loaded (seconds since 1970).
    std::function<double()> loadTimestamp;
    // The current screen parameters ("_sn", "_sc", "_si"); empty when there is no screen.
    std::function<VODAObjectParameters()> currentScreenParameters;
    // Shows an event the engine wrote itself to the interface's event listeners.
    std::function<void(std::shared_ptr<VODAEvent> event)> notifyEventListeners;
    // Logs an SDK event through the interface, as the app's events are.
    std::function<void(const std::string& origin, const std::string& name,
                       const VODAObjectParameters& parameters)>
        logInternalEventWithOrigin;
    // Runs a block on the interface's serial queue.
    std::function<void(std::function<void()> block)> dispatchAsyncOnSerialQueue;
    // Hands a link the app was opened with to the interface.
    std::function<void(const std::string& url)> handleOpenURL;
  };

  // Replaces the entries; empty members answer as described above.
  static void install(Entries entries);

  static double loadTimestamp();
  static VODAObjectParameters currentScreenParameters();
  static void notifyEventListeners(std::shared_ptr<VODAEvent> event);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const VODAObjectParameters& parameters);
  static void dispatchAsyncOnSerialQueue(std::function<void()> block);
  static void handleOpenURL(const std::string& url);

  VODAInterfaceHooks() = delete;
};

} // namespace vod
