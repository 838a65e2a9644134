/*
 * Gets a verification ID for a phone number by proving the app to the backend and then asking it
 * to send the code. The proof is an app credential, saved or earned through a push token and a
 * receipt; the overload with a UI delegate can fall back to a web page that yields a captcha
 * token. Both verifyPhoneNumber overloads move to the global work queue and hand their result back
 * on the main queue. Callbacks that need the provider hold it strongly, so it lives until the
 * answer comes; only the matcher for callback URLs holds it weakly.
 */
#include "auth/VODPhoneAuthProvider.h"

#include "auth/VODAuth.h"
#include "auth/VODAuthAPNSTokenManager.h"
#include "auth/VODAuthAppCredentialManager.h"
#include "auth/VODAuthNotificationManager.h"
#include "auth/VODAuthURLPresenter.h"
#include "auth/rpc/VODAuthBackend.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "core/VODLogger.h"
#include "platform/crypto/Crypto.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Format.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace vod {
namespace {

// Splits the client ID at its dots and joins the pieces in reverse order: "a.b.c" becomes "c.b.a".
// Without an auth object, app or client ID the result is empty.
std::string reversedClientID(const std::shared_ptr<VODAuth>& auth) {
  std::shared_ptr<VODApp> app = auth ? auth->app() : nullptr;
  std::string clientID = app ? app->options()->clientID().value_or("") : std::string();
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = clientID.find('.', start);
    // The piece is stored before the loop ends, so the text after the last dot, or a text with no
    // dot at all, is kept too.
    parts.push_back(clientID.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::reverse(parts.begin(), parts.end());
  std::string scheme;
  for (size_t i = 0; i < parts.size(); ++i) scheme += (i ? "." : "") + parts[i];
  return scheme;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, and a plain char can be negative,
  // hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The arguments inside the "deep_link_id" URL of a callback's query.
Dictionary innerArguments(const Url& url) {
  // Two layers are parsed: the outer query's deep_link_id is itself a URL, and that URL's query
  // holds the arguments. A missing or unparsable link gives an empty dictionary, so the callers'
  // lookups simply find nothing.
  Dictionary outer = dictionaryWithHttpArgumentsString(url.query().value_or(""));
  const Value* deepLink = outer.find("deep_link_id");
  if (!deepLink || !deepLink->isString()) return Dictionary();
  std::optional<Url> inner = Url::parse(deepLink->asString());
  if (!inner) return Dictionary();
  return dictionaryWithHttpArgumentsString(inner->query().value_or(""));
}

// The suffix is shared by all providers, so reads and writes both take this lock.
std::mutex gSuffixMutex;
std::string gWebHostingDomainSuffix = kVODAuthDefaultWebHostingDomainSuffix; // guarded by gSuffixMutex

// Whether the silent-push route's failure lets the human check take over: no push token, or the
// app credential refused again after its retry (17999 over 17048).
bool fallsBackToCaptcha(const Error& error) {
  if (error.code == static_cast<int64_t>(VODAuthErrorCode::MissingAppToken)) return true;
  if (error.code != static_cast<int64_t>(VODAuthErrorCode::InternalError)) return false;
  // Searches the whole chain below the internal error, however deep. A bare InvalidAppCredential
  // on top does not count: a refused send reaches this point wrapped by
  // verifyClientAndSendVerificationCodeToPhoneNumber.
  for (OptionalError inner = error.underlyingError(); inner; inner = inner->underlyingError())
    if (inner->code == static_cast<int64_t>(VODAuthErrorCode::InvalidAppCredential)) return true;
  return false;
}

// Hands a result to `completion` on the main queue, when there is one.
VODPhoneAuthProvider::VerificationCallback
onMainQueue(VODPhoneAuthProvider::VerificationCallback completion) {
  // The returned function is callable even when completion is empty, so the steps that receive it
  // need no check of their own. The result is queued even from the main queue, so completion does
  // not run inside the call that reports it.
  return [completion](std::optional<std::string> verificationID, OptionalError error) {
    if (completion)
      DispatchQueue::main()->async(
          [completion, verificationID, error] { completion(verificationID, error); });
  };
}

} // namespace

std::string VODPhoneAuthProvider::webHostingDomainSuffix() {
  std::lock_guard lock(gSuffixMutex);
  return gWebHostingDomainSuffix;
}

void VODPhoneAuthProvider::setWebHostingDomainSuffix(std::string suffix) {
  // Keeps the leading dot that the domain search relies on: "web.test" is stored as ".web.test".
  // The emptiness test comes first because front() on an empty string is undefined.
  if (suffix.empty() || suffix.front() != '.') suffix.insert(suffix.begin(), '.');
  std::lock_guard lock(gSuffixMutex);
  gWebHostingDomainSuffix = std::move(suffix);
}

std::shared_ptr<VODPhoneAuthProvider> VODPhoneAuthProvider::provider() {
  return providerWithAuth(VODAuth::auth());
}

std::shared_ptr<VODPhoneAuthProvider> VODPhoneAuthProvider::providerWithAuth(std::shared_ptr<VODAuth> auth) {
  return std::make_shared<VODPhoneAuthProvider>(std::move(auth));
}

// The scheme is computed from the member auth_, since the parameter has been moved from by then.
// Members initialize in declaration order, so auth_ has to be declared before callbackScheme_.
VODPhoneAuthProvider::VODPhoneAuthProvider(std::shared_ptr<VODAuth> auth)
    : auth_(std::move(auth)), callbackScheme_(reversedClientID(auth_)) {}

std::shared_ptr<VODPhoneAuthCredential>
VODPhoneAuthProvider::credentialWithVerificationID(std::string verificationID,
                                                   std::string verificationCode) const {
  return VODPhoneAuthCredential::initWithProviderID(kVODPhoneAuthProviderID, std::move(verificationID),
                                                    std::move(verificationCode));
}

bool VODPhoneAuthProvider::isCallbackSchemeRegistered() const {
  // The Info.plist entry is an array of dictionaries, each with its own array of schemes. Entries
  // of another shape are skipped rather than ending the search, and letter case is ignored, as URL
  // schemes are case-insensitive.
  Value types = Bundle::main()->objectForInfoDictionaryKey("CFBundleURLTypes");
  if (!types.isArray()) return false;
  std::string wanted = lower(callbackScheme_);
  for (const Value& type : types.asArray()) {
    const Value* schemes = type.isDictionary() ? type.asDictionary().find("CFBundleURLSchemes") : nullptr;
    if (!schemes || !schemes->isArray()) continue;
    for (const Value& scheme : schemes->asArray())
      if (scheme.isString() && lower(scheme.asString()) == wanted) return true;
  }
  return false;
}

bool VODPhoneAuthProvider::isVerifyAppURL(const std::optional<Url>& url, const std::string& eventID) const {
  if (!url) return false;
  // Scheme and host are compared without regard to case, but the path must match exactly.
  if (lower(url->scheme()) != lower(callbackScheme_) || lower(url->host()) != "rivudizaauth" ||
      url->path() != "/link")
    return false;
  Dictionary arguments = innerArguments(*url);
  const Value* authType = arguments.find("authType");
  const Value* event = arguments.find("eventId");
  // The event ID ties the callback to the page opened for this attempt, so a URL left over from an
  // earlier attempt is refused. A missing argument also gives false.
  return authType && *authType == Value("verifyApp") && event && *event == Value(eventID);
}

Result<std::string> VODPhoneAuthProvider::captchaTokenForURL(const Url& url) {
  Dictionary arguments = innerArguments(url);
  // A token wins: when the URL carries both a token and an error, the error is not looked at.
  if (const Value* token = arguments.find("captchaToken"); token && token->isString())
    return Result<std::string>(token->asString());
  const Value* errorText = arguments.find("rivudizaError");
  if (!errorText || !errorText->isString()) {
    // Neither a token nor an error: the page ended without saying why.
    return Result<std::string>(
        VODAuthErrorUtils::appVerificationUserInteractionFailureWithReason(std::nullopt));
  }
  // The error argument is JSON text, expected to be an object with "code" and "message". Text that
  // does not parse gives a serialization error; parsed JSON of another shape goes on with empty
  // strings.
  Result<Value> parsed = parseJson(errorText->asString());
  if (!parsed.ok())
    return Result<std::string>(VODAuthErrorUtils::JSONSerializationErrorWithUnderlyingError(parsed.error()));
  const Value& reported = parsed.value();
  const Value* code = reported.isDictionary() ? reported.asDictionary().find("code") : nullptr;
  const Value* message = reported.isDictionary() ? reported.asDictionary().find("message") : nullptr;
  std::string codeText = code && code->isString() ? code->asString() : std::string();
  std::string messageText = message && message->isString() ? message->asString() : std::string();
  // A code the backend's error table knows gives its own error; other codes end in the general
  // interaction failure below.
  if (OptionalError known = VODAuthErrorUtils::URLResponseErrorWithCode(codeText, messageText))
    return Result<std::string>(*known);
  std::optional<std::string> reason;
  // The reason is given only when both parts are strings: code "x" with message "y" gives "[x] -
  // y". Otherwise the failure carries no reason.
  if (code && code->isString() && message && message->isString())
    reason = "[" + codeText + "] - " + messageText;
  return Result<std::string>(VODAuthErrorUtils::appVerificationUserInteractionFailureWithReason(reason));
}

// Makes an ID of ten letters from a to z, each equally likely, from random bytes.
std::string VODPhoneAuthProvider::makeEventID() {
  std::string eventID;
  // Skipped bytes can leave a round short. Sixteen bytes give about 14.6 usable ones on average
  // (16 * 234 / 256), so one round is usually enough.
  while (eventID.size() < 10) {
    for (uint8_t byte : randomBytes(16)) {
      // 234 = 9 * 26: bytes above it would favour the first letters.
      if (byte >= 234 || eventID.size() == 10) continue;
      // Byte 0 gives 'a' and 233 gives 'z' (233 % 26 = 25); 234 would start again at 'a'.
      eventID += static_cast<char>('a' + byte % 26);
    }
  }
  return eventID;
}

// This overload has no page to fall back on: a missing push token or a refused credential goes to
// the caller as an error.
void VODPhoneAuthProvider::verifyPhoneNumber(std::string phoneNumber, VerificationCallback completion) {
  auto self = shared_from_this();
  VODAuthGlobalWorkQueue()->async(
      [self, phoneNumber = std::move(phoneNumber), completion = std::move(completion)] {
        self->internalVerifyPhoneNumber(phoneNumber, onMainQueue(completion));
      });
}

void VODPhoneAuthProvider::verifyPhoneNumber(std::string phoneNumber,
                                             std::shared_ptr<VODAuthUIDelegate> uiDelegate,
                                             VerificationCallback completion) {
  // Checked on the caller's thread before anything is queued, so a missing scheme throws from this
  // call and completion is not run. It is required even if the push route would have succeeded,
  // because the page's callback could not come back without it.
  if (!isCallbackSchemeRegistered()) {
    throw Exception(
        kInternalInconsistencyException,
        format("Please register custom URL scheme '%@' in the app's Info.plist file.", callbackScheme_));
  }
  auto self = shared_from_this();
  VODAuthGlobalWorkQueue()->async([self, phoneNumber = std::move(phoneNumber),
                                   uiDelegate = std::move(uiDelegate), completion = std::move(completion)] {
    VerificationCallback callback = onMainQueue(completion);
    // The lambda sees the push route's result before the caller does, so a failure can be replaced
    // by the captcha route. Only the final answer goes through callback to the main queue.
    self->internalVerifyPhoneNumber(
        phoneNumber, [self, phoneNumber, uiDelegate, callback](std::optional<std::string> verificationID,
                                                               OptionalError error) {
          if (!error) {
            callback(std::move(verificationID), std::nullopt);
          } else if (fallsBackToCaptcha(*error)) {
            // The push route's error is dropped here; the caller hears only how the captcha route
            // ends.
            self->verifyWithCaptcha(phoneNumber, uiDelegate, callback);
          } else {
            callback(std::nullopt, std::move(error));
          }
        });
  });
}

void VODPhoneAuthProvider::verifyWithCaptcha(const std::string& phoneNumber,
                                             std::shared_ptr<VODAuthUIDelegate> uiDelegate,
                                             VerificationCallback callback) {
  // The same ID goes into the page's URL and into the matcher, which is how the callback is
  // recognized.
  const std::string eventID = makeEventID();
  auto self = shared_from_this();
  captchaURLWithEventID(eventID, [self, eventID, phoneNumber, uiDelegate, callback](std::optional<Url> url,
                                                                                    OptionalError error) {
    if (error) {
      callback(std::nullopt, std::move(error));
      return;
    }
    // The matcher refuses URLs once the provider is gone. The completion beside it holds the
    // provider strongly, because it still needs auth_ to build the request.
    std::weak_ptr<VODPhoneAuthProvider> weak = self;
    self->auth_->authURLPresenter()->presentURL(
        *url, uiDelegate,
        [weak, eventID](const Url& candidate) {
          auto provider = weak.lock();
          return provider && provider->isVerifyAppURL(candidate, eventID);
        },
        [self, phoneNumber, callback](std::optional<Url> callbackURL, OptionalError error) {
          if (error) {
            callback(std::nullopt, std::move(error));
            return;
          }
          // Relies on the presenter giving a URL whenever it gives no error.
          Result<std::string> token = captchaTokenForURL(*callbackURL);
          if (!token.ok()) {
            callback(std::nullopt, token.error());
            return;
          }
          // The captcha token takes the place of the app credential, which is null here; the push
          // route passes the credential and no token. A refusal of this request goes straight to
          // the caller, with no retry.
          auto request = std::make_shared<VODSendVerificationCodeRequest>(
              phoneNumber, nullptr, token.value(), self->auth_->requestConfiguration());
          VODAuthBackend::sendVerificationCode(
              request, [callback](std::shared_ptr<const VODSendVerificationCodeResponse> response,
                                  OptionalError error) {
                if (error) {
                  callback(std::nullopt, std::move(error));
                  return;
                }
                callback(response->verificationID, std::nullopt);
              });
        });
  });
}

// Finds the project's hosting domain first, then builds the address of the page's handler on it.
// The completion gets either a URL or an error, so its receiver may dereference the URL once the
// error is ruled out.
void VODPhoneAuthProvider::captchaURLWithEventID(const std::string& eventID, URLCallback completion) {
  auto self = shared_from_this();
  fetchAuthDomainWithCompletion([self, eventID, completion](std::optional<std::string> domain,
                                                            OptionalError error) {
    if (error) {
      completion(std::nullopt, std::move(error));
      return;
    }
    const std::shared_ptr<VODAuthRequestConfiguration>& configuration = self->auth_->requestConfiguration();
    std::shared_ptr<VODApp> app = self->auth_->app();
    Dictionary arguments{
        {"apiKey", Value(configuration->APIKey())},
        {"authType", Value("verifyApp")},
        {"ibi", Value(Bundle::main()->bundleIdentifier())},
        {"clientId", Value(app ? app->options()->clientID().value_or("") : std::string())},
        {"v", Value(VODAuthBackend::authUserAgent())},
        {"eventId", Value(eventID)},
    };
    // The language argument is left out altogether when no language code is set.
    if (std::optional<std::string> language = configuration->languageCode())
      arguments.set("hl", Value(*language));
    std::optional<Url> url =
        Url::parse("https://" + *domain + "/__/auth/handler?" + httpArgumentsString(arguments));
    // A domain that does not form a valid URL is reported as an unexpected response carrying that
    // domain.
    if (!url) {
      completion(std::nullopt,
                 VODAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(Value(*domain)));
      return;
    }
    completion(std::move(url), std::nullopt);
  });
}

void VODPhoneAuthProvider::fetchAuthDomainWithCompletion(DomainCallback completion) {
  auto request = std::make_shared<VODGetProjectConfigRequest>(auth_->requestConfiguration());
  VODAuthBackend::getProjectConfig(
      request,
      [completion](std::shared_ptr<const VODGetProjectConfigResponse> response, OptionalError error) {
        if (error) {
          completion(std::nullopt, std::move(error));
          return;
        }
        // Read once before the loop, so a change made meanwhile cannot have domains of one list
        // tested against different suffixes.
        const std::string suffix = webHostingDomainSuffix();
        Array domains = response->authorizedDomains.value_or(Array());
        // The first match in the list's order wins. With the suffix ".web.test", "app.web.test"
        // matches, while "web.test" and ".web.test" fail the length test.
        for (const Value& domain : domains) {
          if (!domain.isString()) continue;
          const std::string& name = domain.asString();
          // The suffix starts with ".": a name ending in it has a label of its own before it.
          if (name.size() > suffix.size() &&
              name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            completion(name, std::nullopt);
            return;
          }
        }
        // Nothing matched, or the response had no list, which counts as an empty one. The error
        // describes the project ID and the domains received, so the cause can be seen from it.
        Dictionary described;
        if (response->projectID) described.set("projectId", Value(*response->projectID));
        described.set("authorizedDomains", Value(std::move(domains)));
        completion(std::nullopt,
                   VODAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(Value(described)));
      });
}

void VODPhoneAuthProvider::internalVerifyPhoneNumber(const std::string& phoneNumber,
                                                     VerificationCallback callback) {
  // An empty number is refused before the notification check or any request is made.
  if (phoneNumber.empty()) {
    callback(std::nullopt, VODAuthErrorUtils::missingPhoneNumberErrorWithMessage(""));
    return;
  }
  auto self = shared_from_this();
  // Checked before a credential is sought, because the proof arrives in a remote notification that
  // the app has to forward; without forwarding, the wait for it would be in vain.
  auth_->notificationManager()->checkNotificationForwardingWithCallback(
      [self, phoneNumber, callback](bool forwarded) {
        if (!forwarded) {
          callback(std::nullopt, VODAuthErrorUtils::notificationNotForwardedError());
          return;
        }
        // True allows one retry with a fresh credential.
        self->verifyClientAndSendVerificationCodeToPhoneNumber(phoneNumber, true, callback);
      });
}

// Gets a credential, sends the request with it, and on InvalidAppCredential calls itself once more
// with the flag false. At most two sends are made, and other errors go to the callback at once.
void VODPhoneAuthProvider::verifyClientAndSendVerificationCodeToPhoneNumber(const std::string& phoneNumber,
                                                                            bool retryOnInvalidAppCredential,
                                                                            VerificationCallback callback) {
  auto self = shared_from_this();
  verifyClientWithCompletion([self, phoneNumber, retryOnInvalidAppCredential,
                              callback](std::shared_ptr<const VODAuthAppCredential> credential,
                                        OptionalError error) {
    if (error) {
      callback(std::nullopt, std::move(error));
      return;
    }
    auto request = std::make_shared<VODSendVerificationCodeRequest>(phoneNumber, credential, std::nullopt,
                                                                    self->auth_->requestConfiguration());
    VODAuthBackend::sendVerificationCode(
        request, [self, phoneNumber, retryOnInvalidAppCredential, callback](
                     std::shared_ptr<const VODSendVerificationCodeResponse> response, OptionalError error) {
          if (!error) {
            callback(response->verificationID, std::nullopt);
            return;
          }
          if (error->code != static_cast<int64_t>(VODAuthErrorCode::InvalidAppCredential)) {
            callback(std::nullopt, std::move(error));
            return;
          }
          if (retryOnInvalidAppCredential) {
            // Must come before the retry: verifyClientWithCompletion returns a saved credential
            // when there is one, so the refused one would otherwise be sent again.
            self->auth_->appCredentialManager()->clearCredential();
            self->verifyClientAndSendVerificationCodeToPhoneNumber(phoneNumber, false, callback);
            return;
          }
          // The second refusal is wrapped instead of passed on bare, which is the form
          // fallsBackToCaptcha looks for. The empty Value stands for a response that is not
          // available here.
          callback(std::nullopt, VODAuthErrorUtils::unexpectedResponseWithDeserializedResponseUnderlyingError(
                                     Value(), error));
        });
  });
}

// Completes at once, inside this call, when a credential is saved. Otherwise it gets the push
// token, sends it to the backend for a receipt, and waits for the credential that belongs to that
// receipt.
void VODPhoneAuthProvider::verifyClientWithCompletion(AppCredentialCallback completion) {
  if (std::shared_ptr<const VODAuthAppCredential> saved = auth_->appCredentialManager()->credential()) {
    completion(saved, std::nullopt);
    return;
  }
  auto self = shared_from_this();
  auth_->tokenManager()->getTokenWithCallback([self,
                                               completion](std::shared_ptr<const VODAuthAPNSToken> token,
                                                           OptionalError error) {
    // The token decides, not the error, so a missing token is a failure even with no error given.
    // The missing-token error also lets the overload with a UI delegate turn to the captcha page.
    if (!token) {
      completion(nullptr, VODAuthErrorUtils::missingAppTokenErrorWithUnderlyingError(error));
      return;
    }
    auto request = std::make_shared<VODVerifyClientRequest>(
        token->string(), token->type() == VODAuthAPNSTokenType::Sandbox, self->auth_->requestConfiguration());
    VODAuthBackend::verifyClient(
        request,
        [self, completion](std::shared_ptr<const VODVerifyClientResponse> response, OptionalError error) {
          if (error) {
            completion(nullptr, std::move(error));
            return;
          }
          // No suggested time-out: no wait (not a wait counted back to the clock's epoch).
          double timeout =
              response->suggestedTimeOutDate ? *response->suggestedTimeOutDate - Clock::shared()->now() : 0;
          // The response names a point in time, while the wait is a length in seconds: a date of
          // 1030 with the clock at 1000 gives 30. A missing receipt is passed on as empty text.
          self->auth_->appCredentialManager()->didStartVerificationWithReceipt(
              response->receipt.value_or(""), timeout,
              [timeout, completion](std::shared_ptr<const VODAuthAppCredential> credential) {
                // A credential without its secret is logged but still passed on as a success. The
                // send request then goes out with it, and a refusal there leads to the retry.
                if (!credential->secret()) {
                  VODLoggerLogWarning(
                      kVODLoggerServiceAuth, "I-AUT000014",
                      "Failed to receive remote notification to verify app identity within %.0f second(s)",
                      timeout);
                }
                completion(credential, std::nullopt);
              });
        });
  });
}

} // namespace vod
