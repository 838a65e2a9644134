// VODUserProfileChangeRequest: a one-shot batch of profile changes (display name, photo URL) for one
// user, committed with one account update.
//
// The setters and the commit decide on the authentication work queue (entered synchronously), so
// they never interleave; misuse (a setter after the commit, a second commit) raises
// NSInternalInconsistencyException on the caller's thread after that decision. A value set to
// nothing still counts as set: it is sent as absent and, after success, clears the user's own value.
//
// Threading: any thread but the work queue (checked). The completion runs on the main queue.
#pragma once

#include "platform/network/Url.h"
#include "platform/text/Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODUser;

class VODUserProfileChangeRequest {
 public:
  explicit VODUserProfileChangeRequest(std::shared_ptr<VODUser> user) : user_(std::move(user)) {}
  VODUserProfileChangeRequest(const VODUserProfileChangeRequest&) = delete;
  VODUserProfileChangeRequest& operator=(const VODUserProfileChangeRequest&) = delete;

  std::optional<std::string> displayName() const;
  void setDisplayName(std::optional<std::string> displayName);
  std::optional<Url> photoURL() const;
  void setPhotoURL(std::optional<Url> photoURL);
  // Whether either setter was called.
  bool hasUpdates() const;

  // Sends the changes (nothing when none was set: the completion gets nothing at once), then
  // stores them in the user and saves it.
  void commitChangesWithCompletion(std::function<void(OptionalError error)> completion);

 private:
  const std::shared_ptr<VODUser> user_;
  // Only touched on the work queue.
  std::optional<std::string> displayName_;
  bool displayNameSet_ = false;
  std::optional<Url> photoURL_;
  bool photoURLSet_ = false;
  bool consumed_ = false;
};

} // namespace vod
