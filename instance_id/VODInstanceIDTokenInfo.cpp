/*
 * Converts cached token records and their push-service data to and from keyed archives. A token
 * info is the root object of its own archive, and its push-service info is archived separately and
 * embedded as bytes, so damage there can be dropped without losing the token. encodeWithCoder and
 * initWithCoder must agree on keys and types, and archivedData and unarchive wrap them for a whole
 * record. Dates go through a small helper class that shifts between the 1970 and 2001 reference
 * dates.
 */
#include "instance_id/VODInstanceIDTokenInfo.h"

#include "instance_id/VODInstanceIDUtilities.h"

namespace vod {
namespace {

constexpr const char* kRootKey = "root";
// Seconds from 1970-01-01 to 2001-01-01, the reference date of archived dates.
constexpr double kReferenceDateSince1970 = 978307200.0;

// A date in the archive's standard form: class "NSDate" with its seconds since 2001 in "NS.time".
class ArchivedDate : public KeyedArchivable {
 public:
  static constexpr const char* kArchiveClassName = "NSDate";
  explicit ArchivedDate(double secondsSince1970) : secondsSince1970_(secondsSince1970) {}
  // Adds back the offset that encodeWithCoder subtracts: a time of 978307260 since 1970 is stored
  // as 60 and read as 978307260 again. Without "NS.time" there is no date to build, so the result
  // is null.
  static std::shared_ptr<ArchivedDate> initWithCoder(KeyedUnarchiver& coder) {
    if (!coder.containsValueForKey("NS.time")) return nullptr;
    return std::make_shared<ArchivedDate>(coder.decodeDouble("NS.time") + kReferenceDateSince1970);
  }
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeDouble(secondsSince1970_ - kReferenceDateSince1970, "NS.time");
  }
  double secondsSince1970() const { return secondsSince1970_; }

 private:
  double secondsSince1970_;
};

// True when the entry is absent or nil.
bool absent(const KeyedUnarchiver& coder, std::string_view key) {
  // Nil has to count as absent because encodeWithCoder writes nil for an unset app version, app ID
  // and cache time.
  return !coder.containsValueForKey(key) || coder.decodesNil(key);
}

// Used for the outer record and for the nested push-service info, so both are read back under the
// same root key.
Result<Bytes> archiveRoot(const KeyedArchivable& object) {
  KeyedArchiver archiver;
  archiver.encodeObject(object, kRootKey);
  return archiver.finishEncoding();
}

} // namespace

// ---- VODInstanceIDAPNSInfo

VODInstanceIDAPNSInfo::VODInstanceIDAPNSInfo(Bytes deviceToken, bool isSandbox)
    : deviceToken_(std::move(deviceToken)), sandbox_(isSandbox) {}

// The option keys "apns_token" and "apns_sandbox" differ from the archive keys "device_token" and
// "sandbox" used below. A numeric sandbox flag is true for any value but zero.
std::shared_ptr<VODInstanceIDAPNSInfo>
VODInstanceIDAPNSInfo::initWithTokenOptionsDictionary(const Dictionary& options) {
  const Value* token = options.find("apns_token");
  const Value* sandbox = options.find("apns_sandbox");
  if (!token || !token->isData() || !sandbox || !(sandbox->isNumber() || sandbox->isBool())) return nullptr;
  bool isSandbox = sandbox->isBool() ? sandbox->asBool() : sandbox->asDouble() != 0;
  return std::make_shared<VODInstanceIDAPNSInfo>(token->asData(), isSandbox);
}

std::shared_ptr<VODInstanceIDAPNSInfo> VODInstanceIDAPNSInfo::initWithCoder(KeyedUnarchiver& coder) {
  std::optional<Value> token = coder.decodeValue("device_token");
  if (!token || !token->isData()) return nullptr;
  return std::make_shared<VODInstanceIDAPNSInfo>(token->asData(), coder.decodeBool("sandbox"));
}

void VODInstanceIDAPNSInfo::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeValue(Value(deviceToken_), "device_token");
  coder.encodeBool(sandbox_, "sandbox");
}

// The token manager uses this to decide which cached tokens to drop, so the same device token with
// another sandbox flag must count as different.
bool VODInstanceIDAPNSInfo::isEqualToAPNSInfo(const VODInstanceIDAPNSInfo& other) const {
  return this == &other || (deviceToken_ == other.deviceToken_ && sandbox_ == other.sandbox_);
}

// ---- VODInstanceIDTokenInfo

VODInstanceIDTokenInfo::VODInstanceIDTokenInfo(std::string authorizedEntity, std::string scope,
                                               std::string token, std::optional<std::string> appVersion,
                                               std::optional<std::string> rivudizaAppID)
    : authorizedEntity_(std::move(authorizedEntity)), scope_(std::move(scope)), token_(std::move(token)),
      appVersion_(std::move(appVersion)), rivudizaAppID_(std::move(rivudizaAppID)) {}

