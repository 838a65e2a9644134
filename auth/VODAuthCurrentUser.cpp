// VODAuth: the current user, its keychain copy, the announcements of every change, the listeners
// and the automatic token refresh. Everything here but the listener registration runs on the
// authentication work queue.
#include "auth/VODAuth.h"
#include "auth/VODAuthDispatcher.h"
#include "auth/VODAuthKeychain.h"
#include "auth/VODSecureTokenService.h"
#include "auth/VODUser.h"
#include "auth/rpc/VODAuthErrorUtils.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "core/VODLogger.h"
#include "platform/application/Application.h"
#include "platform/text/KeyedArchiver.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <cmath>

namespace vod {
namespace {

constexpr double kAutoRefreshRetryDelay = 60;
// Retries after failures wait 60, 120, 240, 480 and then 960 seconds, and stay at 960 from there
// on.
constexpr double kAutoRefreshMaxRetryDelay = 960;

// Whether a refusal of the refresh means that this user must sign in again: the refresh token is
// invalid (17017), the credential was revoked by a password change or reset (17021), or the account
// was deleted (17011) or disabled (17005). Network and server failures are not: they are retried.
bool endsTheSession(const Error& error) {
  switch (error.code) {
  case static_cast<int64_t>(VODAuthErrorCode::InvalidUserToken):
  case static_cast<int64_t>(VODAuthErrorCode::UserTokenExpired):
  case static_cast<int64_t>(VODAuthErrorCode::UserNotFound):
  case static_cast<int64_t>(VODAuthErrorCode::UserDisabled):
    return true;
  default:
    return false;
  }
}

} // namespace

// The same text serves as the keychain key and as the object's key inside the archive. Saving and
// reading must both take it from here, or a stored user is no longer found.
std::string VODAuth::userKey() const {
  return appName_ + kVODAuthUserKeySuffix;
}

// ---- Changing the current user

OptionalError VODAuth::updateCurrentUser(std::shared_ptr<VODUser> user, bool byForce, bool savingToDisk) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // The comparison is by object, not by account. Passing the object that is already current
  // neither saves nor announces, while a new object for the same account does both.
  if (user == currentUser_) return std::nullopt;
  OptionalError saveError;
  if (savingToDisk) {
    saveError = saveUser(user);
    // Saving comes before the switch, so without byForce a failed save leaves the old user current
    // and nobody is told. With byForce the change goes ahead and the error is still returned to
    // the caller.
    if (saveError && !byForce) return saveError;
  }
  currentUser_ = std::move(user);
  // This must follow the assignment, because the announcement is dropped for a user who is not the
  // current one.
  notifyListenersOfAuthStateChangeWithUser(currentUser_,
                                           currentUser_ ? currentUser_->rawAccessToken() : std::nullopt);
  return saveError;
}

OptionalError VODAuth::saveUser(const std::shared_ptr<VODUser>& user) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  if (!keychain_) {
    // No keychain service was registered for the app when start-up ran (it was deleted meanwhile).
    return VODAuthErrorUtils::errorWithCodeMessage(VODAuthPublicCodeValue(VODAuthErrorCode::KeychainError),
                                                   "No keychain is available for this app's user.");
  }
  // Saving no user means deleting the stored copy, which is how a sign-out reaches the keychain.
  if (!user) return keychain_->removeDataForKey(userKey());
  KeyedArchiver archiver;
  archiver.encodeObject(*user, userKey());
  Result<Bytes> archive = archiver.finishEncoding();
  if (!archive.ok()) {
    // A failure to encode is wrapped as a keychain error, whereas errors from the keychain itself
    // are returned unchanged.
    return VODAuthErrorUtils::errorWithCodeUnderlyingError(
        VODAuthPublicCodeValue(VODAuthErrorCode::KeychainError), archive.error());
  }
  return keychain_->setData(archive.value(), userKey());
}

