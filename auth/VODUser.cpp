/*
 * Keeps one account's cached profile, linked providers and token service, and carries out the
 * operations on that account. An operation typically obtains a token, sends a backend request with
 * it, folds the answer into the cached fields and saves the user through its VODAuth. E-mail and
 * password updates, provider links and unlinks take turns on taskQueue_, each holding its turn
 * until its last request has answered. The fields are guarded by mutex_ and the owner is held
 * weakly, while callbacks under way hold the user strongly.
 */
#include "auth/VODUser.h"

#include "auth/VODAuth.h"
#include "auth/VODAuthDataResult.h"
#include "auth/VODAuthSerialTaskQueue.h"
#include "auth/VODSecureTokenService.h"
#include "auth/VODUserProfileChangeRequest.h"
#include "auth/rpc/VODAuthBackend.h"
#include "auth/rpc/VODAuthCredential.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {
namespace {

// Wraps a completion so that it runs on the main queue. The test for an empty completion sits
// inside the wrapper, so the work-queue code can call the result without checking it.
VODUser::DataResultCallback dataResultOnMain(VODUser::DataResultCallback completion) {
  return
      [completion = std::move(completion)](std::shared_ptr<VODAuthDataResult> result, OptionalError error) {
        if (completion)
          DispatchQueue::main()->async([completion, result, error] { completion(result, error); });
      };
}

} // namespace

// The user starts without an owner or profile: setAuth ties it to an instance, and either an
// account answer or an archive fills in the fields.
VODUser::VODUser(std::shared_ptr<VODSecureTokenService> tokenService)
    : taskQueue_(std::make_shared<VODAuthSerialTaskQueue>()), tokenService_(std::move(tokenService)) {}

void VODUser::setAuth(const std::shared_ptr<VODAuth>& auth) {
  std::shared_ptr<VODSecureTokenService> service;
  {
    std::lock_guard lock(mutex_);
    auth_ = auth;
    // Copied under the lock and configured after it is released, so the user's lock is not held
    // while the service takes its own. Passing null detaches the user but leaves the service with
    // the configuration it had.
    service = tokenService_;
  }
  if (auth && service) service->setRequestConfiguration(auth->requestConfiguration());
}

std::shared_ptr<VODAuth> VODUser::auth() const {
  std::lock_guard lock(mutex_);
  // Null once the instance is gone, so each caller has to handle a user that has outlived its
  // owner.
  return auth_.lock();
}

// Tries the owner first, then the configuration the token service was given, and finally makes a
// new one, so that a detached user can still build its requests.
std::shared_ptr<VODAuthRequestConfiguration> VODUser::requestConfiguration() const {
  if (std::shared_ptr<VODAuth> owner = auth()) return owner->requestConfiguration();
  if (std::shared_ptr<VODAuthRequestConfiguration> configuration = tokenService()->requestConfiguration())
    return configuration;
  return std::make_shared<VODAuthRequestConfiguration>("");
}

// This and the accessors below return copies made under the lock, so they can be read from other
// threads while the work queue changes the fields. Two calls in a row may straddle an update and
// belong to different states.
std::optional<std::string> VODUser::uid() const {
  std::lock_guard lock(mutex_);
  return uid_;
}
std::optional<std::string> VODUser::displayName() const {
  std::lock_guard lock(mutex_);
  return displayName_;
}
std::optional<Url> VODUser::photoURL() const {
  std::lock_guard lock(mutex_);
  return photoURL_;
}
std::optional<std::string> VODUser::email() const {
  std::lock_guard lock(mutex_);
  return email_;
}
std::optional<std::string> VODUser::phoneNumber() const {
  std::lock_guard lock(mutex_);
  return phoneNumber_;
}
bool VODUser::isAnonymous() const {
  std::lock_guard lock(mutex_);
  return anonymous_;
}
bool VODUser::isEmailVerified() const {
  std::lock_guard lock(mutex_);
  return emailVerified_;
}
bool VODUser::hasEmailPasswordCredential() const {
  std::lock_guard lock(mutex_);
  return hasEmailPasswordCredential_;
}
std::vector<std::shared_ptr<const VODUserInfoImpl>> VODUser::providerData() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<const VODUserInfoImpl>> out;
  // The entries come out in the map's order, sorted by provider id, not in the order the service
  // listed them.
  for (const auto& [provider, info] : providerData_) out.push_back(info);
  return out;
}
// The returned pointer keeps its service alive even if setTokenService puts another one in its
// place meanwhile.
std::shared_ptr<VODSecureTokenService> VODUser::tokenService() const {
  std::lock_guard lock(mutex_);
  return tokenService_;
}
std::optional<std::string> VODUser::rawAccessToken() const {
  return tokenService()->rawAccessToken();
}
std::optional<double> VODUser::accessTokenExpirationDate() const {
  return tokenService()->accessTokenExpirationDate();
}

