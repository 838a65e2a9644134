/*
 * Requests a registration token for one authorized entity and scope, and reads it out of a text
 * reply made of "key=value" lines. performTokenOperation sends the request under a new request
 * number, and handleResponseWithData checks transport, status and body in that order before
 * parseFetchTokenResponse and parseToken extract the token. A phone registration error does not
 * finish the operation at once: a timer calls performTokenOperation again after a growing delay.
 * The retry count is shared between operations, while the request number belongs to each one.
 */
#include "instance_id/VODInstanceIDTokenOperation.h"
#include "platform/threads/NotificationCenter.h"

#include <cmath>

namespace vod {
namespace {

constexpr int32_t kMaxPhoneRegistrationErrorRetry = 10;
constexpr const char* kPhoneRegistrationError = "PHONE_REGISTRATION_ERROR";

// Returns at least one part: empty text gives one empty part, and "a::b" gives "a", "" and "b".
// The parts are views into the text, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (;;) {
    size_t at = text.find(separator, begin);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, at - begin));
    begin = at + 1;
  }
}

} // namespace

VODInstanceIDTokenFetchOperation::VODInstanceIDTokenFetchOperation(
    std::string authorizedEntity, std::string scope, Dictionary options,
    std::shared_ptr<const VODInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<const VODInstanceIDKeyPair> keyPair)
    : VODInstanceIDTokenOperation(VODInstanceIDTokenAction::kFetch, std::move(authorizedEntity),
                                  std::move(scope), std::move(options), std::move(checkinPreferences),
                                  std::move(keyPair)) {}

// Runs for the first attempt and again for each retry. Every run takes a new request number and
// stores it, so that parseToken compares the reply with the latest attempt. The check-in
// preferences must be set, since they are dereferenced here.
void VODInstanceIDTokenFetchOperation::performTokenOperation() {
  uint64_t requestID = nextRequestID();
  setRequestID(requestID);
  const VODInstanceIDCheckinPreferences& checkin = *checkinPreferences();
  HttpRequest request = requestWithAuthHeader(HTTPAuthHeaderFromCheckin(checkin));
  request.headers.set("info", checkin.versionInfo());

  VODInstanceIDQueryItems items = standardQueryItemsWithDeviceID(checkin.deviceID(), scope(), requestID);
  items.emplace_back("sender", authorizedEntity().value_or(""));
  items.emplace_back("X-subtype", authorizedEntity().value_or(""));
  if (keyPair()) {
    VODInstanceIDQueryItems keyItems = queryItemsWithKeyPair(*keyPair());
    items.insert(items.end(), keyItems.begin(), keyItems.end());
  }
  if (options()) {
    const Value* apnsToken = options()->find(kVODInstanceIDTokenOptionsAPNSKey);
    const Value* sandbox = options()->find(kVODInstanceIDTokenOptionsAPNSIsSandboxKey);
    // The push-service token and its sandbox flag travel as one string, so both must be present
    // with the right types; otherwise the item is left out and the request still goes. A numeric
    // flag counts as sandbox when it is not zero.
    if (apnsToken && apnsToken->isData() && sandbox && (sandbox->isNumber() || sandbox->isBool())) {
      bool isSandbox = sandbox->isBool() ? sandbox->asBool() : sandbox->asDouble() != 0;
      items.emplace_back(kVODInstanceIDTokenOptionsAPNSKey,
                         VODInstanceIDAPNSTupleStringForTokenAndServerType(apnsToken->asData(), isSandbox));
    }
    const Value* appID = options()->find(kVODInstanceIDTokenOptionsRivudizaAppIDKey);
    if (appID && appID->isString())
      items.emplace_back(kVODInstanceIDTokenOptionsRivudizaAppIDKey, appID->asString());
  }
  sendRequest(std::move(request), items, 20000, "Register request to %@ content: %@");
}

