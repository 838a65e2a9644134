/*
 * Keeps the times of counted sign-in attempts per client address and refuses a new one when the
 * window is full. begin() drops expired times, checks the limit and records the attempt in one of
 * two tallies; succeeded() must get the same time back to remove it.
 */
#include "backend/accounts/SignInThrottle.h"

#include <algorithm>

namespace vod::backend {

// Times are appended as attempts begin, so the oldest sit at the front. With a 600 second window,
// at 1000 an attempt of 400 is dropped and one of 401 still counts.
size_t SignInThrottle::recent(Failures& failures, const std::string& key, int64_t now) const {
  auto found = failures.find(key);
  if (found == failures.end()) return 0;
  std::deque<int64_t>& times = found->second;
  while (!times.empty() && times.front() <= now - limits_.window.count()) times.pop_front();
  if (times.empty()) {
    failures.erase(found);
    return 0;
  }
  return times.size();
}

void SignInThrottle::remember(Failures& failures, const std::string& key, int64_t now) {
  if (failures.size() >= limits_.maxTracked && failures.find(key) == failures.end()) {
    int64_t expired = now - limits_.window.count();
    for (auto it = failures.begin(); it != failures.end();) {
      it = it->second.empty() || it->second.back() <= expired ? failures.erase(it) : std::next(it);
    }
    if (failures.size() >= limits_.maxTracked) {
      auto oldest = std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
        return a.second.back() < b.second.back();
      });
      failures.erase(oldest);
    }
  }
  std::deque<int64_t>& times = failures[key];
  times.push_back(now);
  // Only the most recent failures up to the limit matter.
  while (times.size() > limits_.maxFailuresPerAddress) times.pop_front();
}

bool SignInThrottle::begin(const std::string& address, Target target, int64_t now) {
  if (address.empty()) return true;
  Failures& failures = target == Target::kAccount ? atAccounts_ : atNoAccount_;
  // A refused attempt is not recorded, so it does not lengthen the wait.
  if (recent(failures, address, now) >= limits_.maxFailuresPerAddress) return false;
  remember(failures, address, now);
  return true;
}

void SignInThrottle::succeeded(const std::string& address, int64_t startedAt) {
  if (address.empty()) return;
  auto found = atAccounts_.find(address);
  if (found == atAccounts_.end()) return;
  std::deque<int64_t>& times = found->second;
  auto own = std::find(times.rbegin(), times.rend(), startedAt);
  // A reverse iterator's base() lies one past its element, so stepping on by one first yields the
  // element itself.
  if (own != times.rend()) times.erase(std::next(own).base());
  if (times.empty()) atAccounts_.erase(found);
}

} // namespace vod::backend
