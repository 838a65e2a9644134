/*
 * Converts a check-in record to and from its two stored forms and judges whether it is still
 * usable. The credentials travel as one string joined by a bar, the other fields as a dictionary,
 * so a full record is rebuilt by parsing the string first and then applying the dictionary. A
 * record built from credentials alone has timestamp 0 and so does not count as valid until that
 * second step.
 */
#include "instance_id/VODInstanceIDCheckinPreferences.h"

#include "instance_id/VODInstanceIDUtilities.h"

#include <vector>

namespace vod {
namespace {
// Keeps empty parts: "7|9" gives two parts, "7|" gives "7" and an empty one, "7|9|1" gives three,
// and an empty text gives one empty part. The parts are views into the input, so callers copy them
// before it goes away.
std::vector<std::string_view> splitAtBar(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return parts;
    start = bar + 1;
  }
}
} // namespace

VODInstanceIDCheckinPreferences::VODInstanceIDCheckinPreferences(std::string deviceID,
                                                                 std::string secretToken)
    : deviceID_(std::move(deviceID)), secretToken_(std::move(secretToken)) {}

std::shared_ptr<VODInstanceIDCheckinPreferences>
VODInstanceIDCheckinPreferences::preferencesFromKeychainContents(std::string_view contents) {
  std::vector<std::string_view> parts = splitAtBar(contents);
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return nullptr;
  return std::make_shared<VODInstanceIDCheckinPreferences>(std::string(parts[0]), std::string(parts[1]));
}

// Checks only the number of parts, so "|9" yields an empty id here, while
// preferencesFromKeychainContents refuses it.
std::optional<std::string>
VODInstanceIDCheckinPreferences::checkinDeviceIDFromKeychainContent(std::string_view contents) {
  std::vector<std::string_view> parts = splitAtBar(contents);
  if (parts.size() != 2) return std::nullopt;
  return std::string(parts[0]);
}

std::optional<std::string>
VODInstanceIDCheckinPreferences::checkinSecretFromKeychainContent(std::string_view contents) {
  std::vector<std::string_view> parts = splitAtBar(contents);
  if (parts.size() != 2) return std::nullopt;
  return std::string(parts[1]);
}

std::optional<std::string> VODInstanceIDCheckinPreferences::checkinKeychainContent() const {
  // Half a pair is never written, because preferencesFromKeychainContents could not read it back.
  if (deviceID_.empty() || secretToken_.empty()) return std::nullopt;
  return deviceID_ + "|" + secretToken_;
}

Dictionary VODInstanceIDCheckinPreferences::checkinPlistContents() const {
  return Dictionary{
      {kVODInstanceIDDigestKey, Value(digest_)},
      {kVODInstanceIDVersionInfoKey, Value(versionInfo_)},
      {kVODInstanceIDDeviceDataVersionKey, Value(deviceDataVersion_)},
      {kVODInstanceIDLastCheckinTimestampKey, Value(lastCheckinTimestampMillis_)},
      {kVODInstanceIDGServicesDataKey, Value(gServicesData_)},
  };
}

// Merges rather than replaces: a key that is absent or has the wrong type leaves its field as it
// was.
void VODInstanceIDCheckinPreferences::updateWithCheckinPlistContents(const Dictionary& plist) {
  auto text = [&](const char* key, std::string& out) {
    if (const Value* v = plist.find(key); v && v->isString()) out = v->asString();
  };
  text(kVODInstanceIDDigestKey, digest_);
  text(kVODInstanceIDVersionInfoKey, versionInfo_);
  text(kVODInstanceIDDeviceDataVersionKey, deviceDataVersion_);
  if (const Value* v = plist.find(kVODInstanceIDLastCheckinTimestampKey); v && v->isNumber()) {
    lastCheckinTimestampMillis_ = v->asInt64();
  }
  if (const Value* v = plist.find(kVODInstanceIDGServicesDataKey); v && v->isDictionary()) {
    gServicesData_ = v->asDictionary();
  }
}

bool VODInstanceIDCheckinPreferences::hasCheckinInfo() const {
  return !deviceID_.empty() && !secretToken_.empty();
}

// The bound is exclusive: an age of 86399999 ms is valid, 86400000 ms is not. Timestamp 0 makes
// the age the whole time since the epoch, far past the limit.
bool VODInstanceIDCheckinPreferences::hasValidCheckinInfo() const {
  int64_t age = VODInstanceIDCurrentTimestampInMilliseconds() - lastCheckinTimestampMillis_;
  return hasCheckinInfo() && age < kVODInstanceIDCheckinValidityMillis;
}

// With both credentials empty, hasCheckinInfo and hasValidCheckinInfo turn false for everyone
// sharing this object.
void VODInstanceIDCheckinPreferences::reset() {
  deviceID_.clear();
  secretToken_.clear();
  digest_.clear();
  versionInfo_.clear();
  gServicesData_.clear();
  deviceDataVersion_.clear();
  lastCheckinTimestampMillis_ = 0;
}

} // namespace vod
