// Limits password guessing: the sign-in attempts that failed, per account and per client address,
// in a sliding window. Once either holds its most, further attempts are refused (without checking
// the password) until the oldest of them leaves the window.
//
// An attempt counts as failed from the moment it starts, so concurrent guesses cannot all slip
// under the limit; a sign-in that succeeds takes its own attempt back and clears the account's
// failures (not the address's: one good account must not reset an address's guesses at others).
// At most `maxTracked` accounts and addresses each are remembered; past that, those whose failures
// have all left the window go first, then the least recently failed.
//
// Threading: not thread-safe; the account service calls it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace vod::backend {

struct SignInLimits {
  size_t maxFailuresPerAccount = 10;
  size_t maxFailuresPerAddress = 100;
  std::chrono::seconds window{600};
  size_t maxTracked = 10000;
};

class SignInThrottle {
 public:
  explicit SignInThrottle(SignInLimits limits) : limits_(limits) {}

  enum class Verdict {
    kAllowed,        // the attempt counts as failed until succeeded() says otherwise
    kAccountLimited, // refused: too many failures for the account
    kAddressLimited, // refused: too many failures from the address
  };

  // Starts an attempt at `now` (seconds) for `account` from `address` ("" when unknown: only the
  // account is limited).
  Verdict begin(const std::string& account, const std::string& address, int64_t now);
  // The attempt begun at `startedAt` signed in.
  void succeeded(const std::string& account, const std::string& address, int64_t startedAt);

 private:
  using Failures = std::unordered_map<std::string, std::deque<int64_t>>;
  size_t recent(Failures& failures, const std::string& key, int64_t now) const;
  void remember(Failures& failures, const std::string& key, int64_t now);

  const SignInLimits limits_;
  Failures accounts_;
  Failures addresses_;
};

} // namespace vod::backend
