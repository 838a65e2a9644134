/*
 * Asks the server to drop the registration for one scope and turns the answer into the operation's
 * result. performTokenOperation builds the request from the check-in preferences, the scope and
 * the optional key pair; handleResponseWithData takes the reply and finishes the operation once,
 * with no token on any path. A transport error, a status outside 200 to 299 and an unexpected body
 * each end as kError.
 */
#include "instance_id/VODInstanceIDTokenOperation.h"

namespace vod {

VODInstanceIDTokenDeleteOperation::VODInstanceIDTokenDeleteOperation(
    std::string scope, std::shared_ptr<const VODInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<const VODInstanceIDKeyPair> keyPair)
    : VODInstanceIDTokenOperation(VODInstanceIDTokenAction::kDelete, std::nullopt, std::move(scope),
                                  std::nullopt, std::move(checkinPreferences), std::move(keyPair)) {}

// The check-in preferences are dereferenced here, so they must be set before this runs. The
// request number is sent but not stored, because the reply to a delete is not matched against it.
void VODInstanceIDTokenDeleteOperation::performTokenOperation() {
  uint64_t requestID = nextRequestID();
  const VODInstanceIDCheckinPreferences& checkin = *checkinPreferences();
  HttpRequest request = requestWithAuthHeader(HTTPAuthHeaderFromCheckin(checkin));
  VODInstanceIDQueryItems items = standardQueryItemsWithDeviceID(checkin.deviceID(), scope(), requestID);
  items.emplace_back("delete", "true");
  if (keyPair()) {
    VODInstanceIDQueryItems keyItems = queryItemsWithKeyPair(*keyPair());
    items.insert(items.end(), keyItems.begin(), keyItems.end());
  }
  sendRequest(std::move(request), items, 21000, "Unregister request to %@ content: %@");
}

void VODInstanceIDTokenDeleteOperation::handleResponseWithData(const HttpResult& result) {
  if (result.error) {
    VOD_IID_LOG_DEBUG(21001, "Device unregister HTTP fetch error. Error code: %ld",
                      static_cast<long>(result.error->code));
    finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt, result.error);
    return;
  }
  // A result without a response counts as status 0 and so takes the failure path below.
  int status = result.response ? result.response->statusCode : 0;
  if (status < 200 || status > 299) {
    VOD_IID_LOG_DEBUG(21001, "Device unregister HTTP fetch error. Error code: %ld",
                      static_cast<long>(status));
    finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt,
                     VODInstanceIDError(kVODInstanceIDErrorCodeUnknown,
                                        Dictionary{{"statusCode", Value(int64_t{status})}}));
    return;
  }
  std::string text(result.body.begin(), result.body.end());
  // Searching from position 0 tests only the start of the body: "deleted=abc" succeeds, while "x
  // deleted=abc" and an empty body end as kError.
  if (text.rfind("deleted=", 0) == 0) {
    finishWithResult(VODInstanceIDTokenOperationResult::kSuccess, std::nullopt, std::nullopt);
    return;
  }
  if (!text.empty()) {
    VOD_IID_LOG_DEBUG(21002, "Invalid unregister response %@", "HTTP " + std::to_string(status));
  }
  finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt,
                   VODInstanceIDError(kVODInstanceIDErrorCodeUnknown));
}

} // namespace vod