std::string VODUser::refreshToken() const {
  std::string token;
  // Reads the token on the work queue, where tokens change, and blocks the caller until that is
  // done; rawAccessToken by contrast reads directly under the service's lock.
  VODAuthSyncOnWorkQueue("refreshToken", [&] { token = tokenService()->refreshToken(); });
  return token;
}

void VODUser::setDisplayName(std::optional<std::string> displayName) {
  // Writes belong on the work queue, and the lock is there for readers elsewhere. The setters
  // change memory only; saving is a separate updateKeychain call.
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  std::lock_guard lock(mutex_);
  displayName_ = std::move(displayName);
}
void VODUser::setPhotoURL(std::optional<Url> photoURL) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  std::lock_guard lock(mutex_);
  photoURL_ = std::move(photoURL);
}
void VODUser::setAnonymous(bool anonymous) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  std::lock_guard lock(mutex_);
  anonymous_ = anonymous;
}

// ---- Tokens

void VODUser::internalGetTokenForcingRefresh(bool forceRefresh, TokenCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto self = shared_from_this();
  // Captured along with the user, so that a refusal is judged by the refresh token of the service
  // that was asked, even if the user has been given another service in the meantime.
  std::shared_ptr<VODSecureTokenService> service = tokenService();
  service->fetchAccessTokenForcingRefresh(
      forceRefresh, [self, service, callback = std::move(callback)](std::optional<std::string> token,
                                                                    OptionalError error, bool tokenUpdated) {
        if (error) {
          // A refusal that means signing in again ends the session before the caller hears of it,
          // whoever asked for the token (the database after its login was refused, an update, the
          // refresh timer), unless the refused refresh token is no longer this user's. The service
          // refreshes one fetch at a time and keeps its tokens on a refusal, so the refused token is
          // the one it holds now.
          if (std::shared_ptr<VODAuth> owner = self->auth())
            (void)owner->signOutIfRefreshWasRefused(self, service->refreshToken(), *error);
          if (callback) callback(std::nullopt, std::move(error));
          return;
        }
        if (!callback) return;
        if (tokenUpdated) {
          // Only changed tokens need saving, so an answer from memory skips this block. A failed
          // save turns the fetch into an error for the caller, although the service already holds
          // the new tokens.
          if (OptionalError saveError = self->updateKeychain()) {
            callback(std::nullopt, std::move(saveError));
            return;
          }
          // Listeners hear of the new token after it has been saved and before the caller gets it.
          if (std::shared_ptr<VODAuth> owner = self->auth())
            owner->notifyListenersOfAuthStateChangeWithUser(self, token);
        }
        callback(std::move(token), std::nullopt);
      });
}

// Accepts the held token while it has more than 300 seconds left, and refreshes otherwise.
void VODUser::getIDTokenWithCompletion(TokenCallback completion) {
  getIDTokenForcingRefresh(false, std::move(completion));
}

// Moves to the work queue for the fetch and to the main queue for the answer. The callback passed
// on is never empty, so a refreshed token is saved and announced even when the caller gave no
// completion.
void VODUser::getIDTokenForcingRefresh(bool forceRefresh, TokenCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, forceRefresh, completion = std::move(completion)] {
    self->internalGetTokenForcingRefresh(
        forceRefresh, [completion](std::optional<std::string> token, OptionalError error) {
          if (completion)
            DispatchQueue::main()->async([completion, token, error] { completion(token, error); });
        });
  });
}

// Replaces the user's tokens with those of another service. The new service has to produce a token
// first; if it cannot, the user keeps the old service. The callback is called without a check, so
// it must not be empty.
void VODUser::setTokenService(std::shared_ptr<VODSecureTokenService> tokenService, ErrorCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto self = shared_from_this();
  // Not forced: a token issued a moment ago with, say, 3600 seconds to live is answered from
  // memory, while one without an expiry is renewed before the switch.
  tokenService->fetchAccessTokenForcingRefresh(
      false, [self, tokenService, callback = std::move(callback)](std::optional<std::string> token,
                                                                  OptionalError error, bool) {
        if (error) {
          callback(std::move(error));
          return;
        }
        {
          // The lock covers just the swap, because updateKeychain below goes through auth(), which
          // takes mutex_ itself.
          std::lock_guard lock(self->mutex_);
          self->tokenService_ = tokenService;
        }
        // The new service is already in place here, so a failed save is reported but does not
        // bring the old one back, and listeners are not told.
        if (OptionalError saveError = self->updateKeychain()) {
          callback(std::move(saveError));
          return;
        }
        if (std::shared_ptr<VODAuth> owner = self->auth())
          owner->notifyListenersOfAuthStateChangeWithUser(self, token);
        callback(std::nullopt);
      });
}

// Returns nothing both after a successful save and when there is no owner, so callers carry on
// with a detached user as if it had been saved.
OptionalError VODUser::updateKeychain() {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  std::shared_ptr<VODAuth> owner = auth();
  if (!owner) return std::nullopt; // no auth, no current user to save
  return owner->updateKeychainWithUser(shared_from_this());
}

