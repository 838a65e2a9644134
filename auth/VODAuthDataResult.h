// VODAuthDataResult: what a sign-in, link or re-authentication gives: the user and, for provider
// sign-ins, the additional user info. Both are held by reference.
//
// Thread safety: immutable; any thread may read it.
#pragma once

#include "auth/VODUser.h"
#include "auth/VODUserInfo.h"

#include <memory>

namespace vod {

class VODAuthDataResult : public KeyedArchivable {
 public:
  static constexpr const char* kArchiveClassName = "VODAuthDataResult";

  VODAuthDataResult(std::shared_ptr<VODUser> user,
                    std::shared_ptr<const VODAdditionalUserInfo> additionalUserInfo)
      : user_(std::move(user)), additionalUserInfo_(std::move(additionalUserInfo)) {}

  const std::shared_ptr<VODUser>& user() const { return user_; }
  const std::shared_ptr<const VODAdditionalUserInfo>& additionalUserInfo() const {
    return additionalUserInfo_;
  }

  // Keys "user" and "additionalUserInfo".
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(std::static_pointer_cast<const KeyedArchivable>(user_), "user");
    coder.encodeObject(std::static_pointer_cast<const KeyedArchivable>(additionalUserInfo_),
                       "additionalUserInfo");
  }
  // Null without a user.
  static std::shared_ptr<VODAuthDataResult> initWithCoder(KeyedUnarchiver& coder) {
    auto user = coder.decodeObjectOfClass<VODUser>("user");
    if (!user) return nullptr;
    return std::make_shared<VODAuthDataResult>(
        std::move(user), coder.decodeObjectOfClass<VODAdditionalUserInfo>("additionalUserInfo"));
  }

 private:
  const std::shared_ptr<VODUser> user_;
  const std::shared_ptr<const VODAdditionalUserInfo> additionalUserInfo_;
};

} // namespace vod
