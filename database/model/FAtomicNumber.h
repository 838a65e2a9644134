// FAtomicNumber: a counter handing out 1, 2, 3, ... Safe for concurrent use: no two callers ever
// receive the same value.
#pragma once

#include <cstdint>
#include <mutex>

namespace vod {

class FAtomicNumber {
 public:
  FAtomicNumber() = default;
  FAtomicNumber(const FAtomicNumber&) = delete;
  FAtomicNumber& operator=(const FAtomicNumber&) = delete;

  // The current value (1 on the first call); the counter moves on by one.
  uint64_t getAndIncrement() {
    std::lock_guard<std::mutex> guard(lock_);
    return number_++;
  }

 private:
  std::mutex lock_;
  uint64_t number_ = 1;
};

} // namespace vod