// ---- Account

void VODUser::updateWithGetAccountInfoResponse(const VODGetAccountInfoResponse& response) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // An answer without accounts leaves the cached profile untouched; otherwise the first account is
  // the one used.
  if (response.users.empty()) return;
  const VODGetAccountInfoResponseUser& user = response.users.front();
  // Built before the lock is taken and then moved in together with the other fields, so a reader
  // sees either the old providers or the complete new set.
  std::map<std::string, std::shared_ptr<const VODUserInfoImpl>> providers;
  if (user.providerUserInfo) {
    for (const auto& info : *user.providerUserInfo) {
      if (std::shared_ptr<VODUserInfoImpl> impl =
              VODUserInfoImpl::userInfoWithGetAccountInfoResponseProviderUserInfo(info)) {
        // Entries that could not be converted are skipped. If two entries carry the same provider
        // id, the later one replaces the earlier.
        providers[info.providerID.value_or("")] = std::move(impl);
      }
    }
  }
  // The answer replaces the profile rather than merging into it: a value the service left out
  // becomes empty here too. The anonymous flag is not part of this, so callers that need to change
  // it use setAnonymous.
  std::lock_guard lock(mutex_);
  uid_ = user.localID;
  email_ = user.email;
  emailVerified_ = user.emailVerified;
  displayName_ = user.displayName;
  photoURL_ = user.photoURL;
  phoneNumber_ = user.phoneNumber;
  // The flag is derived from the password hash: an absent hash gives false, as does one that is
  // present but empty, and a non-empty one gives true.
  hasEmailPasswordCredential_ = user.passwordHash && !user.passwordHash->empty();
  providerData_ = std::move(providers);
}

// Reloads the profile: fetches a token, reads the account with it, updates the cached fields,
// saves the user and hands the account to the callback. An error at one step skips the rest, and
// the callback must not be empty.
void VODUser::getAccountInfoRefreshingCache(AccountCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto self = shared_from_this();
  internalGetTokenWithCallback(
      [self, callback = std::move(callback)](std::optional<std::string> token, OptionalError error) {
        if (error) {
          callback(std::nullopt, std::move(error));
          return;
        }
        auto request =
            std::make_shared<VODGetAccountInfoRequest>(token.value_or(""), self->requestConfiguration());
        VODAuthBackend::getAccountInfo(
            request,
            [self, callback](std::shared_ptr<const VODGetAccountInfoResponse> response, OptionalError error) {
              if (error) {
                callback(std::nullopt, std::move(error));
                return;
              }
              self->updateWithGetAccountInfoResponse(*response);
              // By now the cached fields are already updated, so an error from here means the
              // reload worked but could not be saved.
              if (OptionalError saveError = self->updateKeychain()) {
                callback(std::nullopt, std::move(saveError));
                return;
              }
              callback(response->users.front(), std::nullopt);
            });
      });
}

// Changes the account as one task: reload it, let the change block fill in a request, send that,
// and adopt new tokens if there are any. Updates queued meanwhile wait, so each starts from the
// account as the previous one left it.
void VODUser::executeUserUpdateWithChanges(ChangeBlock changes, ErrorCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto self = shared_from_this();
  taskQueue_->enqueueTask([self, changes = std::move(changes),
                           callback = std::move(callback)](VODAuthSerialTaskQueue::Completion complete) {
    // Every path has to end in exactly one call of finish; a path without it would leave the task
    // open and block later updates, links and unlinks of this user. The task is completed first,
    // then the caller is told.
    auto finish = [complete, callback](OptionalError error) {
      complete();
      callback(std::move(error));
    };
    self->getAccountInfoRefreshingCache(
        [self, changes, finish](std::optional<VODGetAccountInfoResponseUser> account, OptionalError error) {
          if (error) {
            finish(std::move(error));
            return;
          }
          // Asks for the token again instead of reusing the earlier one, since the reload took
          // time; normally this is answered from memory.
          self->internalGetTokenWithCallback(
              [self, changes, finish, account](std::optional<std::string> token, OptionalError error) {
                if (error) {
                  finish(std::move(error));
                  return;
                }
                auto request = std::make_shared<VODSetAccountInfoRequest>(self->requestConfiguration());
                request->accessToken = token;
                // Runs once the token is set and sees the account just read. The block sets only
                // the fields it wants changed, as updateEmailPassword does with its two optional
                // values.
                changes(*account, *request);
                VODAuthBackend::setAccountInfo(
                    request, [self, finish](std::shared_ptr<const VODSetAccountInfoResponse> response,
                                            OptionalError error) {
                      if (error) {
                        finish(std::move(error));
                        return;
                      }
                      // Both tokens are needed to build a working replacement. If either is
                      // missing the present service stays; otherwise the task remains open until
                      // setTokenService has fetched from the new one and saved the user.
                      if (response->IDToken && response->refreshToken) {
                        auto service = std::make_shared<VODSecureTokenService>(
                            self->requestConfiguration(), *response->IDToken,
                            response->approximateExpirationDate, *response->refreshToken);
                        self->setTokenService(service, finish);
                        return;
                      }
                      finish(std::nullopt);
                    });
              });
        });
  });
}