void VODInstanceIDTokenFetchOperation::handleResponseWithData(const HttpResult& result) {
  if (result.error) {
    VOD_IID_LOG_DEBUG(20001, "Token fetch HTTP error. Error Code: %zd",
                      static_cast<long>(result.error->code));
    finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt, result.error);
    return;
  }
  int status = result.response ? result.response->statusCode : 0;
  if (status < 200 || status > 299) {
    // A refusal is not an answer, whatever its body says.
    VOD_IID_LOG_DEBUG(20001, "Token fetch HTTP error. Error Code: %zd", static_cast<long>(status));
    finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt,
                     VODInstanceIDError(kVODInstanceIDErrorCodeUnknown,
                                        Dictionary{{"statusCode", Value(int64_t{status})}}));
    return;
  }
  std::string text(result.body.begin(), result.body.end());
  if (text.empty()) {
    finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt,
                     VODInstanceIDError(kVODInstanceIDErrorCodeUnknown));
    return;
  }
  Dictionary reply = parseFetchTokenResponse(text);
  const Value* tokenValue = reply.find("token");
  // An empty "token=" value does not fail here but goes on to the "Error" check.
  if (tokenValue && tokenValue->isString() && !tokenValue->asString().empty()) {
    std::optional<std::string> token = parseToken(tokenValue->asString(), requestID());
    if (token) {
      finishWithResult(VODInstanceIDTokenOperationResult::kSuccess, std::move(token), std::nullopt);
    } else {
      // Neither "<request number>:<token>" nor a complete "|ID|" form: no token to report.
      VOD_IID_LOG_DEBUG(20002, "Invalid fetch response, expected 'token' or 'Error' key");
      finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt,
                       VODInstanceIDError(kVODInstanceIDErrorCodeUnknown));
    }
    return;
  }
  const Value* errorValue = reply.find("Error");
  if (errorValue && errorValue->isString()) {
    bool phoneRegistration = false;
    // Each part between colons is compared whole, so "X:PHONE_REGISTRATION_ERROR" matches but a
    // longer word that merely contains the name does not.
    for (std::string_view part : split(errorValue->asString(), ':')) {
      if (part == kPhoneRegistrationError) phoneRegistration = true;
    }
    // The delay doubles with the shared count: 1 at count 0, 8 at count 3 and 512 at count 9. At
    // count 10 no retry is scheduled and the operation finishes with an error below.
    int32_t count = retryCounter().load();
    if (phoneRegistration && count < kMaxPhoneRegistrationErrorRetry) {
      double delay = std::pow(2.0, count);
      // A weak pointer keeps a waiting timer from holding the operation alive. The operation stays
      // unfinished until the retry delivers a result, so this path returns without calling
      // finishWithResult.
      std::weak_ptr<Operation> weak = weak_from_this();
      retryTimerSource()->schedule(delay, [weak] {
        // Counted when the timer fires, before the check of the operation, so the count also rises
        // when the operation is already gone, finished or cancelled.
        ++retryCounter();
        auto self = std::static_pointer_cast<VODInstanceIDTokenFetchOperation>(weak.lock());
        if (!self || self->isFinished() || self->isCancelled()) return;
        self->performTokenOperation();
      });
      return;
    }
  }
  // Reached without a usable token when the error is of another kind or missing, and also once the
  // retries are used up.
  VOD_IID_LOG_DEBUG(20002, "Invalid fetch response, expected 'token' or 'Error' key");
  finishWithResult(VODInstanceIDTokenOperationResult::kError, std::nullopt,
                   VODInstanceIDError(kVODInstanceIDErrorCodeUnknown));
}

// Splits the body into lines and each line at "=". A line without "=" is skipped, and the value is
// the text between the first and second "=": "token=7:abc" gives "7:abc" under "token".
Dictionary VODInstanceIDTokenFetchOperation::parseFetchTokenResponse(std::string_view text) {
  Dictionary reply;
  for (std::string_view line : split(text, '\n')) {
    std::vector<std::string_view> parts = split(line, '=');
    if (parts.size() >= 2) reply.set(std::string(parts[0]), Value(std::string(parts[1])));
  }
  return reply;
}

// Accepts two forms. In the plain one the text must start with the number of the current request:
// for request 7, "7:abc" gives "abc" and "8:abc" gives nothing. The form starting with "|" may
// also post a notification, which happens before the caller finishes the operation.
std::optional<std::string> VODInstanceIDTokenFetchOperation::parseToken(std::string_view text,
                                                                        uint64_t requestID) {
  std::optional<std::string> token;
  if (!text.empty() && text.front() == '|') {
    std::vector<std::string_view> parts = split(text, '|');
    if (parts.size() < 2 || parts[1] != "ID") {
      VOD_IID_LOG_ERROR(20003, "Unexpected token structure in response %@",
                        VODInstanceIDTokenPrefixForLog(text));
    }
    // The leading "|" makes the first part empty, so "|ID|7|SYNC|:abc" splits into "", "ID", "7",
    // "SYNC" and ":abc". Part 3 selects the notification, and the last part without its colon is
    // the token "abc". With fewer than five parts there is no token.
    if (parts.size() >= 5) {
      if (parts[3] == "SYNC") {
        NotificationCenter::defaultCenter().post(kVODInstanceIDTokenMismatchNotification);
      } else if (parts[3] == "RST") {
        NotificationCenter::defaultCenter().post(kVODInstanceIDIdentityInvalidatedNotification);
      }
      std::string_view last = parts.back();
      if (!last.empty() && last.front() == ':') last.remove_prefix(1);
      token = std::string(last);
    }
  } else {
    std::string prefix = std::to_string(requestID) + ":";
    if (text.substr(0, prefix.size()) == prefix) token = std::string(text.substr(prefix.size()));
  }
  // A prefix with nothing after it, such as "7:", counts as no token, so a success never carries
  // an empty one.
  if (token && token->empty()) token.reset();
  return token;
}

} // namespace vod