// Reads the stored user without making it current. A missing keychain and an empty entry give a
// null user and no error; a failed keychain read or an archive that cannot be opened gives an
// error. Callers must therefore check both the result and the pointer.
Result<std::shared_ptr<VODUser>> VODAuth::getUser() {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  using R = Result<std::shared_ptr<VODUser>>;
  if (!keychain_) return R(std::shared_ptr<VODUser>());
  Result<std::optional<Bytes>> data = keychain_->dataForKey(userKey());
  if (!data.ok()) return R(data.error());
  if (!data.value()) return R(std::shared_ptr<VODUser>());
  Result<std::shared_ptr<KeyedUnarchiver>> coder = KeyedUnarchiver::forReadingFromData(*data.value());
  if (!coder.ok()) return R(coder.error());
  std::shared_ptr<VODUser> user = coder.value()->decodeObjectOfClass<VODUser>(userKey());
  // The decoded user is tied back to this object. shared_from_this requires that a shared_ptr
  // already owns the VODAuth, so this cannot run from its constructor.
  if (user) user->setAuth(shared_from_this());
  return R(std::move(user));
}

// Rewrites the stored copy after the user object has changed in place, without announcing
// anything. A user who is no longer current is ignored with no error, so a late update cannot
// overwrite the copy of the user who took over.
OptionalError VODAuth::updateKeychainWithUser(const std::shared_ptr<VODUser>& user) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  if (user != currentUser_) return std::nullopt;
  return saveUser(user);
}

void VODAuth::notifyListenersOfAuthStateChangeWithUser(const std::shared_ptr<VODUser>& user,
                                                       const std::optional<std::string>& token) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  if (user != currentUser_) return;
  // The refresh is rescheduled with each announced change. A task for an earlier token is not
  // cancelled; it finds the token changed when it fires and does nothing.
  if (autoRefreshTokens_) scheduleAutoTokenRefresh();
  Dictionary info;
  if (std::shared_ptr<VODApp> app = app_.lock())
    info.set(kVODAuthStateDidChangeInternalNotificationAppKey, VODAuthStateAppKeyValue(app.get()));
  if (token && !token->empty()) info.set(kVODAuthStateDidChangeInternalNotificationTokenKey, Value(*token));
  // The address serves only as the sender's identity, matching the object that listeners register
  // for. The block does not dereference it, so it may run after this VODAuth is gone.
  const void* sender = this;
  // Posting is asynchronous, so the work queue does not wait for observers. The internal
  // notification, which carries the app and token, goes out before the public one, which carries
  // neither.
  DispatchQueue::main()->async([sender, info = std::move(info)] {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.post(kVODAuthStateDidChangeInternalNotification, sender, info);
    center.post(kVODAuthStateDidChangeNotification, sender);
  });
}

OptionalError VODAuth::signOutByForceWithUser(const std::shared_ptr<VODUser>& user) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  if (!user || user != currentUser_) return std::nullopt;
  // Forced, so the user is signed out in memory even if the keychain entry cannot be removed; that
  // error is returned.
  return updateCurrentUser(nullptr, true, true);
}

bool VODAuth::signOutIfRefreshWasRefused(const std::shared_ptr<VODUser>& user,
                                         const std::string& refusedRefreshToken, const Error& error) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  if (!user || user != currentUser_ || !endsTheSession(error)) return false;
  // Only a refusal of the token the user still holds counts. If "A" was refused but the user has
  // meanwhile received "B", the session stays and false is returned.
  if (user->tokenService()->refreshToken() != refusedRefreshToken) return false;
  VODLoggerLogNotice(kVODLoggerServiceAuth, "I-AUT000005",
                     "Invalid refresh token detected, user is automatically signed out.");
  (void)signOutByForceWithUser(user);
  return true;
}

std::optional<std::string> VODAuth::getUID() {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  return currentUser_ ? currentUser_->uid() : std::nullopt;
}

// ---- Listeners

