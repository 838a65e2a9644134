// VODUser: a signed-in account: its id, its profile, the providers linked to it, and the token
// service that holds its ID and refresh tokens.
//
// VODAuth makes a user after every sign-in (retrieveUserWithAuth), keeps one as its current user and
// stores it in the keychain as a keyed archive of this class. Every account change (e-mail,
// password, phone number, profile, link, unlink, delete) runs here: it obtains a fresh access
// token, sends one account call, copies the server's answer into the user and asks the owning auth
// to save the user again (which it does only while this user is its current user). New tokens
// from the server are saved and announced before the caller hears of them.
//
// The read-modify-write operations (update pipeline, link by provider, unlink) run one at a time
// on the user's own serial task queue, which targets the authentication work queue.
//
// Threading: public operations may be called from any thread; their completions run on the main
// queue (none is called when none is given). refreshToken() and profileChangeRequest() wait for the
// work queue and so must not be called from it (checked). Internal operations (the ones documented
// as such) run on the work queue. The profile fields and the token service are locked, so the read
// accessors may be called from any thread.
//
// Archive ("VODUser"): "userID", "anonymous", "hasEmailPassword", "providerData" (a dictionary from
// provider id to VODUserInfoImpl), "email", "phoneNumber", "emailVerified", "photoURL" (a URL),
// "displayName", "APIKey" (written only) and "tokenService". An archive without "userID" or a
// decodable "tokenService" decodes to no user. Archives written before "anonymous" and
// "hasEmailPassword" existed count as anonymous exactly when no provider is linked.
#pragma once

#include "auth/VODUserInfo.h"
#include "auth/rpc/VODAccountRPCs.h"
#include "platform/text/Error.h"
#include "platform/text/KeyedArchiver.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class VODAuth;
class VODAuthCredential;
class VODAuthDataResult;
class VODAuthSerialTaskQueue;
class VODPhoneAuthCredential;
class VODSecureTokenService;
class VODUserProfileChangeRequest;

inline constexpr const char* kVODUserProviderID = "Rivudiza";

class VODUser : public VODUserInfo, public KeyedArchivable, public std::enable_shared_from_this<VODUser> {
 public:
  static constexpr const char* kArchiveClassName = "VODUser";

  using ErrorCallback = std::function<void(OptionalError error)>;
  using TokenCallback = std::function<void(std::optional<std::string> token, OptionalError error)>;
  using UserCallback = std::function<void(std::shared_ptr<VODUser> user, OptionalError error)>;
  using DataResultCallback =
      std::function<void(std::shared_ptr<VODAuthDataResult> result, OptionalError error)>;
  using AccountCallback =
      std::function<void(std::optional<VODGetAccountInfoResponseUser> account, OptionalError error)>;
  using ChangeBlock =
      std::function<void(const VODGetAccountInfoResponseUser& account, VODSetAccountInfoRequest& request)>;

  // No providers, a new task queue, the given token service.
  explicit VODUser(std::shared_ptr<VODSecureTokenService> tokenService);
  VODUser(const VODUser&) = delete;
  VODUser& operator=(const VODUser&) = delete;

  // Binds the user to its auth instance (held weakly) and gives the token service the instance's
  // request configuration.
  void setAuth(const std::shared_ptr<VODAuth>& auth);
  std::shared_ptr<VODAuth> auth() const;

  // --- Read accessors (any thread).
  std::string providerID() const override { return kVODUserProviderID; }
  std::optional<std::string> uid() const override;
  std::optional<std::string> displayName() const override;
  std::optional<Url> photoURL() const override;
  std::optional<std::string> email() const override;
  std::optional<std::string> phoneNumber() const override;
  bool isAnonymous() const;
  bool isEmailVerified() const;
  bool hasEmailPasswordCredential() const;
  // The linked providers' profiles, ordered by provider id.
  std::vector<std::shared_ptr<const VODUserInfoImpl>> providerData() const;
  std::shared_ptr<VODSecureTokenService> tokenService() const;
  std::optional<std::string> rawAccessToken() const;
  std::optional<double> accessTokenExpirationDate() const;
  // The refresh token, read on the work queue. REQUIRES: not on the work queue (checked).
  std::string refreshToken() const;

