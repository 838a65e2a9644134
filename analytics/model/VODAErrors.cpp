/*
 * Builds the analytics error objects and stores them through optional out-parameters; the setters
 * and the condition check all go through voda_errorWithCode.
 */
#include "analytics/model/VODAErrors.h"

#include "analytics/monitor/VODAMonitor.h"

#include <string>

namespace vod {

Error voda_errorWithCode(int64_t code, std::string_view description, std::string_view monitorContext) {
  Dictionary userInfo;
  // An empty description or context leaves its key out, so readers must expect either key to be
  // absent.
  if (!description.empty()) userInfo.set(kLocalizedDescriptionKey, Value(std::string(description)));
  if (!monitorContext.empty()) userInfo.set(kVODAMonitorContextKey, Value(std::string(monitorContext)));
  return Error(kVODAMeasurementErrorDomain, code, std::move(userInfo));
}

void VODASetError(Error* error, int64_t code, std::string_view description) {
  if (error != nullptr) *error = voda_errorWithCode(code, description);
}

void VODASetErrorWithContext(Error* error, int64_t code, std::string_view description,
                             std::string_view monitorContext) {
  if (error != nullptr) *error = voda_errorWithCode(code, description, monitorContext);
}

bool VODACheckOrSetError(bool condition, Error* error, int64_t code, std::string_view description) {
  if (condition) return true;
  VODASetError(error, code, description);
  return false;
}

bool VODAIsErrorSet(const Error& error) {
  return !error.domain.empty() || error.code != 0;
}

// The Error must be clear before the call being judged; one left over from earlier would make an
// empty answer look like a failure.
bool VODACallFailed(bool answered, const Error& error) {
  return !answered && VODAIsErrorSet(error);
}

} // namespace vod