VODAuth::ListenerHandle VODAuth::addIDTokenDidChangeListener(StateListener listener) {
  if (!listener) throw Exception(kInvalidArgumentException, "listener must not be nil.");
  // The listener is held by the notification center and by the main queue, so it refers to this
  // object weakly and is skipped once the object is gone.
  std::weak_ptr<VODAuth> weak = weak_from_this();
  ListenerHandle handle = NotificationCenter::defaultCenter().addObserver(
      kVODAuthStateDidChangeNotification, this, DispatchQueue::main(), [weak, listener](const Notification&) {
        if (std::shared_ptr<VODAuth> self = weak.lock()) listener(*self, self->currentUser());
      });
  {
    // Registration is not tied to the work queue, so the list of handles needs the lock.
    std::lock_guard lock(lock_);
    listenerHandles_.push_back(handle);
  }
  // The listener gets one call with the present state even if nothing changes. The observer is
  // added first, so a change in between leads to an extra call and not to a missed one.
  DispatchQueue::main()->async([weak, listener] {
    if (std::shared_ptr<VODAuth> self = weak.lock()) listener(*self, self->currentUser());
  });
  return handle;
}

void VODAuth::removeIDTokenDidChangeListener(ListenerHandle handle) {
  NotificationCenter::defaultCenter().removeObserver(handle);
  std::lock_guard lock(lock_);
  listenerHandles_.erase(std::remove(listenerHandles_.begin(), listenerHandles_.end(), handle),
                         listenerHandles_.end());
}

VODAuth::ListenerHandle VODAuth::addAuthStateDidChangeListener(StateListener listener) {
  if (!listener) throw Exception(kInvalidArgumentException, "listener must not be nil.");
  // Both live on the main queue, where every call of the wrapper runs.
  auto firstCall = std::make_shared<bool>(true);
  auto previousUid = std::make_shared<std::optional<std::string>>();
  return addIDTokenDidChangeListener(
      [listener, firstCall, previousUid](VODAuth& auth, std::shared_ptr<VODUser> user) {
        std::optional<std::string> uid = user ? user->uid() : std::nullopt;
        // The listener runs on the first call and then only when the uid differs. For the sequence
        // none, "a", "a" with a new token, none, it is called for the first, second and fourth.
        if (*firstCall || uid != *previousUid) listener(auth, user);
        *firstCall = false;
        *previousUid = uid;
      });
}

void VODAuth::removeAuthStateDidChangeListener(ListenerHandle handle) {
  removeIDTokenDidChangeListener(handle);
}

// ---- Automatic token refresh

void VODAuth::enableAutoRefresh() {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  VODLoggerLogInfo(kVODLoggerServiceAuth, "I-AUT000002", "Token auto-refresh enabled.");
  // From here on each announced user change schedules a refresh too. The direct call that follows
  // covers the user who is already signed in.
  autoRefreshTokens_ = true;
  scheduleAutoTokenRefresh();
  // The application-state notifications arrive on the posting (main) thread; the flags they change
  // belong to the work queue.
  std::weak_ptr<VODAuth> weak = weak_from_this();
  NotificationCenter& center = NotificationCenter::defaultCenter();
  ListenerHandle active = center.addObserver(kApplicationDidBecomeActiveNotification, nullptr, nullptr,
                                             [weak](const Notification&) {
                                               VODAuthGlobalWorkQueue()->async([weak] {
                                                 std::shared_ptr<VODAuth> self = weak.lock();
                                                 if (!self) return;
                                                 self->isAppInBackground_ = false;
                                                 // The flag is clear when no refresh is waiting, for
                                                 // instance because one came due in the background
                                                 // and was skipped. Returning to the foreground makes
                                                 // up for it; a refresh still waiting is left alone.
                                                 if (!self->autoRefreshScheduled_)
                                                   self->scheduleAutoTokenRefresh();
                                               });
                                             });
  ListenerHandle background = center.addObserver(kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                                                 [weak](const Notification&) {
                                                   VODAuthGlobalWorkQueue()->async([weak] {
                                                     if (std::shared_ptr<VODAuth> self = weak.lock())
                                                       self->isAppInBackground_ = true;
                                                   });
                                                 });
  std::lock_guard lock(lock_);
  applicationDidBecomeActiveObserver_ = active;
  applicationDidEnterBackgroundObserver_ = background;
}

