/*
 * Turns a sync message record into one line of text, its two flags as 0 or 1.
 */
#include "messaging/VODMessagingPersistentSyncMessage.h"

#include "platform/text/Format.h"

#include <ctime>

namespace vod {

std::string VODMessagingPersistentSyncMessage::description() const {
  // The expiry as a date, the way dates describe themselves: "2017-07-14 02:40:00 +0000".
  std::time_t seconds = static_cast<std::time_t>(expirationTime_);
  std::tm utc{};
  char date[64] = "";
  // If the time cannot be converted, date keeps its initial empty text and the expiry is blank.
  if (::gmtime_r(&seconds, &utc)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return format("%@: (rmqID: %@, apns: %d, mcs: %d, expiry: %@", "VODMessagingPersistentSyncMessage", rmqID_,
                apnsReceived_ ? 1 : 0, mcsReceived_ ? 1 : 0, date);
}

} // namespace vod
