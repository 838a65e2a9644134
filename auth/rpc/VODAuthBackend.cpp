/*
 * Carries an authentication call from the static facade to the network and back. The facade
 * forwards to the implementation in a mutex-guarded slot, which validates and encodes the request,
 * posts it through its issuer and hands the raw reply to readReply. That function either fills the
 * typed response or picks one error, consulting the server message tables when the exchange
 * failed. The response object is created before the request is sent and shared with the
 * completion, so it outlives the calling function. Callers get either the filled response or an
 * error, not both.
 */
#include "auth/rpc/VODAuthBackend.h"

#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/network/FetcherService.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"

#include <cmath>

namespace vod {

namespace {

using U = VODAuthErrorUtils;

// Depth counts from 0 at the outermost container, so a value at depth 512 is still accepted and
// one at depth 513 is refused. The limit also bounds the recursion of isValidJSONValue.
constexpr int kMaxBodyDepth = 512;

// What the JSON writer may be given as a request body: an object or array of strings, finite
// numbers, booleans, nulls and nested containers (no raw bytes).
bool isValidJSONValue(const Value& value, int depth) {
  // Checked before the type, so a scalar nested too deeply is refused just like a container.
  if (depth > kMaxBodyDepth) return false;
  switch (value.type()) {
  case Value::Type::Data:
    // JSON has no form for raw bytes, so one Data value anywhere in the tree makes the whole body
    // invalid.
    return false;
  case Value::Type::Double:
    // NaN and the infinities cannot be written as JSON numbers.
    return std::isfinite(value.asDouble());
  case Value::Type::Array:
    for (const Value& item : value.asArray())
      if (!isValidJSONValue(item, depth + 1)) return false;
    // An empty array gets here without entering the loop and is valid; the same holds for an empty
    // dictionary below.
    return true;
  case Value::Type::Dictionary:
    for (const auto& [key, item] : value.asDictionary())
      if (!isValidJSONValue(item, depth + 1)) return false;
    return true;
  default:
    // The remaining types are leaves that need no check of their own.
    return true;
  }
}

// The outermost value must be a container: a bare string or number is refused here although
// isValidJSONValue alone would accept it.
bool isValidJSONObject(const Value& value) {
  return (value.isDictionary() || value.isArray()) && isValidJSONValue(value, 0);
}

// Blanks and tabs only: line breaks are part of the text.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The result is a view into the caller's text, so it must not outlive that text. Input made only
  // of blanks gives an empty view.
  return text;
}

using Factory = Error (*)(std::string_view);
// Pairs a server code with the function that builds its public error. Only factories that take a
// single text fit here; codes that need other arguments are handled one by one in
// clientErrorWithServerErrorMessage.
struct DetailRow {
  // Compared by content as a whole, case-sensitive: "INVALID_CODE" does not match
  // "INVALID_CODE_X".
  const char* shortCode;
  Factory factory;
};

// The rows whose factory takes the detail as its message, in the map's order.
const DetailRow kDetailRows[] = {
    {"USER_NOT_FOUND", U::userNotFoundErrorWithMessage},
    {"EMAIL_NOT_FOUND", U::userNotFoundErrorWithMessage},
    {"INVALID_LOCAL_ID", U::userNotFoundErrorWithMessage},
    {"TOKEN_EXPIRED", U::userTokenExpiredErrorWithMessage},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", U::tooManyRequestsErrorWithMessage},
    {"INVALID_CUSTOM_TOKEN", U::invalidCustomTokenErrorWithMessage},
    {"CREDENTIAL_MISMATCH", U::customTokenMistmatchErrorWithMessage},
    {"INVALID_IDP_RESPONSE", U::invalidCredentialErrorWithMessage},
    {"USER_DISABLED", U::userDisabledErrorWithMessage},
    {"OPERATION_NOT_ALLOWED", U::operationNotAllowedErrorWithMessage},
    {"PASSWORD_LOGIN_DISABLED", U::operationNotAllowedErrorWithMessage},
    {"INVALID_EMAIL", U::invalidEmailErrorWithMessage},
    {"INVALID_IDENTIFIER", U::invalidEmailErrorWithMessage},
    {"INVALID_PASSWORD", U::wrongPasswordErrorWithMessage},
    {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", U::requiresRecentLoginErrorWithMessage},
    {"INVALID_ID_TOKEN", U::invalidUserTokenErrorWithMessage},
    // The secure-token service's refusal of a refresh token it does not know (or no longer keeps).
    {"INVALID_REFRESH_TOKEN", U::invalidUserTokenErrorWithMessage},
    {"EXPIRED_OOB_CODE", U::expiredActionCodeErrorWithMessage},
    {"INVALID_OOB_CODE", U::invalidActionCodeErrorWithMessage},
    {"MISSING_EMAIL", U::missingEmailErrorWithMessage},
    {"INVALID_SENDER", U::invalidSenderErrorWithMessage},
    {"INVALID_MESSAGE_PAYLOAD", U::invalidMessagePayloadErrorWithMessage},
    {"INVALID_RECIPIENT_EMAIL", U::invalidRecipientEmailErrorWithMessage},
    {"MISSING_IOS_BUNDLE_ID", U::missingIosBundleIDErrorWithMessage},
    {"MISSING_ANDROID_PACKAGE_NAME", U::missingAndroidPackageNameErrorWithMessage},
    {"UNAUTHORIZED_DOMAIN", U::unauthorizedDomainErrorWithMessage},
    {"INVALID_CONTINUE_URI", U::invalidContinueURIErrorWithMessage},
    {"MISSING_CONTINUE_URI", U::missingContinueURIErrorWithMessage},
    {"INVALID_PHONE_NUMBER", U::invalidPhoneNumberErrorWithMessage},
    {"INVALID_SESSION_INFO", U::invalidVerificationIDErrorWithMessage},
    {"INVALID_CODE", U::invalidVerificationCodeErrorWithMessage},
    {"SESSION_EXPIRED", U::sessionExpiredErrorWithMessage},
    {"MISSING_APP_CREDENTIAL", U::missingAppCredentialWithMessage},
    {"INVALID_APP_CREDENTIAL", U::invalidAppCredentialWithMessage},
};

// The rows whose factory takes the whole server message.
const DetailRow kWholeMessageRows[] = {
    {"QUOTA_EXCEEDED", U::quotaExceededErrorWithMessage},
    {"APP_NOT_VERIFIED", U::appNotVerifiedErrorWithMessage},
    {"CAPTCHA_CHECK_FAILED", U::captchaCheckFailedErrorWithMessage},
};

// Reinterprets the bytes as characters without copying, so the view is valid only while the byte
// buffer lives and stays unchanged.
std::string_view bytesView(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Algorithm of the reply: decides the one outcome of a finished exchange.
OptionalError readReply(const std::optional<Bytes>& data, const OptionalError& fetchError,
                        VODAuthRPCResponse& response) {
  // With no body there is nothing from the server to interpret, so the transport error is wrapped
  // as it is. An error that comes with a body goes on, because the body may name a more precise
  // cause.
  if (!data && fetchError) return U::networkErrorWithUnderlyingError(fetchError);
  // Stands in for an absent body when there is no error either. It is a named local because body
  // below refers to it or to the data without copying.
  Bytes empty;
  const Bytes& body = data ? *data : empty;
  Result<Value> decoded = parseJson(bytesView(body));
  if (!decoded.ok()) {
    // Undecodable bytes are reported together with the fetch error when the exchange failed, and
    // with the parser's error when it succeeded. The raw body goes along in both cases.
    if (fetchError) return U::unexpectedErrorResponseWithData(body, fetchError);
    return U::unexpectedResponseWithData(body, decoded.error());
  }
  const Value& value = decoded.value();
  // Valid JSON of another shape, such as [1,2], is refused before anything looks up a key in it.
  if (!value.isDictionary()) {
    if (fetchError) return U::unexpectedErrorResponseWithDeserializedResponse(value);
    return U::unexpectedResponseWithDeserializedResponse(value);
  }
  const Dictionary& dictionary = value.asDictionary();
  // A failed exchange returns from inside this block on every path, so setWithDictionary below
  // runs only on a successful one.
  if (fetchError) {
    const Value* errorEntry = dictionary.find("error");
    // An "error" entry that is not a dictionary, as in {"error":"x"}, skips the mapping and is
    // reported with the whole reply.
    if (errorEntry && errorEntry->isDictionary()) {
      if (const Value* message = errorEntry->find("message")) {
        if (message->isString()) {
          // The error dictionary is passed as well as the message because the mapping falls back
          // to its "errors" list when the code is unknown.
          OptionalError mapped = VODAuthBackendRPCImplementation::clientErrorWithServerErrorMessage(
              message->asString(), errorEntry->asDictionary(), response);
          if (mapped) return mapped;
        }
        // Reached when the message has no public counterpart or is not a string. Only the "error"
        // entry is attached, not the surrounding reply.
        return U::unexpectedErrorResponseWithDeserializedResponse(*errorEntry);
      }
    }
    return U::unexpectedErrorResponseWithDeserializedResponse(value);
  }
  // The response type judges the content itself. If it refuses, its error is kept as the
  // underlying one; the response may be partly filled by then, but the wrappers pass nullptr to
  // the caller.
  if (OptionalError rejected = response.setWithDictionary(dictionary)) {
    return U::RPCResponseDecodingErrorWithDeserializedResponse(value, rejected);
  }
  // No error tells the caller that the response is filled and may be handed out.
  return std::nullopt;
}

// Guards the slot below. It is not recursive, so code that runs while it is held must not call
// back into implementation() or setBackendImplementation().
std::mutex gSlotMutex;
// Returns a reference to the shared pointer itself so that callers can replace it; hold gSlotMutex
// for as long as that reference is used. The pointer is allocated once and not deleted, so it
// stays usable while other statics are destroyed at exit.
std::shared_ptr<VODAuthBackendImplementation>& slot() {
  static auto* implementation = new std::shared_ptr<VODAuthBackendImplementation>();
  return *implementation;
}

} // namespace

// The issuer.

VODAuthBackendRPCIssuerImplementation::VODAuthBackendRPCIssuerImplementation()
    : fetcherService_(FetcherService::create()) {
  // The agent and the queue are set once on the service, before the first fetcher is made from it,
  // and not per request.
  fetcherService_->setUserAgent(VODAuthBackend::authUserAgent());
  fetcherService_->setCallbackQueue(VODAuthGlobalWorkQueue());
}

void VODAuthBackendRPCIssuerImplementation::asyncPostToURLWithRequestConfiguration(
    const std::shared_ptr<VODAuthRequestConfiguration>& configuration, const std::string& URL,
    std::optional<Bytes> body, const std::string& contentType, Completion completion) {
  HttpRequest request;
  request.url = URL;
  request.headers.set("Content-Type", contentType);
  // The configuration may be null; then the default marker is used here and no locale header is
  // set below.
  std::optional<std::string> marker =
      configuration ? configuration->additionalFrameworkMarker() : std::nullopt;
  request.headers.set("X-Client-Version", std::string("iOS/RivudizaSDK/") + kVODAuthSDKVersion + "/" +
                                              marker.value_or(kVODAuthDefaultFrameworkMarker));
  std::shared_ptr<const Bundle> bundle = Bundle::main();
  // The header is left out when there is no identifier, instead of being sent with an empty value.
  if (std::string identifier = bundle->bundleIdentifier(); !identifier.empty()) {
    request.headers.set("X-Ios-Bundle-Identifier", identifier);
  }
  if (std::vector<std::string> localizations = bundle->preferredLocalizations(); !localizations.empty()) {
    request.headers.set("Accept-Language", localizations.front());
  }
  std::optional<std::string> language = configuration ? configuration->languageCode() : std::nullopt;
  // A language code that is present but empty counts as none.
  if (language && !language->empty()) request.headers.set("X-Rivudiza-Locale", *language);

  std::shared_ptr<Fetcher> fetcher = fetcherService_->fetcherWithRequest(std::move(request));
  // The body is attached before the fetch begins. An absent body is passed on as nullopt, which
  // keeps it distinct from an empty one.
  fetcher->setBodyData(std::move(body));
  fetcher->beginFetchWithCompletionHandler(std::move(completion));
}

// The implementation.

VODAuthBackendRPCImplementation::VODAuthBackendRPCImplementation()
    : issuer_(std::make_shared<VODAuthBackendRPCIssuerImplementation>()) {}

// Returns a shared owner taken under the lock. The lock is released before the issuer is used, and
// an issuer replaced meanwhile stays alive until the current call is done with it.
std::shared_ptr<VODAuthBackendRPCIssuer> VODAuthBackendRPCImplementation::RPCIssuer() const {
  std::lock_guard lock(mutex_);
  return issuer_;
}

void VODAuthBackendRPCImplementation::setRPCIssuer(std::shared_ptr<VODAuthBackendRPCIssuer> issuer) {
  std::lock_guard lock(mutex_);
  issuer_ = std::move(issuer);
}

// Each encoding failure calls the callback and returns at once, so the posting step below is
// reached only with a usable body or with none. The callback is moved away only in that last step
// and is intact in the earlier branches.
void VODAuthBackendRPCImplementation::postWithRequest(std::shared_ptr<const VODAuthRPCRequest> request,
                                                      std::shared_ptr<VODAuthRPCResponse> response,
                                                      std::function<void(OptionalError)> callback) {
  std::optional<Bytes> body;
  if (request->containsPostBody()) {
    Result<Value> unencoded = request->unencodedHTTPRequestBody();
    if (!unencoded.ok()) {
      callback(U::RPCRequestEncodingErrorWithUnderlyingError(unencoded.error()));
      return;
    }
    // Runs before the writer so that an unsupported type gets its own error, separate from a
    // failure reported by writeJson.
    if (!isValidJSONObject(unencoded.value())) {
      callback(U::JSONSerializationErrorForUnencodableType());
      return;
    }
    Result<std::string> json = writeJson(unencoded.value());
    if (!json.ok()) {
      callback(U::JSONSerializationErrorWithUnderlyingError(json.error()));
      return;
    }
    body = Bytes(json.value().begin(), json.value().end());
  }
  // The completion captures the response and the callback but not this object, so a reply can be
  // handled even after the implementation has been replaced and destroyed.
  RPCIssuer()->asyncPostToURLWithRequestConfiguration(
      request->requestConfiguration(), request->requestURL(), std::move(body), kVODAuthRPCContentType,
      [response, callback = std::move(callback)](std::optional<Bytes> data, OptionalError error) {
        callback(readReply(data, error, *response));
      });
}

OptionalError VODAuthBackendRPCImplementation::clientErrorWithServerErrorMessage(
    std::string_view message, const Dictionary& errorDictionary, const VODAuthRPCResponse& response) {
  // Without a colon the whole message is the code, untrimmed, and detail stays nullopt.
  std::string_view shortCode = message;
  std::optional<std::string> detail;
  // Splits at the first colon only, so later ones stay in the detail: "WEAK_PASSWORD : use: 6"
  // gives the code "WEAK_PASSWORD" and the detail "use: 6". A message ending in its colon gives an
  // empty detail, which differs from no detail.
  if (size_t colon = message.find(':'); colon != std::string_view::npos) {
    shortCode = trimBlanks(message.substr(0, colon));
    detail = std::string(trimBlanks(message.substr(colon + 1)));
  }
  // The response type is asked first, so an operation can give a code its own meaning before the
  // shared tables apply.
  if (OptionalError own = response.clientErrorWithShortErrorMessage(shortCode, detail)) return own;

  // The table factories take plain text, so a missing detail and an empty one look the same to
  // them.
  std::string_view detailText = detail ? std::string_view(*detail) : std::string_view();
  for (const DetailRow& row : kDetailRows) {
    if (shortCode == row.shortCode) return row.factory(detailText);
  }
  // The codes from here to the next loop need arguments other than the detail text alone, so they
  // are not in a table.
  if (shortCode == "EMAIL_EXISTS") return U::emailAlreadyInUseErrorWithEmail("");
  if (shortCode == "FEDERATED_USER_ID_ALREADY_LINKED") {
    return U::credentialAlreadyInUseErrorWithMessage(detailText, std::nullopt);
  }
  // Passes the optional itself, so this factory can still tell a missing reason from an empty one.
  if (shortCode == "WEAK_PASSWORD") return U::weakPasswordErrorWithServerResponseReason(detail);
  if (shortCode == "MISSING_IOS_APP_TOKEN") return U::missingAppTokenErrorWithUnderlyingError(std::nullopt);
  for (const DetailRow& row : kWholeMessageRows) {
    // Gets the message with its code: "QUOTA_EXCEEDED : x" is passed on whole, not just "x".
    if (shortCode == row.shortCode) return row.factory(message);
  }

  // Last resort when the code is unknown: the reasons in the "errors" list are searched, and the
  // first one recognised decides.
  const Value* errors = errorDictionary.find("errors");
  if (!errors || !errors->isArray()) return std::nullopt;
  for (const Value& item : errors->asArray()) {
    const Value* reason = item.isDictionary() ? item.find("reason") : nullptr;
    // Entries without a textual reason are skipped, so one malformed entry does not hide a usable
    // one after it.
    if (!reason || !reason->isString()) continue;
    // Matches by prefix, so a reason with more text after "keyInvalid" counts too, while the
    // reason below must match exactly.
    if (startsWith(reason->asString(), "keyInvalid")) return U::invalidAPIKeyError();
    if (reason->asString() == "ipRefererBlocked") return U::appNotAuthorizedError();
  }
  // Leaves the decision to readReply, which then reports an unexpected error response.
  return std::nullopt;
}

// Adapts the untyped pipeline to a typed callback. The pipeline sees the new object as a plain
// VODAuthRPCResponse, and the lambda keeps the typed pointer to the same object, so no downcast is
// needed.
template <class Response, class Request>
void VODAuthBackendRPCImplementation::call(std::shared_ptr<const Request> request,
                                           VODAuthRPCCallback<Response> callback) {
  auto response = std::make_shared<Response>();
  postWithRequest(std::move(request), response,
                  [response, callback = std::move(callback)](OptionalError error) {
                    // An empty callback is allowed: the request is still sent and its outcome is
                    // dropped.
                    if (!callback) return;
                    if (error) {
                      callback(nullptr, std::move(error));
                    } else {
                      callback(response, std::nullopt);
                    }
                  });
}

// This operation and the others with a one-line body differ only in their types; shared behaviour
// belongs in call or postWithRequest. Only deleteAccount and verifyPhoneNumber go their own way.
void VODAuthBackendRPCImplementation::createAuthURI(VODAuthRPCRequestPtr<VODCreateAuthURIRequest> request,
                                                    VODAuthRPCCallback<VODCreateAuthURIResponse> callback) {
  call<VODCreateAuthURIResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::getAccountInfo(VODAuthRPCRequestPtr<VODGetAccountInfoRequest> request,
                                                     VODAuthRPCCallback<VODGetAccountInfoResponse> callback) {
  call<VODGetAccountInfoResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::getProjectConfig(
    VODAuthRPCRequestPtr<VODGetProjectConfigRequest> request,
    VODAuthRPCCallback<VODGetProjectConfigResponse> callback) {
  call<VODGetProjectConfigResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::setAccountInfo(VODAuthRPCRequestPtr<VODSetAccountInfoRequest> request,
                                                     VODAuthRPCCallback<VODSetAccountInfoResponse> callback) {
  call<VODSetAccountInfoResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::verifyAssertion(
    VODAuthRPCRequestPtr<VODVerifyAssertionRequest> request,
    VODAuthRPCCallback<VODVerifyAssertionResponse> callback) {
  call<VODVerifyAssertionResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::verifyCustomToken(
    VODAuthRPCRequestPtr<VODVerifyCustomTokenRequest> request,
    VODAuthRPCCallback<VODVerifyCustomTokenResponse> callback) {
  call<VODVerifyCustomTokenResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::verifyPassword(VODAuthRPCRequestPtr<VODVerifyPasswordRequest> request,
                                                     VODAuthRPCCallback<VODVerifyPasswordResponse> callback) {
  call<VODVerifyPasswordResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::secureToken(VODAuthRPCRequestPtr<VODSecureTokenRequest> request,
                                                  VODAuthRPCCallback<VODSecureTokenResponse> callback) {
  call<VODSecureTokenResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::getOOBConfirmationCode(
    VODAuthRPCRequestPtr<VODGetOOBConfirmationCodeRequest> request,
    VODAuthRPCCallback<VODGetOOBConfirmationCodeResponse> callback) {
  call<VODGetOOBConfirmationCodeResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::signUpNewUser(VODAuthRPCRequestPtr<VODSignUpNewUserRequest> request,
                                                    VODAuthRPCCallback<VODSignUpNewUserResponse> callback) {
  call<VODSignUpNewUserResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::deleteAccount(VODAuthRPCRequestPtr<VODDeleteAccountRequest> request,
                                                    VODDeleteAccountCallback callback) {
  // Bypasses call because its callback takes no response. The object is still needed by the
  // pipeline, which decodes the reply into it and asks it about error codes.
  postWithRequest(std::move(request), std::make_shared<VODDeleteAccountResponse>(),
                  [callback = std::move(callback)](OptionalError error) {
                    if (callback) callback(std::move(error));
                  });
}
void VODAuthBackendRPCImplementation::sendVerificationCode(
    VODAuthRPCRequestPtr<VODSendVerificationCodeRequest> request,
    VODAuthRPCCallback<VODSendVerificationCodeResponse> callback) {
  call<VODSendVerificationCodeResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::verifyPhoneNumber(
    VODAuthRPCRequestPtr<VODVerifyPhoneNumberRequest> request,
    VODAuthRPCCallback<VODVerifyPhoneNumberResponse> callback) {
  // Repeats the steps of call instead of using it, because a reply that decoded well may still
  // have to be reported as an error.
  auto response = std::make_shared<VODVerifyPhoneNumberResponse>();
  postWithRequest(std::move(request), response,
                  [response, callback = std::move(callback)](OptionalError error) {
                    if (!callback) return;
                    if (error) {
                      callback(nullptr, std::move(error));
                      return;
                    }
                    // Both values must be present and not empty. If either is missing, the reply
                    // is an ordinary success.
                    if (response->phoneNumber && !response->phoneNumber->empty() &&
                        response->temporaryProof && !response->temporaryProof->empty()) {
                      auto credential = VODPhoneAuthCredential::initWithTemporaryProof(
                          *response->temporaryProof, *response->phoneNumber, kVODPhoneAuthProviderID);
                      // The credential travels inside the error, and the response itself is
                      // withheld.
                      callback(nullptr, U::credentialAlreadyInUseErrorWithMessage("", credential->asValue()));
                      return;
                    }
                    callback(response, std::nullopt);
                  });
}
void VODAuthBackendRPCImplementation::verifyClient(VODAuthRPCRequestPtr<VODVerifyClientRequest> request,
                                                   VODAuthRPCCallback<VODVerifyClientResponse> callback) {
  call<VODVerifyClientResponse>(std::move(request), std::move(callback));
}
void VODAuthBackendRPCImplementation::resetPassword(VODAuthRPCRequestPtr<VODResetPasswordRequest> request,
                                                    VODAuthRPCCallback<VODResetPasswordResponse> callback) {
  call<VODResetPasswordResponse>(std::move(request), std::move(callback));
}

// The facade.

std::shared_ptr<VODAuthBackendImplementation> VODAuthBackend::implementation() {
  std::lock_guard lock(gSlotMutex);
  // The default is built while the lock is held, so two threads making the first call get the same
  // object. Its constructor creates an issuer that calls authUserAgent(), which therefore must not
  // use the slot.
  if (!slot()) slot() = std::make_shared<VODAuthBackendRPCImplementation>();
  return slot();
}

// Affects later calls only, since running ones hold their own reference. Passing null empties the
// slot, and the next implementation() call builds a new default.
void VODAuthBackend::setBackendImplementation(std::shared_ptr<VODAuthBackendImplementation> implementation) {
  std::lock_guard lock(gSlotMutex);
  slot() = std::move(implementation);
}

void VODAuthBackend::setDefaultBackendImplementationWithRPCIssuer(
    std::shared_ptr<VODAuthBackendRPCIssuer> issuer) {
  // The issuer is installed before the object is put in the slot, so no caller can start a request
  // on it with the wrong issuer.
  auto implementation = std::make_shared<VODAuthBackendRPCImplementation>();
  if (issuer) implementation->setRPCIssuer(std::move(issuer));
  setBackendImplementation(std::move(implementation));
}

std::string VODAuthBackend::authUserAgent() {
  return std::string("RivudizaAuth.iOS/") + kVODAuthSDKVersion + " " +
         FetcherService::standardUserAgentString();
}

// Each facade operation fetches the implementation anew, so a replacement takes effect from the
// next call. The temporary pointer keeps the object alive until the operation returns, and the
// slot's lock is already released by then, so a callback run synchronously may use the facade
// again.
void VODAuthBackend::createAuthURI(VODAuthRPCRequestPtr<VODCreateAuthURIRequest> request,
                                   VODAuthRPCCallback<VODCreateAuthURIResponse> callback) {
  implementation()->createAuthURI(std::move(request), std::move(callback));
}
void VODAuthBackend::getAccountInfo(VODAuthRPCRequestPtr<VODGetAccountInfoRequest> request,
                                    VODAuthRPCCallback<VODGetAccountInfoResponse> callback) {
  implementation()->getAccountInfo(std::move(request), std::move(callback));
}
void VODAuthBackend::getProjectConfig(VODAuthRPCRequestPtr<VODGetProjectConfigRequest> request,
                                      VODAuthRPCCallback<VODGetProjectConfigResponse> callback) {
  implementation()->getProjectConfig(std::move(request), std::move(callback));
}
void VODAuthBackend::setAccountInfo(VODAuthRPCRequestPtr<VODSetAccountInfoRequest> request,
                                    VODAuthRPCCallback<VODSetAccountInfoResponse> callback) {
  implementation()->setAccountInfo(std::move(request), std::move(callback));
}
void VODAuthBackend::verifyAssertion(VODAuthRPCRequestPtr<VODVerifyAssertionRequest> request,
                                     VODAuthRPCCallback<VODVerifyAssertionResponse> callback) {
  implementation()->verifyAssertion(std::move(request), std::move(callback));
}
void VODAuthBackend::verifyCustomToken(VODAuthRPCRequestPtr<VODVerifyCustomTokenRequest> request,
                                       VODAuthRPCCallback<VODVerifyCustomTokenResponse> callback) {
  implementation()->verifyCustomToken(std::move(request), std::move(callback));
}
void VODAuthBackend::verifyPassword(VODAuthRPCRequestPtr<VODVerifyPasswordRequest> request,
                                    VODAuthRPCCallback<VODVerifyPasswordResponse> callback) {
  implementation()->verifyPassword(std::move(request), std::move(callback));
}
void VODAuthBackend::secureToken(VODAuthRPCRequestPtr<VODSecureTokenRequest> request,
                                 VODAuthRPCCallback<VODSecureTokenResponse> callback) {
  implementation()->secureToken(std::move(request), std::move(callback));
}
void VODAuthBackend::getOOBConfirmationCode(VODAuthRPCRequestPtr<VODGetOOBConfirmationCodeRequest> request,
                                            VODAuthRPCCallback<VODGetOOBConfirmationCodeResponse> callback) {
  implementation()->getOOBConfirmationCode(std::move(request), std::move(callback));
}
void VODAuthBackend::signUpNewUser(VODAuthRPCRequestPtr<VODSignUpNewUserRequest> request,
                                   VODAuthRPCCallback<VODSignUpNewUserResponse> callback) {
  implementation()->signUpNewUser(std::move(request), std::move(callback));
}
void VODAuthBackend::deleteAccount(VODAuthRPCRequestPtr<VODDeleteAccountRequest> request,
                                   VODDeleteAccountCallback callback) {
  implementation()->deleteAccount(std::move(request), std::move(callback));
}
void VODAuthBackend::sendVerificationCode(VODAuthRPCRequestPtr<VODSendVerificationCodeRequest> request,
                                          VODAuthRPCCallback<VODSendVerificationCodeResponse> callback) {
  implementation()->sendVerificationCode(std::move(request), std::move(callback));
}
void VODAuthBackend::verifyPhoneNumber(VODAuthRPCRequestPtr<VODVerifyPhoneNumberRequest> request,
                                       VODAuthRPCCallback<VODVerifyPhoneNumberResponse> callback) {
  implementation()->verifyPhoneNumber(std::move(request), std::move(callback));
}
void VODAuthBackend::verifyClient(VODAuthRPCRequestPtr<VODVerifyClientRequest> request,
                                  VODAuthRPCCallback<VODVerifyClientResponse> callback) {
  implementation()->verifyClient(std::move(request), std::move(callback));
}
void VODAuthBackend::resetPassword(VODAuthRPCRequestPtr<VODResetPasswordRequest> request,
                                   VODAuthRPCCallback<VODResetPasswordResponse> callback) {
  implementation()->resetPassword(std::move(request), std::move(callback));
}

} // namespace vod