// Shared by updateEmail, updatePassword and linking with an e-mail credential. A value of nullopt
// means leave it alone, so updateEmail sends no password and updatePassword no address.
void VODUser::updateEmailPassword(std::optional<std::string> email, std::optional<std::string> password,
                                  ErrorCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // An empty password is refused here, before a task is queued or a request sent; nullopt passes,
  // as it means no change.
  if (password && password->empty()) {
    callback(VODAuthErrorUtils::weakPasswordErrorWithServerResponseReason("Missing Password"));
    return;
  }
  auto self = shared_from_this();
  // Read before the update is queued, because a successful update sets the flag to true and the
  // difference between a first password and a changed one would be lost.
  bool hadPassword = hasEmailPasswordCredential();
  executeUserUpdateWithChanges(
      [email, password](const VODGetAccountInfoResponseUser&, VODSetAccountInfoRequest& request) {
        if (email) request.email = email;
        if (password) request.password = password;
      },
      [self, email, password, hadPassword, callback](OptionalError error) {
        if (error) {
          callback(std::move(error));
          return;
        }
        // Stored from the caller's own value, since the answer to the update is used only for its
        // tokens.
        if (email) {
          std::lock_guard lock(self->mutex_);
          self->email_ = email;
        }
        // A password counts as a sign-in method only together with an address. A user known by
        // phone number alone who sets a password skips this block and is simply saved.
        if (self->email() && password) {
          {
            std::lock_guard lock(self->mutex_);
            // Setting an address and password ends an anonymous session; the reload below would
            // not clear this flag.
            self->anonymous_ = false;
            self->hasEmailPasswordCredential_ = true;
          }
          if (!hadPassword) {
            // The account now has a password: read it back so the providers include it.
            self->internalGetTokenWithCallback(
                [self, callback](std::optional<std::string> token, OptionalError error) {
                  if (error) {
                    callback(std::move(error));
                    return;
                  }
                  auto request = std::make_shared<VODGetAccountInfoRequest>(token.value_or(""),
                                                                            self->requestConfiguration());
                  VODAuthBackend::getAccountInfo(
                      request, [self, callback](std::shared_ptr<const VODGetAccountInfoResponse> response,
                                                OptionalError error) {
                        if (error) {
                          callback(std::move(error));
                          return;
                        }
                        self->updateWithGetAccountInfoResponse(*response);
                        // The outcome of the save is the outcome of the whole update: nothing on
                        // success, the error otherwise.
                        callback(self->updateKeychain());
                      });
                });
            return;
          }
        }
        // Reached when only the address changed, when a password was already there, or when the
        // user has no address; no second account read is made then.
        callback(self->updateKeychain());
      });
}

void VODUser::updateEmail(std::string email, ErrorCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue(
      [self, email = std::move(email), completion = VODAuthErrorOnMain(std::move(completion))] {
        self->updateEmailPassword(email, std::nullopt, completion);
      });
}

void VODUser::updatePassword(std::string password, ErrorCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue(
      [self, password = std::move(password), completion = VODAuthErrorOnMain(std::move(completion))] {
        self->updateEmailPassword(std::nullopt, password, completion);
      });
}

// Attaches a verified phone number to the account, both for updatePhoneNumberCredential and for
// linking. It does not go through taskQueue_, so it can overlap with an update that is running
// there.
void VODUser::internalUpdatePhoneNumberCredential(std::shared_ptr<const VODPhoneAuthCredential> credential,
                                                  ErrorCallback callback) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto self = shared_from_this();
  internalGetTokenWithCallback([self, credential, callback](std::optional<std::string> token,
                                                            OptionalError error) {
    if (error) {
      callback(std::move(error));
      return;
    }
    auto request = VODVerifyPhoneNumberRequest::initWithVerificationID(
        credential->verificationID().value_or(""), credential->verificationCode().value_or(""),
        self->requestConfiguration());
    // Sending the user's token makes this a request on behalf of the present account.
    request->accessToken = token;
    VODAuthBackend::verifyPhoneNumber(
        request, [self, callback](std::shared_ptr<const VODVerifyPhoneNumberResponse>, OptionalError error) {
          if (error) {
            callback(std::move(error));
            return;
          }
          // Whatever the reload reports, the user is saved as it stands.
          self->getAccountInfoRefreshingCache(
              [self, callback](std::optional<VODGetAccountInfoResponseUser>, OptionalError) {
                callback(self->updateKeychain());
              });
        });
  });
}

void VODUser::updatePhoneNumberCredential(std::shared_ptr<const VODPhoneAuthCredential> credential,
                                          ErrorCallback completion) {
  // The credential is checked on the caller's thread, before any work is queued and before the
  // code above dereferences it.
  VODAuthCheckCredential(credential.get());
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue(
      [self, credential = std::move(credential), completion = VODAuthErrorOnMain(std::move(completion))] {
        self->internalUpdatePhoneNumberCredential(credential, completion);
      });
}