  // --- Public operations (any thread; completion on the main queue).
  void updateEmail(std::string email, ErrorCallback completion);
  // An empty password fails with 17026 ("Missing Password") and sends nothing.
  void updatePassword(std::string password, ErrorCallback completion);
  // An absent credential raises on the calling thread, as sign-in, linking and reauthentication do.
  void updatePhoneNumberCredential(std::shared_ptr<const VODPhoneAuthCredential> credential,
                                   ErrorCallback completion);
  // A new change request for this user, made on the work queue. REQUIRES: not on the work queue.
  std::shared_ptr<VODUserProfileChangeRequest> profileChangeRequest();
  void reloadWithCompletion(ErrorCallback completion);
  // Raise on the calling thread for a provider credential without tokens.
  void reauthenticateWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                    ErrorCallback completion);
  void reauthenticateAndRetrieveDataWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                                   DataResultCallback completion);
  void getIDTokenWithCompletion(TokenCallback completion);
  void getIDTokenForcingRefresh(bool forceRefresh, TokenCallback completion);
  void getTokenWithCompletion(TokenCallback completion) { getIDTokenWithCompletion(std::move(completion)); }
  void getTokenForcingRefresh(bool forceRefresh, TokenCallback completion) {
    getIDTokenForcingRefresh(forceRefresh, std::move(completion));
  }
  void linkWithCredential(std::shared_ptr<const VODAuthCredential> credential, UserCallback completion);
  void linkAndRetrieveDataWithCredential(std::shared_ptr<const VODAuthCredential> credential,
                                         DataResultCallback completion);
  void unlinkFromProvider(std::string provider, UserCallback completion);
  void sendEmailVerificationWithCompletion(ErrorCallback completion);
  void sendEmailVerificationWithActionCodeSettings(const VODActionCodeSettings& settings,
                                                   ErrorCallback completion);
  void deleteWithCompletion(ErrorCallback completion);

  // --- Internal operations (on the work queue; callbacks on the work queue or a queue targeting it).
  void internalGetTokenWithCallback(TokenCallback callback) {
    internalGetTokenForcingRefresh(false, std::move(callback));
  }
  // New tokens are saved and announced before the callback runs; a failed save gives the keychain
  // error and no token.
  void internalGetTokenForcingRefresh(bool forceRefresh, TokenCallback callback);
  // Reloads the account from the server and saves the user.
  void getAccountInfoRefreshingCache(AccountCallback callback);
  // Copies the first record of the reply into the user.
  void updateWithGetAccountInfoResponse(const VODGetAccountInfoResponse& response);
  // The update pipeline: one task of the task queue reloads the account, takes a token, lets
  // `changes` fill a set-account-info request, sends it and installs any new tokens.
  void executeUserUpdateWithChanges(ChangeBlock changes, ErrorCallback callback);
  // Asks the owning auth to save this user (only done while it is the current user).
  OptionalError updateKeychain();
  // Installs new tokens: fetched once, then kept, saved and announced.
  void setTokenService(std::shared_ptr<VODSecureTokenService> tokenService, ErrorCallback callback);
  void updateEmailPassword(std::optional<std::string> email, std::optional<std::string> password,
                           ErrorCallback callback);
  void internalUpdatePhoneNumberCredential(std::shared_ptr<const VODPhoneAuthCredential> credential,
                                           ErrorCallback callback);
  // Any thread (it queues its work); what the two public forms call.
  void sendEmailVerificationWithNullableActionCodeSettings(const VODActionCodeSettings* settings,
                                                           ErrorCallback completion);
  void setDisplayName(std::optional<std::string> displayName);
  void setPhotoURL(std::optional<Url> photoURL);
  void setAnonymous(bool anonymous);

  // Builds the user after a sign-in: a token service of the three values, bound to `auth`, its
  // account fetched. The user is not saved here.
  static void retrieveUserWithAuth(const std::shared_ptr<VODAuth>& auth, std::string accessToken,
                                   std::optional<double> accessTokenExpirationDate, std::string refreshToken,
                                   bool anonymous, UserCallback callback);

  // --- Archive.
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<VODUser> initWithCoder(KeyedUnarchiver& coder);

 private:
  std::shared_ptr<VODAuthRequestConfiguration> requestConfiguration() const;
  // The e-mail/password link (17015 when the user already has a password).
  void linkWithEmailCredential(const std::string& email, const std::string& password,
                               std::shared_ptr<VODAuthDataResult> result, DataResultCallback completion);
  void linkWithProviderCredential(std::shared_ptr<const VODAuthCredential> credential,
                                  DataResultCallback completion);

  const std::shared_ptr<VODAuthSerialTaskQueue> taskQueue_;
  mutable std::mutex mutex_;
  std::weak_ptr<VODAuth> auth_;                                                // guarded by mutex_
  std::shared_ptr<VODSecureTokenService> tokenService_;                        // guarded by mutex_
  bool hasEmailPasswordCredential_ = false;                                    // guarded by mutex_
  std::map<std::string, std::shared_ptr<const VODUserInfoImpl>> providerData_; // guarded by mutex_
  bool anonymous_ = false;                                                     // guarded by mutex_
  bool emailVerified_ = false;                                                 // guarded by mutex_
  std::optional<std::string> uid_;                                             // guarded by mutex_
  std::optional<std::string> displayName_;                                     // guarded by mutex_
  std::optional<Url> photoURL_;                                                // guarded by mutex_
  std::optional<std::string> email_;                                           // guarded by mutex_
  std::optional<std::string> phoneNumber_;                                     // guarded by mutex_
};

} // namespace vod
