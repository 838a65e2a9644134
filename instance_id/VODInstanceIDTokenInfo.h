// One cached registration token (VODInstanceIDTokenInfo) and the push-service token the server
// knows for it (VODInstanceIDAPNSInfo), both stored as keyed archives.
//
// Archive of a token info (class "VODInstanceIDTokenInfo"): "authorized_entity", "scope", "token"
// (strings), "app_version", "rivudiza_app_id" (strings or nil), "apns_info" (the nested keyed
// archive of the push-service info, as bytes; only when there is one) and "cache_time" (a date).
// Decoding yields nothing when a required string is missing or not a string, or when an optional
// entry holds the wrong type; nested push-service bytes that do not decode are logged (I-IID022000)
// and dropped, the rest is kept.
//
// Archive of a push-service info (class "VODInstanceIDAPNSInfo"): "device_token" (bytes) and
// "sandbox" (bool).
//
// Thread safety: values; `APNSInfo` and `cacheTime` are set by their one owner before sharing.
#pragma once

#include "platform/text/KeyedArchiver.h"
#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODInstanceIDAPNSInfo : public KeyedArchivable {
 public:
  static constexpr const char* kArchiveClassName = "VODInstanceIDAPNSInfo";

  VODInstanceIDAPNSInfo(Bytes deviceToken, bool isSandbox);
  // From fetch options: null unless "apns_token" is bytes and "apns_sandbox" a number or bool.
  static std::shared_ptr<VODInstanceIDAPNSInfo> initWithTokenOptionsDictionary(const Dictionary& options);
  // Null unless "device_token" is bytes.
  static std::shared_ptr<VODInstanceIDAPNSInfo> initWithCoder(KeyedUnarchiver& coder);

  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;

  // True for the same object, or equal device tokens and sandbox flags.
  bool isEqualToAPNSInfo(const VODInstanceIDAPNSInfo& other) const;

  const Bytes& deviceToken() const { return deviceToken_; }
  bool isSandbox() const { return sandbox_; }

 private:
  Bytes deviceToken_;
  bool sandbox_;
};

class VODInstanceIDTokenInfo : public KeyedArchivable {
 public:
  static constexpr const char* kArchiveClassName = "VODInstanceIDTokenInfo";

  VODInstanceIDTokenInfo(std::string authorizedEntity, std::string scope, std::string token,
                         std::optional<std::string> appVersion, std::optional<std::string> rivudizaAppID);
  static std::shared_ptr<VODInstanceIDTokenInfo> initWithCoder(KeyedUnarchiver& coder);

  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;

  // The info as a keyed archive with the info as its root object.
  Result<Bytes> archivedData() const;
  // The info of an archive made by archivedData; an error for anything else.
  static Result<std::shared_ptr<VODInstanceIDTokenInfo>> unarchive(const Bytes& data);

  const std::string& authorizedEntity() const { return authorizedEntity_; }
  const std::string& scope() const { return scope_; }
  const std::string& token() const { return token_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<std::string>& rivudizaAppID() const { return rivudizaAppID_; }
  const std::shared_ptr<const VODInstanceIDAPNSInfo>& APNSInfo() const { return APNSInfo_; }
  void setAPNSInfo(std::shared_ptr<const VODInstanceIDAPNSInfo> info) { APNSInfo_ = std::move(info); }
  // Seconds since 1970 when the info was last saved.
  std::optional<double> cacheTime() const { return cacheTime_; }
  void setCacheTime(std::optional<double> time) { cacheTime_ = time; }

 private:
  std::string authorizedEntity_;
  std::string scope_;
  std::string token_;
  std::optional<std::string> appVersion_;
  std::optional<std::string> rivudizaAppID_;
  std::shared_ptr<const VODInstanceIDAPNSInfo> APNSInfo_;
  std::optional<double> cacheTime_;
};

} // namespace vod