std::shared_ptr<VODUserProfileChangeRequest> VODUser::profileChangeRequest() {
  std::shared_ptr<VODUserProfileChangeRequest> request;
  // Made on the work queue while the caller waits. Capturing by reference is possible only because
  // the call does not return before the block has run.
  VODAuthSyncOnWorkQueue("profileChangeRequest", [&] {
    request = std::make_shared<VODUserProfileChangeRequest>(shared_from_this());
  });
  return request;
}

void VODUser::reloadWithCompletion(ErrorCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, completion = VODAuthErrorOnMain(std::move(completion))] {
    // Only the error is passed on; the caller reads the new values from the user itself.
    self->getAccountInfoRefreshingCache([completion](std::optional<VODGetAccountInfoResponseUser>,
                                                     OptionalError error) { completion(error); });
  });
}

// ---- Re-authentication and links

void VODUser::reauthenticateWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                           ErrorCallback completion) {
  // Runs the fuller variant and drops its data result. The lambda handed over is never empty,
  // which is why the caller's completion is tested inside it.
  reauthenticateAndRetrieveDataWithCredential(
      std::move(credential), [completion](std::shared_ptr<VODAuthDataResult>, OptionalError error) {
        if (completion) completion(error);
      });
}

// Signs in afresh with the credential through the owner and, if that yields the expected account,
// takes over the tokens of the new sign-in. The user object stays the same, so references the app
// holds remain usable.
void VODUser::reauthenticateAndRetrieveDataWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                                          DataResultCallback completion) {
  VODAuthCheckCredential(credential.get());
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue(
      [self, credential = std::move(credential), completion = dataResultOnMain(std::move(completion))] {
        std::shared_ptr<VODAuth> owner = self->auth();
        // Without an owner there is neither an instance to sign in with nor a current account to
        // compare against, so this is reported as a mismatch.
        if (!owner) {
          completion(nullptr, VODAuthErrorUtils::userMismatchError());
          return;
        }
        owner->internalSignInAndRetrieveDataWithCredential(
            credential, true,
            [self, owner, completion](std::shared_ptr<VODAuthDataResult> result, OptionalError error) {
              if (error) {
                // A credential that belongs to no account cannot belong to this one, so the caller
                // sees the same mismatch error as for somebody else's credential.
                if (error->code == static_cast<int64_t>(VODAuthErrorCode::UserNotFound))
                  error = VODAuthErrorUtils::userMismatchError();
                completion(result, error);
                return;
              }
              // The comparison uses the uid the owner reports at this moment, after the sign-in
              // has answered. On a mismatch the tokens are not taken over.
              if (!result || !result->user() || result->user()->uid() != owner->getUID()) {
                completion(result, VODAuthErrorUtils::userMismatchError());
                return;
              }
              // Saves the user and tells the listeners too. If that fails, the completion receives
              // the error together with the result.
              self->setTokenService(result->user()->tokenService(),
                                    [result, completion](OptionalError error) { completion(result, error); });
            });
      });
}

void VODUser::linkWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                 UserCallback completion) {
  linkAndRetrieveDataWithCredential(
      std::move(credential), [completion](std::shared_ptr<VODAuthDataResult> result, OptionalError error) {
        // On failure there is no result, so the caller gets a null user along with the error.
        if (completion) completion(result ? result->user() : nullptr, error);
      });
}

// Chooses the route by the credential's type: an e-mail credential becomes an address and password
// update, a phone credential a number verification, and others are sent to the service as a
// provider assertion.
void VODUser::linkAndRetrieveDataWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                                DataResultCallback completion) {
  VODAuthCheckCredential(credential.get());
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue(
      [self, credential = std::move(credential), completion = dataResultOnMain(std::move(completion))] {
        bool linked = false;
        {
          std::lock_guard lock(self->mutex_);
          // Looks at the cached providers, so a repeated link is turned down without a request.
          // The lock is released before the completion is called.
          linked = self->providerData_.count(credential->provider()) > 0;
        }
        if (linked) {
          completion(nullptr, VODAuthErrorUtils::providerAlreadyLinkedError());
          return;
        }
        // Used by the e-mail and phone routes, which have no additional user information to offer;
        // the provider route builds its own result from the answer.
        auto result = std::make_shared<VODAuthDataResult>(self, nullptr);
        if (auto email = std::dynamic_pointer_cast<const VODEmailPasswordAuthCredential>(credential)) {
          self->linkWithEmailCredential(email->email(), email->password(), result, completion);
          return;
        }
        if (auto phone = std::dynamic_pointer_cast<const VODPhoneAuthCredential>(credential)) {
          self->internalUpdatePhoneNumberCredential(phone, [result, completion](OptionalError error) {
            completion(error ? nullptr : result, error);
          });
          return;
        }
        self->linkWithProviderCredential(credential, completion);
      });
}

