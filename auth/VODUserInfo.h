// The profile of a user at one sign-in provider (VODUserInfo, implemented by VODUserInfoImpl and by
// VODUser itself) and what a provider sign-in or link reports beyond the user
// (VODAdditionalUserInfo).
//
// VODUserInfoImpl and VODAdditionalUserInfo are immutable once made and archive themselves with the
// keyed coder (they travel inside the user's archive).
//
// Thread safety: immutable; any thread may read them.
#pragma once

#include "platform/network/Url.h"
#include "platform/text/KeyedArchiver.h"
#include "platform/text/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

struct VODGetAccountInfoResponseProviderUserInfo;
class VODVerifyAssertionResponse;

class VODUserInfo {
 public:
  virtual ~VODUserInfo() = default;
  virtual std::string providerID() const = 0;
  virtual std::optional<std::string> uid() const = 0;
  virtual std::optional<std::string> displayName() const = 0;
  virtual std::optional<Url> photoURL() const = 0;
  virtual std::optional<std::string> email() const = 0;
  virtual std::optional<std::string> phoneNumber() const = 0;
};

class VODUserInfoImpl : public VODUserInfo, public KeyedArchivable {
 public:
  static constexpr const char* kArchiveClassName = "VODUserInfoImpl";

  VODUserInfoImpl(std::string providerID, std::optional<std::string> userID,
                  std::optional<std::string> displayName, std::optional<Url> photoURL,
                  std::optional<std::string> email, std::optional<std::string> phoneNumber);

  // The entry of one linked provider in an account record ("federatedId" is the uid there).
  static std::shared_ptr<VODUserInfoImpl>
  userInfoWithGetAccountInfoResponseProviderUserInfo(const VODGetAccountInfoResponseProviderUserInfo& info);

  std::string providerID() const override { return providerID_; }
  std::optional<std::string> uid() const override { return uid_; }
  std::optional<std::string> displayName() const override { return displayName_; }
  std::optional<Url> photoURL() const override { return photoURL_; }
  std::optional<std::string> email() const override { return email_; }
  std::optional<std::string> phoneNumber() const override { return phoneNumber_; }

  // Keys "providerID", "userID", "displayName", "photoURL" (a URL), "email", "phoneNumber".
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // Null when "providerID" does not decode as a string.
  static std::shared_ptr<VODUserInfoImpl> initWithCoder(KeyedUnarchiver& coder);

 private:
  const std::string providerID_;
  const std::optional<std::string> uid_, displayName_;
  const std::optional<Url> photoURL_;
  const std::optional<std::string> email_, phoneNumber_;
};

class VODAdditionalUserInfo : public KeyedArchivable {
 public:
  static constexpr const char* kArchiveClassName = "VODAdditionalUserInfo";

  VODAdditionalUserInfo(std::optional<std::string> providerID, std::optional<Dictionary> profile,
                        std::optional<std::string> username, bool isNewUser);
  static std::shared_ptr<VODAdditionalUserInfo>
  userInfoWithVerifyAssertionResponse(const VODVerifyAssertionResponse& response);

  const std::optional<std::string>& providerID() const { return providerID_; }
  const std::optional<Dictionary>& profile() const { return profile_; }
  const std::optional<std::string>& username() const { return username_; }
  bool isNewUser() const { return isNewUser_; }

  // Keys "providerID", "profile", "username", "newUser" (a number object).
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<VODAdditionalUserInfo> initWithCoder(KeyedUnarchiver& coder);

 private:
  const std::optional<std::string> providerID_;
  const std::optional<Dictionary> profile_;
  const std::optional<std::string> username_;
  const bool isNewUser_;
};

} // namespace vod
