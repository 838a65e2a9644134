// VODComponentRegistry: the table of SDK components present in this program, by name.
//
// Parts of the SDK that live above the core (analytics, authentication, messaging, ...) cannot be
// called by the core directly. Instead the app's entry point registers each linked component under
// its class name before configuring the app, with the hooks the core may call. The core then asks
// the table whether a component is present (the diagnostics report lists them) and calls its hooks:
// `VODApp` starts "ZEDUrazodivu" through `startWithConfiguration` for the default app.
//
// A component registered without a hook is present but does not answer that operation.
//
// Thread safety: every function may be called from any thread. Hooks are called without the
// table's lock held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class Dictionary;
class VODInstanceIDInterop;
class VODOptions;
class ZEDUrazodivuConfiguration;

// Component names the core looks up.
inline constexpr const char* kVODComponentAnalytics = "ZEDUrazodivu";
inline constexpr const char* kVODComponentAppIndexing = "VODAppIndexing";
inline constexpr const char* kVODComponentMessaging = "VODMessaging";
inline constexpr const char* kVODComponentInstanceID = "VODInstanceID";

struct VODComponent {
  using StartWithConfiguration =
      std::function<void(const std::shared_ptr<ZEDUrazodivuConfiguration>& configuration,
                         const std::shared_ptr<const VODOptions>& options)>;

  // Starts the component for the default app; the analytics engine answers it.
  StartWithConfiguration startWithConfiguration;

  // Messaging's library version and locale, asked by instance identity; empty or nullopt when
  // messaging does not answer.
  std::function<std::optional<std::string>()> messagingSDKVersion;
  std::function<std::optional<std::string>()> messagingSDKCurrentLocale;

  // Instance identity's shared object, for the components that reach it without linking it
  // (core/VODInstanceIDInterop.h); nullptr when it cannot be made.
  std::function<std::shared_ptr<VODInstanceIDInterop>()> instanceID;

  // The analytics engine's internal events and user properties (notification analytics): origin,
  // event name, parameters; and value, property name.
  std::function<void(const std::string& origin, const std::string& name, const Dictionary& parameters)>
      logInternalEvent;
  std::function<void(const std::string& value, const std::string& name)> setInternalUserProperty;
};

class VODComponentRegistry {
 public:
  VODComponentRegistry() = delete;

  // Enters `component` under `name`, replacing an earlier entry of that name.
  static void registerComponent(std::string name, VODComponent component);
  // The component of that name, or nothing when none is registered.
  static std::optional<VODComponent> componentNamed(std::string_view name);
  static bool hasComponent(std::string_view name);
  // Test support: removes every component.
  static void resetForTesting();
};

} // namespace vod