void VODUser::linkWithEmailCredential(const std::string& email, const std::string& password,
                                      std::shared_ptr<VODAuthDataResult> result,
                                      DataResultCallback completion) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // Complements the caller's look at providerData_: updateEmailPassword sets this flag before its
  // reload brings in the matching provider entry.
  if (hasEmailPasswordCredential()) {
    completion(nullptr, VODAuthErrorUtils::providerAlreadyLinkedError());
    return;
  }
  updateEmailPassword(email, password, [result, completion](OptionalError error) {
    completion(error ? nullptr : result, error);
  });
}

// Links a provider as one task of the user's queue: send the assertion with the user's token,
// switch to the tokens in the answer, read the account with them, then save.
void VODUser::linkWithProviderCredential(std::shared_ptr<const VODAuthCredential> credential,
                                         DataResultCallback completion) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto self = shared_from_this();
  taskQueue_->enqueueTask([self, credential, completion](VODAuthSerialTaskQueue::Completion complete) {
    // The shared way out for errors: it ends the task, so that later ones can run, and then
    // reports without a result.
    auto fail = [complete, completion](OptionalError error) {
      complete();
      completion(nullptr, std::move(error));
    };
    self->internalGetTokenWithCallback([self, credential, complete, completion,
                                        fail](std::optional<std::string> token, OptionalError error) {
      if (error) {
        fail(std::move(error));
        return;
      }
      auto configuration = self->requestConfiguration();
      auto request = std::make_shared<VODVerifyAssertionRequest>(credential->provider(), configuration);
      // The credential fills in whatever its kind of provider requires; this method adds just the
      // token that ties the assertion to the present user.
      credential->prepareVerifyAssertionRequest(*request);
      request->accessToken = token;
      VODAuthBackend::verifyAssertion(request, [self, configuration, complete, completion, fail](
                                                   std::shared_ptr<const VODVerifyAssertionResponse> response,
                                                   OptionalError error) {
        if (error) {
          fail(std::move(error));
          return;
        }
        auto result = std::make_shared<VODAuthDataResult>(
            self, VODAdditionalUserInfo::userInfoWithVerifyAssertionResponse(*response));
        {
          // Switched before the next fetch, so that the account is read with the tokens just
          // issued. The lock has to end here because internalGetTokenWithCallback reads the
          // service under the same mutex.
          std::lock_guard lock(self->mutex_);
          self->tokenService_ = std::make_shared<VODSecureTokenService>(
              configuration, response->IDToken.value_or(""), response->approximateExpirationDate,
              response->refreshToken.value_or(""));
        }
        // Fetched from the new service: if the answer gave no expiry, the token counts as due and
        // is refreshed first.
        self->internalGetTokenWithCallback([self, configuration, result, complete, completion,
                                            fail](std::optional<std::string> token, OptionalError error) {
          if (error) {
            fail(std::move(error));
            return;
          }
          auto request = std::make_shared<VODGetAccountInfoRequest>(token.value_or(""), configuration);
          VODAuthBackend::getAccountInfo(
              request, [self, result, complete, completion, fail](
                           std::shared_ptr<const VODGetAccountInfoResponse> response, OptionalError error) {
                if (error) {
                  fail(std::move(error));
                  return;
                }
                // Needed on its own because the account answer below does not touch the flag; a
                // user with a linked provider is no longer anonymous.
                self->setAnonymous(false);
                self->updateWithGetAccountInfoResponse(*response);
                // One save covers the new tokens, the cleared flag and the new provider list.
                if (OptionalError saveError = self->updateKeychain()) {
                  fail(std::move(saveError));
                  return;
                }
                complete();
                completion(result, std::nullopt);
              });
        });
      });
    });
  });
}

