/*
 * Collects a display name and a photo URL for one user and commits them at most once. Every access
 * to the fields runs synchronously on the work queue, which serves as their lock. Each value has
 * its own "set" flag, so that an untouched field can be told from one deliberately set to nothing.
 * The commit marks the request consumed, copies the values, hands them to the user's account
 * update, and on success stores them in the user and saves it.
 */
#include "auth/VODUserProfileChangeRequest.h"

#include "auth/VODUser.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {

std::optional<std::string> VODUserProfileChangeRequest::displayName() const {
  std::optional<std::string> out;
  // The copy is made on the queue, so the caller gets its own value. Reading stays allowed after
  // the commit.
  VODAuthSyncOnWorkQueue("displayName", [&] { out = displayName_; });
  return out;
}

std::optional<Url> VODUserProfileChangeRequest::photoURL() const {
  std::optional<Url> out;
  VODAuthSyncOnWorkQueue("photoURL", [&] { out = photoURL_; });
  return out;
}

bool VODUserProfileChangeRequest::hasUpdates() const {
  bool out = false;
  VODAuthSyncOnWorkQueue("hasUpdates", [&] { out = displayNameSet_ || photoURLSet_; });
  return out;
}

void VODUserProfileChangeRequest::setDisplayName(std::optional<std::string> displayName) {
  bool consumed = false;
  VODAuthSyncOnWorkQueue("setDisplayName", [&] {
    // The outcome is carried out of the block in a local, so that the exception is thrown by the
    // calling function and not from inside the queued block.
    consumed = consumed_;
    if (consumed) return;
    displayName_ = std::move(displayName);
    displayNameSet_ = true;
  });
  if (consumed) {
    throw Exception(kInternalInconsistencyException,
                    "Invalid call to setDisplayName: after commitChangesWithCallback:.");
  }
}

void VODUserProfileChangeRequest::setPhotoURL(std::optional<Url> photoURL) {
  bool consumed = false;
  VODAuthSyncOnWorkQueue("setPhotoURL", [&] {
    consumed = consumed_;
    if (consumed) return;
    photoURL_ = std::move(photoURL);
    photoURLSet_ = true;
  });
  if (consumed) {
    throw Exception(kInternalInconsistencyException,
                    "Invalid call to setPhotoURL: after commitChangesWithCallback:.");
  }
}

void VODUserProfileChangeRequest::commitChangesWithCompletion(
    std::function<void(OptionalError error)> completion) {
  bool alreadyConsumed = false;
  VODAuthSyncOnWorkQueue("commitChangesWithCompletion", [&] {
    alreadyConsumed = consumed_;
    if (alreadyConsumed) return;
    // Set before the check for changes, so even a commit with nothing to send uses the request up.
    consumed_ = true;
    auto finish = [completion](OptionalError error) {
      // Completion is queued and not called directly, so it never runs inside the work-queue
      // block, even when there is nothing to send.
      if (completion) DispatchQueue::main()->async([completion, error] { completion(error); });
    };
    if (!displayNameSet_ && !photoURLSet_) {
      finish(std::nullopt);
      return;
    }
    // Local copies let the callbacks below capture plain values instead of this object, so they do
    // not depend on the request outliving the update. The captured user pointer keeps the user
    // alive for them.
    std::optional<std::string> displayName = displayName_;
    std::optional<Url> photoURL = photoURL_;
    bool displayNameSet = displayNameSet_;
    bool photoURLSet = photoURLSet_;
    std::shared_ptr<VODUser> user = user_;
    user->executeUserUpdateWithChanges(
        [=](const VODGetAccountInfoResponseUser&, VODSetAccountInfoRequest& request) {
          // Only fields that were set are touched: with just a photo set, request.displayName is
          // left as it was.
          if (photoURLSet) request.photoURL = photoURL;
          if (displayNameSet) request.displayName = displayName;
        },
        [=](OptionalError error) {
          // On failure the user object keeps its old values, and the request stays consumed;
          // another try needs a new request.
          if (error) {
            finish(error);
            return;
          }
          if (displayNameSet) user->setDisplayName(displayName);
          if (photoURLSet) user->setPhotoURL(photoURL);
          // Saving comes after the setters so that the new values are in the user when it is
          // stored. A failed save is reported to the completion although the account update itself
          // succeeded.
          finish(user->updateKeychain());
        });
  });
  if (alreadyConsumed) {
    throw Exception(kInternalInconsistencyException,
                    "commitChangesWithCallback: should only be called once.");
  }
}

} // namespace vod
