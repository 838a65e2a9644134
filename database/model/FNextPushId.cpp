/*
 * Builds keys from a time in seconds and a generator's saved state. Under the lock, next() either
 * draws twelve fresh digits or adds one to the previous twelve, and saves the result for the
 * following call; the text is encoded from local copies after unlocking.
 */
#include "database/model/FNextPushId.h"

#include <cmath>
#include <random>

namespace vod {
namespace {

constexpr char kPushChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

uint32_t pushIdRandom32() {
  thread_local std::random_device device;
  return static_cast<uint32_t>(device());
}

int64_t millisecondsFor(double seconds) {
  double ms = std::trunc(seconds * 1000.0);
  // NaN and out-of-range values are caught before the cast, which would be undefined for them.
  if (!(ms == ms)) return 0; // NaN
  if (ms >= 9.2e18) return static_cast<int64_t>(9.2e18);
  if (ms <= -9.2e18) return static_cast<int64_t>(-9.2e18);
  return static_cast<int64_t>(ms);
}

} // namespace

FNextPushId::FNextPushId() : FNextPushId(&pushIdRandom32) {}

FNextPushId::FNextPushId(std::function<uint32_t()> random32) : random32_(std::move(random32)) {
  for (int& c : lastRandomChars_) c = 0;
}

std::string FNextPushId::get(double seconds) {
  static FNextPushId* generator = new FNextPushId();
  return generator->next(seconds);
}

void FNextPushId::drawRandomChars() {
  // Five 6-bit digits from each 32-bit draw.
  uint32_t bits = 0;
  for (int i = 0; i < 12; ++i) {
    // Draws fall at i = 0, 5 and 10, the last supplying only two digits.
    if (i % 5 == 0) bits = random32_();
    lastRandomChars_[i] = static_cast<int>(bits & 63);
    bits >>= 6;
  }
}

std::string FNextPushId::next(double seconds) {
  int64_t now = millisecondsFor(seconds);
  int random[12];
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (hasPrevious_ && now <= lastPushTime_) {
      now = lastPushTime_;
      int i = 11;
      // Adds one in base 64, carrying from the right: digits ending 5, 63, 63 become 6, 0, 0. Only
      // when all twelve are 63 does i reach -1.
      for (; i >= 0 && lastRandomChars_[i] == 63; --i) lastRandomChars_[i] = 0;
      if (i >= 0) {
        lastRandomChars_[i]++;
      } else {
        // Every id of this millisecond is taken: continue in the next one.
        now += 1;
        drawRandomChars();
      }
    } else {
      drawRandomChars();
    }
    lastPushTime_ = now;
    hasPrevious_ = true;
    for (int i = 0; i < 12; ++i) random[i] = lastRandomChars_[i];
  }

  std::string id(20, '-');
  // Two's complement bits, so a time before 1970 encodes without a negative index.
  auto bits = static_cast<uint64_t>(now);
  // Fills from the right, lowest digit first: 65 gives "------00", as '-' is 0 and '0' is 1.
  for (int i = 7; i >= 0; --i) {
    id[static_cast<size_t>(i)] = kPushChars[bits % 64];
    bits /= 64;
  }
  for (int i = 0; i < 12; ++i) id[8 + static_cast<size_t>(i)] = kPushChars[random[i]];
  return id;
}

} // namespace vod