// Removes one sign-in method as a task of the user's queue. The caller gets this user on success
// and null with the error otherwise, on the main queue.
void VODUser::unlinkFromProvider(std::string provider, UserCallback completion) {
  auto self = shared_from_this();
  taskQueue_->enqueueTask([self, provider = std::move(provider),
                           completion = std::move(completion)](VODAuthSerialTaskQueue::Completion complete) {
    auto finish = [self, complete, completion](OptionalError error) {
      complete();
      if (completion) {
        std::shared_ptr<VODUser> user = error ? nullptr : self;
        DispatchQueue::main()->async([completion, user, error] { completion(user, error); });
      }
    };
    self->internalGetTokenWithCallback(
        [self, provider, finish](std::optional<std::string> token, OptionalError error) {
          if (error) {
            finish(std::move(error));
            return;
          }
          auto request = std::make_shared<VODSetAccountInfoRequest>(self->requestConfiguration());
          request->accessToken = token;
          // The password is not removed like the other providers: it is deleted as an attribute
          // and tracked by its own flag, while the rest are named by id and looked up in
          // providerData_.
          if (provider == kVODEmailAuthProviderID) {
            if (!self->hasEmailPasswordCredential()) {
              finish(VODAuthErrorUtils::noSuchProviderError());
              return;
            }
            request->deleteAttributes = std::vector<std::string>{"PASSWORD"};
          } else {
            bool linked = false;
            {
              std::lock_guard lock(self->mutex_);
              linked = self->providerData_.count(provider) > 0;
            }
            // Tested inside the task, after earlier ones have finished. If the same provider is
            // unlinked twice in a row, the second call finds it gone and fails without sending a
            // request.
            if (!linked) {
              finish(VODAuthErrorUtils::noSuchProviderError());
              return;
            }
            request->deleteProviders = std::vector<std::string>{provider};
          }
          VODAuthBackend::setAccountInfo(
              request, [self, provider, finish](std::shared_ptr<const VODSetAccountInfoResponse> response,
                                                OptionalError error) {
                if (error) {
                  finish(std::move(error));
                  return;
                }
                {
                  // Applies the change to the cached fields directly, as no account read follows.
                  // The phone number goes with the phone provider, since it was that provider's
                  // identity.
                  std::lock_guard lock(self->mutex_);
                  if (provider == kVODEmailAuthProviderID) {
                    self->hasEmailPasswordCredential_ = false;
                  } else {
                    self->providerData_.erase(provider);
                    if (provider == kVODPhoneAuthProviderID) self->phoneNumber_ = std::nullopt;
                  }
                }
                // With a new pair of tokens, setTokenService does the saving and ends the task
                // through finish; without one, the user is saved below.
                if (response->IDToken && response->refreshToken) {
                  self->setTokenService(std::make_shared<VODSecureTokenService>(
                                            self->requestConfiguration(), *response->IDToken,
                                            response->approximateExpirationDate, *response->refreshToken),
                                        finish);
                  return;
                }
                finish(self->updateKeychain());
              });
        });
  });
}

// ---- E-mail verification and deletion

void VODUser::sendEmailVerificationWithCompletion(ErrorCallback completion) {
  sendEmailVerificationWithNullableActionCodeSettings(nullptr, std::move(completion));
}

void VODUser::sendEmailVerificationWithActionCodeSettings(const VODActionCodeSettings& settings,
                                                          ErrorCallback completion) {
  sendEmailVerificationWithNullableActionCodeSettings(&settings, std::move(completion));
}

void VODUser::sendEmailVerificationWithNullableActionCodeSettings(const VODActionCodeSettings* settings,
                                                                  ErrorCallback completion) {
  auto self = shared_from_this();
  // The caller's settings need not outlive this call, so a copy travels with the work; null stays
  // null and means that no settings are sent.
  std::shared_ptr<const VODActionCodeSettings> copy =
      settings ? std::make_shared<const VODActionCodeSettings>(*settings) : nullptr;
  VODAuthAsyncOnWorkQueue([self, copy, completion = VODAuthErrorOnMain(std::move(completion))] {
    self->internalGetTokenWithCallback(
        [self, copy, completion](std::optional<std::string> token, OptionalError error) {
          if (error) {
            completion(error);
            return;
          }
          auto request = VODGetOOBConfirmationCodeRequest::verifyEmailRequestWithAccessToken(
              token.value_or(""), copy.get(), self->requestConfiguration());
          VODAuthBackend::getOOBConfirmationCode(
              request, [completion](std::shared_ptr<const VODGetOOBConfirmationCodeResponse>,
                                    OptionalError error) { completion(error); });
        });
  });
}

// Deletes the account at the service first and signs the user out locally only after that
// succeeded, so a refused deletion leaves the session as it was.
void VODUser::deleteWithCompletion(ErrorCallback completion) {
  auto self = shared_from_this();
  VODAuthAsyncOnWorkQueue([self, completion = VODAuthErrorOnMain(std::move(completion))] {
    self->internalGetTokenWithCallback(
        [self, completion](std::optional<std::string> token, OptionalError error) {
          if (error) {
            completion(error);
            return;
          }
          auto request =
              std::make_shared<VODDeleteAccountRequest>(self->uid(), token, self->requestConfiguration());
          VODAuthBackend::deleteAccount(request, [self, completion](OptionalError error) {
            if (error) {
              completion(error);
              return;
            }
            std::shared_ptr<VODAuth> owner = self->auth();
            // The sign-out's own error, if any, becomes the result. With no owner left there is no
            // session to end, and the deletion counts as done.
            completion(owner ? owner->signOutByForceWithUser(self) : std::nullopt);
          });
        });
  });
}

// ---- After sign-in

