// VODAInstanceIDSource: the instance-identity client as the analytics identity uses it: the
// instance-identity ID of this app installation, sent with each bundle.
//
// Analytics does not link the instance-identity client: the app registers a source that asks it
// (VODAInstanceIDSource::registerSource). Without one the identity reports no instance-identity ID.
//
// Thread safety: registration and lookup may be called from any thread; a source must be safe for
// concurrent use.
#pragma once

#include "platform/text/Error.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODAInstanceIDSource {
 public:
  virtual ~VODAInstanceIDSource() = default;
  // The instance-identity ID; nullopt with `*error` set (when `error` is not null) when it cannot
  // be had.
  virtual std::optional<std::string> appInstanceID(Error* error) = 0;

  // The source of the process; nullptr while none is registered.
  static std::shared_ptr<VODAInstanceIDSource> registeredSource();
  // nullptr unregisters.
  static void registerSource(std::shared_ptr<VODAInstanceIDSource> source);
};

} // namespace vod
