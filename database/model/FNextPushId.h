// FNextPushId: the keys of new children made by childByAutoId: 20-character ids whose string
// order follows the order in which they were made.
//
// An id is 8 characters of millisecond time followed by 12 random characters, from the alphabet
// "-0-9A-Z_a-z" (ascending code order). Ids made in the same millisecond increment the random part
// of the previous id. Safe for concurrent use: the state is behind a lock, so no two callers ever
// get the same id, and an id taken after another sorts after it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vod {

class FNextPushId {
 public:
  // A generator drawing its random digits from the system's random source.
  FNextPushId();
  // A generator drawing its random digits from `random32` (tests).
  explicit FNextPushId(std::function<uint32_t()> random32);
  FNextPushId(const FNextPushId&) = delete;
  FNextPushId& operator=(const FNextPushId&) = delete;

  // A new push id for `seconds` since 1970, from the process-wide generator.
  static std::string get(double seconds);

  // A new push id from this generator. When `seconds` lies before the time of this generator's
  // previous id (a clock stepping back), the previous time is used, so ids never go backwards;
  // when the random part is exhausted within one millisecond, the time moves on by one.
  std::string next(double seconds);

 private:
  // REQUIRES: lock_ held.
  void drawRandomChars();

  std::function<uint32_t()> random32_;
  std::mutex lock_;
  int64_t lastPushTime_ = 0;
  int lastRandomChars_[12];
  bool hasPrevious_ = false;
};

} // namespace vod