void VODAuth::scheduleAutoTokenRefresh() {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // Without an expiration date the expiry counts as 0, far in the past, so the delay becomes 0 and
  // a user with a token is refreshed at once.
  double expiry = 0;
  if (currentUser_) expiry = currentUser_->accessTokenExpirationDate().value_or(0);
  // The refresh is due one head start before expiry. A token expiring 3600 seconds from now waits
  // 3600 less kTokenRefreshHeadStart; one already inside the head start or expired gives a
  // negative number, raised to 0.
  double delay =
      std::max(expiry - Clock::shared()->now() - VODSecureTokenService::kTokenRefreshHeadStart, 0.0);
  scheduleAutoTokenRefreshWithDelay(delay, false);
}

void VODAuth::scheduleAutoTokenRefreshWithDelay(double delay, bool retry) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  std::optional<std::string> token = currentUser_ ? currentUser_->rawAccessToken() : std::nullopt;
  // With no user or no access token there is nothing to refresh, and autoRefreshScheduled_ keeps
  // its value.
  if (!token) return;
  // Rounding up is for the log text only; the timer gets the exact delay. A delay of 90.5 seconds
  // is logged as 01:31.
  int64_t seconds = static_cast<int64_t>(std::ceil(delay));
  int64_t minutes = seconds / 60;
  int64_t rest = seconds % 60;
  if (retry) {
    VODLoggerLogInfo(
        kVODLoggerServiceAuth, "I-AUT000003",
        "Token auto-refresh re-scheduled in %02d:%02d because of error on previous refresh attempt.", minutes,
        rest);
  } else {
    VODLoggerLogInfo(kVODLoggerServiceAuth, "I-AUT000004",
                     "Token auto-refresh scheduled in %02d:%02d for the new token.", minutes, rest);
  }
  autoRefreshScheduled_ = true;
  std::weak_ptr<VODAuth> weak = weak_from_this();
  // The task carries a copy of the token it was made for, which is how it later recognises that it
  // is out of date. The weak reference lets this object go while the timer is pending.
  VODAuthDispatcher::sharedInstance().dispatchAfterDelay(delay, VODAuthGlobalWorkQueue(),
                                                         [weak, token = *token, delay, retry] {
                                                           if (std::shared_ptr<VODAuth> self = weak.lock())
                                                             self->autoRefreshTaskFired(token, delay, retry);
                                                         });
}

void VODAuth::autoRefreshTaskFired(const std::string& token, double delay, bool retry) {
  VOD_DCHECK_ON_QUEUE(VODAuthGlobalWorkQueue());
  // A task for a replaced token leaves before touching autoRefreshScheduled_, because that flag
  // may by now stand for the newer token's task.
  if (!currentUser_ || currentUser_->rawAccessToken() != token) return;
  // Cleared before the background test on purpose: a refresh skipped in the background must look
  // unscheduled, or becoming active would not schedule it again.
  autoRefreshScheduled_ = false;
  if (isAppInBackground_) return;
  std::shared_ptr<VODUser> user = currentUser_;
  std::optional<std::string> uid = user->uid();
  std::weak_ptr<VODAuth> weak = weak_from_this();
  user->internalGetTokenForcingRefresh(
      true, [weak, user, uid, delay, retry](std::optional<std::string>, OptionalError error) {
        std::shared_ptr<VODAuth> self = weak.lock();
        if (!self) return;
        // The user may have changed while the request ran. The comparison is by uid, so a new
        // object for the same account still gets its retry, while a sign-out or another account
        // ends this chain.
        std::optional<std::string> currentUid = self->currentUser_ ? self->currentUser_->uid() : std::nullopt;
        if (currentUid != uid || !error) return;
        // Such a refusal has signed the user out already (the user's own token fetch asks for it)
        // when it refused the user's current refresh token; it is not retried. Nor is the refusal
        // of a token replaced meanwhile: an announced replacement (a reauthentication, an update)
        // scheduled its own refresh.
        if (endsTheSession(*error)) return;
        // The first failure waits 60 seconds whatever the original delay was, since that delay
        // measured the token's lifetime. Later ones double the last wait: 480 gives 960, and 960
        // gives 1920, cut back to 960.
        double next = retry ? std::min(delay * 2, kAutoRefreshMaxRetryDelay) : kAutoRefreshRetryDelay;
        self->scheduleAutoTokenRefreshWithDelay(next, true);
      });
}

} // namespace vod
