/*
 * Builds the event parameters that describe a screen and reads the switch for automatic screen
 * reporting. Both public builders go through one helper and differ only in the keys they pass, so
 * the screen shown and the screen left follow the same rules.
 */
#include "analytics/reporters/VODAScreen.h"

#include "analytics/model/VODADataTypeValidator.h"
#include "platform/stores/Bundle.h"

namespace vod {
namespace {

VODAObjectParameters parametersForScreen(const VODAScreen* screen, const char* classKey, const char* idKey,
                                         const char* nameKey) {
  VODAObjectParameters parameters;
  // The class decides for the whole screen: without a valid one, not even the id is added.
  if (!screen || screen->className.empty() ||
      !VODADataTypeValidator::isValidScreenParameterValue(VODAObject(screen->className), nullptr))
    return parameters;
  parameters.emplace_back(classKey, VODAObject(screen->className));
  parameters.emplace_back(idKey, VODAObject(Value(screen->instanceID)));
  if (screen->name && VODADataTypeValidator::isValidScreenParameterValue(VODAObject(*screen->name), nullptr))
    parameters.emplace_back(nameKey, VODAObject(*screen->name));
  return parameters;
}

} // namespace

VODAObjectParameters VODAScreenParametersForScreen(const VODAScreen* screen) {
  return parametersForScreen(screen, "_sc", "_si", "_sn");
}

VODAObjectParameters VODAPreviousScreenParametersForScreen(const VODAScreen* screen) {
  return parametersForScreen(screen, "_pc", "_pi", "_pn");
}

bool VODAIsScreenReportingEnabled() {
  std::shared_ptr<const Bundle> bundle = Bundle::main();
  if (!bundle) return true;
  Value value = bundle->objectForInfoDictionaryKey("RivudizaScreenReportingEnabled");
  // The second key is read only when the first is absent; a first key holding a string gives true
  // without a look at the second.
  if (value.isNull()) value = bundle->objectForInfoDictionaryKey("RivudizaAutomaticScreenReportingEnabled");
  if (value.isBool()) return value.asBool();
  if (value.isNumber()) return value.asDouble() != 0;
  return true;
}

} // namespace vod