void VODUser::retrieveUserWithAuth(const std::shared_ptr<VODAuth>& auth, std::string accessToken,
                                   std::optional<double> accessTokenExpirationDate, std::string refreshToken,
                                   bool anonymous, UserCallback callback) {
  // Builds a complete user from the tokens of a sign-in: wrap them in a service, make sure of a
  // token, read the account and only then hand the user out. On an error the callback gets null,
  // not a half-filled user.
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  auto configuration = auth->requestConfiguration();
  auto service = std::make_shared<VODSecureTokenService>(configuration, std::move(accessToken),
                                                         accessTokenExpirationDate, std::move(refreshToken));
  auto user = std::make_shared<VODUser>(service);
  // Bound before the first fetch, because that fetch looks for the owner when tokens change or are
  // refused.
  user->setAuth(auth);
  user->internalGetTokenWithCallback([user, configuration, anonymous, callback = std::move(callback)](
                                         std::optional<std::string> token, OptionalError error) {
    if (error) {
      callback(nullptr, std::move(error));
      return;
    }
    auto request = std::make_shared<VODGetAccountInfoRequest>(token.value_or(""), configuration);
    VODAuthBackend::getAccountInfo(
        request, [user, anonymous, callback](std::shared_ptr<const VODGetAccountInfoResponse> response,
                                             OptionalError error) {
          if (error) {
            callback(nullptr, std::move(error));
            return;
          }
          // Taken from the caller, who knows how the sign-in was made; the account answer does not
          // set it.
          user->setAnonymous(anonymous);
          user->updateWithGetAccountInfoResponse(*response);
          // Unlike a reload, this does not save the user once the profile is filled in.
          callback(user, std::nullopt);
        });
  });
}

// ---- Archive

void VODUser::encodeWithCoder(KeyedArchiver& coder) const {
  // Held to the end so that the archive shows a single state. The service locks its own mutex
  // while it is encoded, which fixes the order as user first, then service; code holding the
  // service's lock must not call into the user.
  std::lock_guard lock(mutex_);
  auto text = [](const std::optional<std::string>& value) { return value ? Value(*value) : Value(); };
  coder.encodeValue(text(uid_), "userID");
  coder.encodeBool(anonymous_, "anonymous");
  coder.encodeBool(hasEmailPasswordCredential_, "hasEmailPassword");
  std::vector<std::pair<std::string, std::shared_ptr<const KeyedArchivable>>> providers;
  for (const auto& [provider, info] : providerData_) providers.emplace_back(provider, info);
  coder.encodeObjectDictionary(providers, "providerData");
  coder.encodeValue(text(email_), "email");
  coder.encodeValue(text(phoneNumber_), "phoneNumber");
  coder.encodeBool(emailVerified_, "emailVerified");
  // A missing photo is written as an empty entry, in line with the other optional fields.
  if (photoURL_) {
    coder.encodeURL(photoURL_->toString(), "photoURL");
  } else {
    coder.encodeValue(Value(), "photoURL");
  }
  coder.encodeValue(text(displayName_), "displayName");
  // Locks the weak pointer directly, since auth() would take mutex_ a second time.
  std::shared_ptr<VODAuth> owner = auth_.lock();
  coder.encodeValue(owner ? Value(owner->requestConfiguration()->APIKey()) : Value(), "APIKey");
  coder.encodeObject(std::static_pointer_cast<const KeyedArchivable>(tokenService_), "tokenService");
}

// Restores a user without an owner. The \"APIKey\" entry is not read back: setAuth has to follow,
// and it also gives the restored service its configuration.
std::shared_ptr<VODUser> VODUser::initWithCoder(KeyedUnarchiver& coder) {
  std::optional<std::string> uid = coder.decodeString("userID");
  std::shared_ptr<VODSecureTokenService> service =
      coder.decodeObjectOfClass<VODSecureTokenService>("tokenService");
  // The uid and token service are indispensable, as without them there is no account to name or
  // token to send; the other entries may be absent.
  if (!uid || !service) return nullptr;
  // Asked separately because decoding alone does not tell a stored false from a missing entry,
  // which matters for the choice below.
  bool hasAnonymous = coder.containsValueForKey("anonymous");
  bool anonymous = coder.decodeBool("anonymous");
  bool hasEmailPassword = coder.decodeBool("hasEmailPassword");
  auto providers = coder.decodeObjectDictionaryOfClass<VODUserInfoImpl>("providerData");
  auto user = std::make_shared<VODUser>(std::move(service));
  std::lock_guard lock(user->mutex_);
  user->uid_ = std::move(uid);
  user->hasEmailPasswordCredential_ = hasEmailPassword;
  if (providers) {
    for (auto& [provider, info] : *providers) user->providerData_[provider] = std::move(info);
  }
  // The stored flag is used when it exists or when the user has a password. Otherwise it is
  // inferred from the providers: an archive with neither flag nor password gives true with no
  // providers and false with one. The providers must therefore be filled in first.
  user->anonymous_ = hasAnonymous || hasEmailPassword ? anonymous : user->providerData_.empty();
  user->displayName_ = coder.decodeString("displayName");
  if (std::optional<std::string> photo = coder.decodeURL("photoURL")) user->photoURL_ = Url::parse(*photo);
  user->email_ = coder.decodeString("email");
  user->phoneNumber_ = coder.decodeString("phoneNumber");
  user->emailVerified_ = coder.decodeBool("emailVerified");
  return user;
}

} // namespace vod