// Reads and checks the entries first and builds the object only when none has the wrong type, so a
// caller never gets a half-filled record.
std::shared_ptr<VODInstanceIDTokenInfo> VODInstanceIDTokenInfo::initWithCoder(KeyedUnarchiver& coder) {
  std::optional<std::string> entity = coder.decodeString("authorized_entity");
  std::optional<std::string> scope = coder.decodeString("scope");
  std::optional<std::string> token = coder.decodeString("token");
  if (!entity || !scope || !token) return nullptr;
  std::optional<std::string> appVersion;
  // Absence is tested before decoding because an empty result from decodeString alone would not
  // tell an unset version from an entry of the wrong type. The first is allowed, the second
  // rejects the record. The app ID and cache time follow the same pattern.
  if (!absent(coder, "app_version")) {
    appVersion = coder.decodeString("app_version");
    if (!appVersion) return nullptr;
  }
  std::optional<std::string> appID;
  if (!absent(coder, "rivudiza_app_id")) {
    appID = coder.decodeString("rivudiza_app_id");
    if (!appID) return nullptr;
  }
  // Only the outer type is checked here. The bytes are opened after the record exists, since a
  // failure inside them must not reject it.
  std::optional<Bytes> rawAPNSInfo;
  if (!absent(coder, "apns_info")) {
    std::optional<Value> raw = coder.decodeValue("apns_info");
    if (!raw || !raw->isData()) return nullptr;
    rawAPNSInfo = raw->asData();
  }
  std::optional<double> cacheTime;
  if (!absent(coder, "cache_time")) {
    std::shared_ptr<ArchivedDate> date = coder.decodeObjectOfClass<ArchivedDate>("cache_time");
    if (!date) return nullptr;
    cacheTime = date->secondsSince1970();
  }
  auto info = std::make_shared<VODInstanceIDTokenInfo>(
      std::move(*entity), std::move(*scope), std::move(*token), std::move(appVersion), std::move(appID));
  if (rawAPNSInfo) {
    std::shared_ptr<VODInstanceIDAPNSInfo> apns;
    // Both an unreadable nested archive and a root object that does not decode leave this pointer
    // null and end in the log line below.
    Result<std::shared_ptr<KeyedUnarchiver>> nested = KeyedUnarchiver::forReadingFromData(*rawAPNSInfo);
    if (nested.ok()) apns = nested.value()->decodeObjectOfClass<VODInstanceIDAPNSInfo>(kRootKey);
    if (apns) {
      info->setAPNSInfo(std::move(apns));
    } else {
      VOD_IID_LOG_INFO(22000, "Could not parse raw APNS Info while parsing archived token info.");
    }
  }
  info->setCacheTime(cacheTime);
  return info;
}

void VODInstanceIDTokenInfo::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeValue(Value(authorizedEntity_), "authorized_entity");
  coder.encodeValue(Value(scope_), "scope");
  coder.encodeValue(Value(token_), "token");
  coder.encodeValue(appVersion_ ? Value(*appVersion_) : Value(), "app_version");
  coder.encodeValue(rivudizaAppID_ ? Value(*rivudizaAppID_) : Value(), "rivudiza_app_id");
  // Unlike the other optional entries, this one is left out instead of written as nil. That also
  // happens when the nested archiving fails; the rest of the record is still written, and
  // initWithCoder reads the missing entry as absent.
  if (APNSInfo_) {
    Result<Bytes> nested = archiveRoot(*APNSInfo_);
    if (nested.ok()) coder.encodeValue(Value(nested.value()), "apns_info");
  }
  if (cacheTime_) {
    coder.encodeObject(ArchivedDate(*cacheTime_), "cache_time");
  } else {
    coder.encodeValue(Value(), "cache_time");
  }
}

Result<Bytes> VODInstanceIDTokenInfo::archivedData() const {
  return archiveRoot(*this);
}

// Bytes that are not a readable archive return the unarchiver's own error. A readable archive
// whose root does not decode as a token info returns the general unknown error, so a successful
// result never holds null.
Result<std::shared_ptr<VODInstanceIDTokenInfo>> VODInstanceIDTokenInfo::unarchive(const Bytes& data) {
  using R = Result<std::shared_ptr<VODInstanceIDTokenInfo>>;
  Result<std::shared_ptr<KeyedUnarchiver>> coder = KeyedUnarchiver::forReadingFromData(data);
  if (!coder.ok()) return R(coder.error());
  std::shared_ptr<VODInstanceIDTokenInfo> info =
      coder.value()->decodeObjectOfClass<VODInstanceIDTokenInfo>(kRootKey);
  if (!info) return R(VODInstanceIDError(kVODInstanceIDErrorCodeUnknown));
  return R(std::move(info));
}

} // namespace vod
