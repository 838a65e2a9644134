// VODAScreen: one screen the user saw, as the screen-view reporter names it: its name ("_sn", may
// be absent), its class ("_sc") and its instance id ("_si"). The parameter builders turn a screen
// into the parameters of the events that carry it.
//
// Thread safety: a screen is not changed once it is shared (isManuallySet is set before).
#pragma once

#include "analytics/model/VODAEvent.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vod {

struct VODAScreen {
  VODAScreen(std::optional<std::string> screenName, std::string screenClass, int64_t id)
      : name(std::move(screenName)), className(std::move(screenClass)), instanceID(id) {}
  // A copy with the same name, class and id; not manually set.
  std::shared_ptr<VODAScreen> copy() const {
    return std::make_shared<VODAScreen>(name, className, instanceID);
  }

  bool isManuallySet = false;
  std::optional<std::string> name;
  std::string className;
  int64_t instanceID = 0;
};

// "_sc", "_si" and (when valid) "_sn" of `screen`: empty for no screen or a class that is not a
// valid screen parameter value (1 to 100 characters); an invalid name is only left out.
VODAObjectParameters VODAScreenParametersForScreen(const VODAScreen* screen);
// The same with "_pc", "_pi" and "_pn", for the screen left.
VODAObjectParameters VODAPreviousScreenParametersForScreen(const VODAScreen* screen);
// The main bundle's "RivudizaScreenReportingEnabled" (else "RivudizaAutomaticScreenReportingEnabled")
// when it is a boolean or a number; true otherwise.
bool VODAIsScreenReportingEnabled();

} // namespace vod
