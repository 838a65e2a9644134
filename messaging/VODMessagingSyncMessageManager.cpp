/*
 * Tells whether a sync message was recorded before, using one stored record per message id. The
 * two entry points turn their delivery path into a pair of flags for a shared routine, which
 * either saves a first record or marks the path on the existing one and deletes it once both marks
 * are set. The expiry is worked out only when a record is first saved, and a separate purge clears
 * out old records. Failed saves, updates and deletes are logged but do not change the answer.
 */
#include "messaging/VODMessagingSyncMessageManager.h"

#include "messaging/VODMessagingPersistentSyncMessage.h"
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/base/VODMessagingLogger.h"
#include "platform/stores/Files.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/Clock.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace vod {

namespace {

constexpr int64_t kDefaultExpirySeconds = 2419200; // 28 days
constexpr size_t kLoggedIdLength = 64;

// A message id as it appears in a log line: ids are bounded by the store, and a log line shows at
// most the first 64 bytes.
std::string_view loggable(std::string_view rmqId) {
  // The result is a view into the caller's text and must not outlive it; a shorter id comes back
  // whole.
  return rmqId.substr(0, kLoggedIdLength);
}

// The leading integer of a text, as a number's text value reads it: blanks, a sign, digits; 0
// when there are none. Saturates instead of overflowing.
int64_t leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // std::from_chars accepts a minus sign but not a plus, so "+60" would read as 0 without this
  // skip.
  if (i < text.size() && text[i] == '+') ++i;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  // On overflow from_chars leaves value untouched, so the sign character picks which limit to
  // return.
  if (ec == std::errc::result_out_of_range) {
    return (i < text.size() && text[i] == '-') ? std::numeric_limits<int64_t>::min()
                                               : std::numeric_limits<int64_t>::max();
  }
  // Parsing stops at the first non-digit: "12abc" gives 12, while "abc" is an error and gives 0.
  return ec == std::errc() ? value : 0;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

} // namespace

VODMessagingSyncMessageManager::VODMessagingSyncMessageManager(
    std::shared_ptr<VODMessagingRmqManager> rmqManager, FreeDiskSpace freeDiskSpace)
    : rmqManager_(std::move(rmqManager)), freeDiskSpace_(std::move(freeDiskSpace)) {
  // Calling an empty std::function throws, so the default goes in here and later calls need no
  // check.
  if (!freeDiskSpace_) freeDiskSpace_ = &VODMessagingSyncMessageManager::freeDiskSpaceOfDocumentsInMegabytes;
}

std::optional<uint64_t> VODMessagingSyncMessageManager::freeDiskSpaceOfDocumentsInMegabytes() {
  std::optional<uint64_t> free = freeDiskSpace(Sandbox::documents());
  if (!free) return std::nullopt;
  // The division rounds down: a volume with less than one megabyte left reads as 0, which
  // didReceiveSyncMessage treats as full.
  return *free / (1024 * 1024);
}

int64_t VODMessagingSyncMessageManager::expirationTimeForSyncMessage(const Dictionary& message) {
  int64_t now = static_cast<int64_t>(std::floor(Clock::shared()->now()));
  int64_t ttl = kDefaultExpirySeconds;
  // A value that is neither number nor string keeps the default. With the clock at 1000.7 and a
  // ttl of "60", the result is 1060; a string without leading digits counts as 0 and expires at
  // once.
  if (const Value* value = message.find("dcm.ttl")) {
    if (value->isNumber())
      ttl = value->asInt64();
    else if (value->isString())
      ttl = leadingInteger(value->asString());
  }
  return saturatingAdd(now, ttl);
}

void VODMessagingSyncMessageManager::removeExpiredSyncMessages() {
  Error error;
  int64_t deleted = rmqManager_->deleteExpiredOrFinishedSyncMessages(&error);
  // Failure is judged by the error's domain, not by the count; a purge that finds nothing logs
  // nothing.
  if (!error.domain.empty()) {
    VOD_RCM_LOG_ERROR(16000, "Error while deleting expired sync messages %@", error);
  } else if (deleted > 0) {
    VOD_RCM_LOG_DEBUG(16001, "Successfully deleted %d sync messages from store", deleted);
  }
}

bool VODMessagingSyncMessageManager::didReceiveAPNSSyncMessage(const Dictionary& message) {
  return didReceiveSyncMessage(message, true, false);
}

bool VODMessagingSyncMessageManager::didReceiveMCSSyncMessage(const Dictionary& message) {
  return didReceiveSyncMessage(message, false, true);
}

bool VODMessagingSyncMessageManager::didReceiveSyncMessage(const Dictionary& message, bool viaAPNS,
                                                           bool viaMCS) {
  const Value* idValue = message.find("dcm.message_id");
  if (!idValue || !idValue->isString() || idValue->asString().empty()) {
    VOD_RCM_LOG_ERROR(16002, "Invalid nil rmqID for sync message.");
    return false;
  }
  const std::string& rmqId = idValue->asString();

  std::unique_ptr<VODMessagingPersistentSyncMessage> record = rmqManager_->querySyncMessageWithRmqID(rmqId);
  if (!record) {
    std::optional<uint64_t> freeMegabytes = freeDiskSpace_();
    // Unreadable free space counts as none. The message is then reported as new without a record,
    // so its other copy will not be recognised through this one.
    if (!freeMegabytes || *freeMegabytes == 0) return false;
    Error error;
    if (!rmqManager_->saveSyncMessageWithRmqID(rmqId, expirationTimeForSyncMessage(message), viaAPNS, viaMCS,
                                               &error)) {
      VOD_RCM_LOG_ERROR(16003, "Failed to save sync message with rmqID %@", loggable(rmqId));
    } else {
      VOD_RCM_LOG_INFO(16004, "Added sync message to cache: %@", loggable(rmqId));
    }
    // A first copy is new whether or not the save worked, so a store failure never makes the
    // caller drop it.
    return false;
  }

  // The mark is set on the loaded record as well as in the store, because the check below reads
  // the loaded one. A record saved as APNs only, then met by the MCS copy, has both marks and is
  // deleted. A repeat on the same path changes nothing and is still a duplicate.
  if (viaAPNS && !record->apnsReceived()) {
    record->setApnsReceived(true);
    Error error;
    if (!rmqManager_->updateSyncMessageViaAPNSWithRmqID(rmqId, &error)) {
      VOD_RCM_LOG_ERROR(16005, "Failed to update APNS state for sync message %@", loggable(rmqId));
    }
  } else if (viaMCS && !record->mcsReceived()) {
    record->setMcsReceived(true);
    Error error;
    if (!rmqManager_->updateSyncMessageViaMCSWithRmqID(rmqId, &error)) {
      VOD_RCM_LOG_ERROR(16006, "Failed to update MCS state for sync message %@", loggable(rmqId));
    }
  }
  if (record->apnsReceived() && record->mcsReceived()) {
    if (!rmqManager_->deleteSyncMessageWithRmqID(rmqId)) {
      VOD_RCM_LOG_ERROR(16007, "Failed to delete sync message %@", loggable(rmqId));
    } else {
      VOD_RCM_LOG_INFO(16008, "Successfully deleted sync message from cache %@", loggable(rmqId));
    }
  }
  return true;
}

} // namespace vod
