// Limits password guessing from a client address: the sign-in attempts from it that failed, in a
// sliding window. Once it holds its most, further attempts are refused (without checking the
// password) until the oldest of them leaves the window. (Each account's own failures are kept by
// the account store, see AccountService.h.)
//
// An address keeps two tallies: failures at accounts that exist (wrong passwords) and failures at
// e-mails no account has. Each limits only attempts of its own kind, so that guesses at made-up
// e-mails (which cost the guesser nothing) never keep anyone from the accounts that exist; all
// the clients of a loopback backend share one address.
//
// An attempt counts as failed from the moment it starts, so concurrent guesses cannot all slip
// under the limit; a sign-in that succeeds takes its own attempt back (not the address's others:
// one good account must not reset an address's guesses at others). At most `maxTracked`
// addresses are remembered per tally; past that, those whose failures have all left the window go
// first, then the least recently failed.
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

  // What an attempt is made at.
  enum class Target {
    kAccount,   // an account that exists
    kNoAccount, // an e-mail that no account has
  };

  // Starts an attempt at `now` (seconds) from `address` ("" when unknown: never limited): false
  // when the address has failed too often at that kind of target; else the attempt counts as
  // failed until succeeded() says otherwise.
  bool begin(const std::string& address, Target target, int64_t now);
  // The attempt at an account begun at `startedAt` signed in.
  void succeeded(const std::string& address, int64_t startedAt);

 private:
  using Failures = std::unordered_map<std::string, std::deque<int64_t>>;
  size_t recent(Failures& failures, const std::string& key, int64_t now) const;
  void remember(Failures& failures, const std::string& key, int64_t now);

  const SignInLimits limits_;
  Failures atAccounts_;
  Failures atNoAccount_;
};

} // namespace vod::backend
