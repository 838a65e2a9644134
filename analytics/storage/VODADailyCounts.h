// VODADailyCounts: the day fields of the app_metadata row: the events counted on one day, against
// which the daily limits apply. Counting into another day starts every counter again.
//
// Day numbers are floor((time - midnight offset) / 86400): whole days since 1970 with the day
// boundary moved by the installation's persisted midnight offset.
//
// Thread safety: a plain value; one thread at a time.
#pragma once

#include <cstdint>

namespace vod {

class VODADailyCounts {
 public:
  VODADailyCounts(int32_t day, int32_t conversionsCount, int32_t allEventsCount, int32_t publicEventsCount,
                  int32_t errorEventsCount, int32_t realtimeCount)
      : day_(day), conversionsCount_(conversionsCount), allEventsCount_(allEventsCount),
        publicEventsCount_(publicEventsCount), errorEventsCount_(errorEventsCount),
        realtimeCount_(realtimeCount) {}

  int32_t day() const { return day_; }
  int32_t conversionsCount() const { return conversionsCount_; }
  int32_t allEventsCount() const { return allEventsCount_; }
  int32_t publicEventsCount() const { return publicEventsCount_; }
  int32_t errorEventsCount() const { return errorEventsCount_; }
  int32_t realtimeCount() const { return realtimeCount_; }

  // One event on `day`: all + 1, public and conversions + 1 when it is one. On another day the
  // counters start again from this event (error and realtime 0).
  void incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion);
  // One error event on `day`: all + 1 and error + 1; on another day all = error = 1, others 0.
  void incrementErrorEventsCountForCurrentDay(int32_t day);
  // One realtime event on `day`: realtime + 1; on another day realtime = 1, others 0.
  void incrementRealtimeCountsForCurrentDay(int32_t day);
  // all - 1, never below 0.
  void decrementAllEventsCount();

 private:
  void startDay(int32_t day);

  int32_t day_;
  int32_t conversionsCount_;
  int32_t allEventsCount_;
  int32_t publicEventsCount_;
  int32_t errorEventsCount_;
  int32_t realtimeCount_;
};

} // namespace vod
