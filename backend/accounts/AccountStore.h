// The durable state of the local account service: one SQLite file (write-ahead log) in the
// backend's data folder, `<data dir>/accounts/accounts.sqlite` (folder 0700, file 0600).
//
// Tables: users (random uid, e-mail stored lower-cased and unique, password hash of
// PasswordHash.h, profile, flags, validSince), refresh tokens, action codes and the recent failed
// sign-ins of each account (so that a restart does not lift a lock). Tokens and codes
// are never stored: only the SHA-256 of each, so a copy of the file hands out no credential.
// Values are always bound as parameters; no SQL text is built from data.
//
// Threading: not thread-safe; the account service calls it under its lock.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vod::backend {

struct AccountRecord {
  std::string uid;
  std::string email;        // lower-cased; "" when the account has none
  std::string passwordHash; // PasswordHash.h form; "" when the account has no password
  std::string displayName;  // "" when unset
  std::string photoUrl;     // "" when unset
  bool emailVerified = false;
  bool disabled = false;
  // ID tokens issued before this second, and refresh tokens issued before it, no longer count.
  int64_t validSince = 0;
  int64_t createdAt = 0;   // seconds since 1970
  int64_t lastLoginAt = 0; // seconds since 1970
};

struct RefreshTokenRecord {
  std::string uid;
  int64_t issuedAt = 0;
};

struct ActionCodeRecord {
  std::string uid;
  std::string requestType; // "PASSWORD_RESET" or "VERIFY_EMAIL"
  std::string email;       // the address the code was sent to
  int64_t expiresAt = 0;
};

class AccountStore {
 public:
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Opens (or creates) the store at `file`. Errors are of the domain kBackendErrorDomain.
  static std::variant<std::unique_ptr<AccountStore>, Error> open(const std::filesystem::path& file);

  // Lookups: nullopt when absent; a store failure is an error.
  std::variant<std::optional<AccountRecord>, Error> userById(const std::string& uid);
  std::variant<std::optional<AccountRecord>, Error> userByEmail(const std::string& lowerCaseEmail);

  // Adds a new account. REQUIRES: its uid and e-mail are not taken (an error otherwise).
  OptionalError insertUser(const AccountRecord& record);
  // Replaces every field of the account with that uid.
  OptionalError updateUser(const AccountRecord& record);
  // Removes the account, its action codes and its failed sign-ins. Its refresh tokens stay, so that they
  // answer as the tokens of a user who is gone.
  OptionalError deleteUser(const std::string& uid);

  // Tokens and codes by the SHA-256 of their text (32 bytes).
  OptionalError insertRefreshToken(const std::string& hash, const RefreshTokenRecord& record);
  std::variant<std::optional<RefreshTokenRecord>, Error> refreshToken(const std::string& hash);
  OptionalError insertActionCode(const std::string& hash, const ActionCodeRecord& record);
  std::variant<std::optional<ActionCodeRecord>, Error> actionCode(const std::string& hash);
  OptionalError deleteActionCode(const std::string& hash);
  // Removes every action code of `uid` of that request type.
  OptionalError deleteActionCodes(const std::string& uid, const std::string& requestType);

  // Failed sign-ins of an account (seconds since 1970). Adding one keeps only the `keep` most
  // recent of the account's and drops every account's from `expiredUpTo` and before.
  OptionalError addSignInFailure(const std::string& uid, int64_t at, size_t keep, int64_t expiredUpTo);
  // How many of the account's failures are later than `after`.
  std::variant<size_t, Error> signInFailuresAfter(const std::string& uid, int64_t after);
  // Forgets the account's failures.
  OptionalError clearSignInFailures(const std::string& uid);

 private:
  struct Impl;
  explicit AccountStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vod::backend
