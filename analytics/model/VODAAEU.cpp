#include "analytics/model/VODAAEU.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/monitor/VODAMonitor.h"
#include "core/VODAppEnvironmentUtil.h"
#include "platform/ProcessInfo.h"

namespace vod {

bool VODAAEU::isFAS() {
  return VODAppEnvironmentUtil::isStoreBuild();
}

std::optional<std::string> VODAAEU::deviceModel() {
  static const std::optional<std::string> model = []() -> std::optional<std::string> {
    std::string machine = ProcessInfo::machine();
    if (machine.empty()) return std::nullopt;
    return machine;
  }();
  return model;
}

std::string VODAAEU::systemVersion() {
  return ProcessInfo::systemVersion();
}

const std::map<int64_t, std::string>& VODAErrorCodeNames() {
  static const std::map<int64_t, std::string> names = {
      {0, "NoError"},
      {1, "InvalidDMPAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlacklisted"},
      {12, "UserPropertyIsBlacklisted"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
  };
  return names;
}

void VODASetErrorCodeParameter(VODAParameters& parameters, int64_t code) {
  if (!parameters.contains("_err")) parameters.set("_err", VODAValue(code));
}

bool VODAIsErrorEvent(const VODAEvent& event) {
  if (event.name().empty()) {
    VODAMeasurement::monitor()->logWithLevel(1, 18004, "Unable to check the event name. Name is empty");
    return false;
  }
  return event.name() == "_err";
}

bool VODAHasArrayParameter(const VODAObjectParameters& parameters) {
  for (const auto& [key, object] : parameters) {
    if (object.plain() != nullptr && object.plain()->isArray()) return true;
  }
  return false;
}

} // namespace vod
