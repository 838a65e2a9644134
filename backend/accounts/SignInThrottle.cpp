#include "backend/accounts/SignInThrottle.h"

#include <algorithm>

namespace vod::backend {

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
  size_t keep = std::max(limits_.maxFailuresPerAccount, limits_.maxFailuresPerAddress);
  while (times.size() > keep) times.pop_front();
}

SignInThrottle::Verdict SignInThrottle::begin(const std::string& account, const std::string& address,
                                              int64_t now) {
  if (recent(accounts_, account, now) >= limits_.maxFailuresPerAccount) return Verdict::kAccountLimited;
  if (!address.empty() && recent(addresses_, address, now) >= limits_.maxFailuresPerAddress)
    return Verdict::kAddressLimited;
  remember(accounts_, account, now);
  if (!address.empty()) remember(addresses_, address, now);
  return Verdict::kAllowed;
}

void SignInThrottle::succeeded(const std::string& account, const std::string& address, int64_t startedAt) {
  accounts_.erase(account);
  if (address.empty()) return;
  auto found = addresses_.find(address);
  if (found == addresses_.end()) return;
  std::deque<int64_t>& times = found->second;
  auto own = std::find(times.rbegin(), times.rend(), startedAt);
  if (own != times.rend()) times.erase(std::next(own).base());
  if (times.empty()) addresses_.erase(found);
}

} // namespace vod::backend
