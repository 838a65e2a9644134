/*
 * Maps account records, token and code hashes, and failed sign-in times to rows of one SQLite
 * database and back. open() prepares the folder, the file and the schema, then hands the
 * connection to an Impl that the other methods work through. A call prepares a statement, binds
 * its values by position and runs it; changes that must land together share a transaction. Lookups
 * keep "no such row" (an empty optional) apart from a failed read (an Error). Rules that need the
 * current time or an account's state, such as whether a code has expired, are left to the caller.
 */
#include "backend/accounts/AccountStore.h"

#include "backend/datafolder/Files.h"
#include "backend/sqlite/Sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::backend {
namespace {

// The order is a contract shared with bindUser() and readUser(): parameters count from 1 and
// result columns from 0, so password_hash, third here, is ?3 when written and column 2 when read.
// A new column has to be added in all three places and in the SET list of updateUser().
constexpr const char* kAccountUserColumns =
    "uid, email, password_hash, display_name, photo_url, email_verified, "
    "disabled, valid_since, created_at, last_login_at";

// Empty text is stored as NULL in the account's optional columns.
void bindAccountOptionalText(SqliteStatement& statement, int index, const std::string& text) {
  // NULL matters most for the e-mail: its column is UNIQUE, and SQLite lets many NULLs stand in
  // such a column, while a second empty string would be refused. Without this, only one account
  // without an e-mail could exist.
  if (text.empty()) {
    statement.bindNull(index);
  } else {
    statement.bindText(index, text);
  }
}

} // namespace

struct AccountStore::Impl {
  std::unique_ptr<SqliteDatabase> db;

  Error error(const std::string& what) const { return db->error(what); }

  // For statements that return no rows. The statement is taken by value, so it ends with this call
  // and is not left open in the caller.
  OptionalError run(SqliteStatement statement, const char* what) {
    if (!statement.run()) return error(what);
    return std::nullopt;
  }

  // Serves both the INSERT and the UPDATE: each uses ?1 for the uid and ?2 to ?10 for the other
  // fields in the order of kAccountUserColumns.
  static void bindUser(SqliteStatement& statement, const AccountRecord& record) {
    statement.bindText(1, record.uid);
    bindAccountOptionalText(statement, 2, record.email);
    bindAccountOptionalText(statement, 3, record.passwordHash);
    bindAccountOptionalText(statement, 4, record.displayName);
    bindAccountOptionalText(statement, 5, record.photoUrl);
    statement.bindInt64(6, record.emailVerified ? 1 : 0);
    statement.bindInt64(7, record.disabled ? 1 : 0);
    statement.bindInt64(8, record.validSince);
    statement.bindInt64(9, record.createdAt);
    statement.bindInt64(10, record.lastLoginAt);
  }

  // Expects a bound SELECT of kAccountUserColumns. It reads one row at most, which is enough
  // because both callers filter on a unique column.
  std::variant<std::optional<AccountRecord>, Error> readUser(SqliteStatement statement) {
    SqliteStep step = statement.step();
    // Finishing without a row means that no account matches, which is an answer and not a failure.
    if (step == SqliteStep::done) return std::optional<AccountRecord>();
    if (step != SqliteStep::row) return error("Cannot read an account");
    AccountRecord record;
    record.uid = statement.columnText(0);
    // Columns 1 to 4 may hold NULL, since bindUser() writes NULL for empty text.
    record.email = statement.columnText(1);
    record.passwordHash = statement.columnText(2);
    record.displayName = statement.columnText(3);
    record.photoUrl = statement.columnText(4);
    record.emailVerified = statement.columnInt64(5) != 0;
    record.disabled = statement.columnInt64(6) != 0;
    record.validSince = statement.columnInt64(7);
    record.createdAt = statement.columnInt64(8);
    record.lastLoginAt = statement.columnInt64(9);
    return std::optional<AccountRecord>(std::move(record));
  }
};

AccountStore::AccountStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AccountStore::~AccountStore() = default;

std::variant<std::unique_ptr<AccountStore>, Error> AccountStore::open(const std::filesystem::path& file) {
  // The folder has to exist before the file can be created in it.
  if (OptionalError error = ensurePrivateDirectory(file.parent_path(), 0700)) return *error;
  // Made 0600 before the library opens it; its journal files take the same mode.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A symbolic link under the final name also ends here, because O_NOFOLLOW refuses it. An
  // existing file is opened as it is, and since the mode given to open() counts only for a new
  // file, fchmod() sets it for an old one too. The descriptor serves nothing else and is closed
  // before SQLite opens the path.
  if (fd < 0) return backendError("Cannot create the account store " + file.string() + ".");
  ::fchmod(fd, 0600);
  ::close(fd);
  // The script is passed at every start, hence IF NOT EXISTS; editing a CREATE TABLE here does not
  // alter a table that an older file already has. With WAL and synchronous=NORMAL a power cut may
  // lose the latest commits but does not corrupt the file. The index on (uid, at) serves the
  // per-account count and trim, the one on (at) the expiry across accounts.
  auto opened = SqliteDatabase::open(
      file, "the account store",
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS users (uid TEXT PRIMARY KEY, email TEXT UNIQUE, "
      "password_hash TEXT, display_name TEXT, photo_url TEXT, email_verified INTEGER NOT NULL, "
      "disabled INTEGER NOT NULL, valid_since INTEGER NOT NULL, created_at INTEGER NOT NULL, "
      "last_login_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS refresh_tokens (hash BLOB PRIMARY KEY, uid TEXT NOT NULL, "
      "issued_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS action_codes (hash BLOB PRIMARY KEY, uid TEXT NOT NULL, "
      "request_type TEXT NOT NULL, email TEXT NOT NULL, expires_at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS action_codes_by_uid ON action_codes (uid);"
      "CREATE TABLE IF NOT EXISTS sign_in_failures (uid TEXT NOT NULL, at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS sign_in_failures_by_uid ON sign_in_failures (uid, at);"
      "CREATE INDEX IF NOT EXISTS sign_in_failures_by_time ON sign_in_failures (at)");
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<AccountStore>(new AccountStore(std::move(impl)));
}

std::variant<std::optional<AccountRecord>, Error> AccountStore::userById(const std::string& uid) {
  SqliteStatement statement = impl_->db->prepare(
      (std::string("SELECT ") + kAccountUserColumns + " FROM users WHERE uid = ?1").c_str());
  statement.bindText(1, uid);
  return impl_->readUser(std::move(statement));
}

// The comparison is exact, so the caller must lower-case the address first; one with a capital
// letter finds nothing.
std::variant<std::optional<AccountRecord>, Error>
AccountStore::userByEmail(const std::string& lowerCaseEmail) {
  SqliteStatement statement = impl_->db->prepare(
      (std::string("SELECT ") + kAccountUserColumns + " FROM users WHERE email = ?1").c_str());
  statement.bindText(1, lowerCaseEmail);
  return impl_->readUser(std::move(statement));
}

// A plain INSERT: a uid or e-mail already taken breaks a constraint and comes back as an error
// like any other store failure. A caller that wants to name the reason must look the e-mail up
// beforehand.
OptionalError AccountStore::insertUser(const AccountRecord& record) {
  SqliteStatement statement = impl_->db->prepare((std::string("INSERT INTO users (") + kAccountUserColumns +
                                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
                                                     .c_str());
  Impl::bindUser(statement, record);
  return impl_->run(std::move(statement), "Cannot add an account");
}

// Writes all the columns, so pass a record read from the store and then changed. One filled in by
// hand with an empty passwordHash would wipe the stored password. A uid without a row changes
// nothing, which SQLite does not report as a failure.
OptionalError AccountStore::updateUser(const AccountRecord& record) {
  SqliteStatement statement = impl_->db->prepare(
      "UPDATE users SET email = ?2, password_hash = ?3, display_name = ?4, photo_url = ?5, "
      "email_verified = ?6, disabled = ?7, valid_since = ?8, created_at = ?9, last_login_at = "
      "?10 WHERE uid = ?1");
  Impl::bindUser(statement, record);
  return impl_->run(std::move(statement), "Cannot update an account");
}

// The three deletions take effect together or not at all: an early return leaves the transaction
// uncommitted, so no account survives with half of its rows gone.
OptionalError AccountStore::deleteUser(const std::string& uid) {
  SqliteTransaction transaction(*impl_->db);
  if (!transaction.begun()) return impl_->error("Cannot delete an account");
  for (const char* sql :
       {"DELETE FROM action_codes WHERE uid = ?1", "DELETE FROM sign_in_failures WHERE uid = ?1",
        "DELETE FROM users WHERE uid = ?1"}) {
    SqliteStatement statement = impl_->db->prepare(sql);
    statement.bindText(1, uid);
    if (OptionalError error = impl_->run(std::move(statement), "Cannot delete an account")) return error;
  }
  // The account is gone only once this succeeds; on an error the caller must still treat it as
  // existing.
  if (!transaction.commit()) return impl_->error("Cannot delete an account");
  return std::nullopt;
}

OptionalError AccountStore::insertRefreshToken(const std::string& hash, const RefreshTokenRecord& record) {
  SqliteStatement statement =
      impl_->db->prepare("INSERT INTO refresh_tokens (hash, uid, issued_at) VALUES (?1, ?2, ?3)");
  // Hashes are bound as blobs when written and when looked up. SQLite never treats text as equal
  // to a blob, so binding text on one side would make the lookups miss.
  statement.bindBlob(1, hash);
  statement.bindText(2, record.uid);
  statement.bindInt64(3, record.issuedAt);
  return impl_->run(std::move(statement), "Cannot store a refresh token");
}

// Returns the row as stored. Whether the account still exists, and whether issuedAt is older than
// its validSince, is for the caller to check.
std::variant<std::optional<RefreshTokenRecord>, Error> AccountStore::refreshToken(const std::string& hash) {
  SqliteStatement statement = impl_->db->prepare("SELECT uid, issued_at FROM refresh_tokens WHERE hash = ?1");
  statement.bindBlob(1, hash);
  SqliteStep step = statement.step();
  if (step == SqliteStep::done) return std::optional<RefreshTokenRecord>();
  if (step != SqliteStep::row) return impl_->error("Cannot read a refresh token");
  RefreshTokenRecord record;
  record.uid = statement.columnText(0);
  record.issuedAt = statement.columnInt64(1);
  return std::optional<RefreshTokenRecord>(std::move(record));
}

// Leaves earlier codes of the account in place; a caller that wants the new one to replace them
// calls deleteActionCodes() as well.
OptionalError AccountStore::insertActionCode(const std::string& hash, const ActionCodeRecord& record) {
  SqliteStatement statement = impl_->db->prepare(
      "INSERT INTO action_codes (hash, uid, request_type, email, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  statement.bindBlob(1, hash);
  statement.bindText(2, record.uid);
  statement.bindText(3, record.requestType);
  statement.bindText(4, record.email);
  statement.bindInt64(5, record.expiresAt);
  return impl_->run(std::move(statement), "Cannot store an action code");
}

// Finds expired codes too, so the caller must compare expiresAt with its clock. Reading does not
// use a code up; deleteActionCode() does.
std::variant<std::optional<ActionCodeRecord>, Error> AccountStore::actionCode(const std::string& hash) {
  SqliteStatement statement =
      impl_->db->prepare("SELECT uid, request_type, email, expires_at FROM action_codes WHERE hash = ?1");
  statement.bindBlob(1, hash);
  SqliteStep step = statement.step();
  if (step == SqliteStep::done) return std::optional<ActionCodeRecord>();
  if (step != SqliteStep::row) return impl_->error("Cannot read an action code");
  ActionCodeRecord record;
  record.uid = statement.columnText(0);
  record.requestType = statement.columnText(1);
  record.email = statement.columnText(2);
  record.expiresAt = statement.columnInt64(3);
  return std::optional<ActionCodeRecord>(std::move(record));
}

OptionalError AccountStore::deleteActionCode(const std::string& hash) {
  SqliteStatement statement = impl_->db->prepare("DELETE FROM action_codes WHERE hash = ?1");
  statement.bindBlob(1, hash);
  return impl_->run(std::move(statement), "Cannot remove an action code");
}

// Other request types are untouched: dropping the "PASSWORD_RESET" codes leaves a pending
// "VERIFY_EMAIL" code usable.
OptionalError AccountStore::deleteActionCodes(const std::string& uid, const std::string& requestType) {
  SqliteStatement statement =
      impl_->db->prepare("DELETE FROM action_codes WHERE uid = ?1 AND request_type = ?2");
  statement.bindText(1, uid);
  statement.bindText(2, requestType);
  return impl_->run(std::move(statement), "Cannot remove action codes");
}

// Inserts, trims the account's rows, then expires old rows of all accounts, in one transaction.
// With keep = 3, stored times 10, 20, 30 and a new failure at 40, the trim leaves 20, 30, 40;
// expiredUpTo = 20 then removes 20 as well.
OptionalError AccountStore::addSignInFailure(const std::string& uid, int64_t at, size_t keep,
                                             int64_t expiredUpTo) {
  SqliteTransaction transaction(*impl_->db);
  if (!transaction.begun()) return impl_->error("Cannot record a failed sign-in");
  SqliteStatement insert = impl_->db->prepare("INSERT INTO sign_in_failures (uid, at) VALUES (?1, ?2)");
  insert.bindText(1, uid);
  insert.bindInt64(2, at);
  if (OptionalError error = impl_->run(std::move(insert), "Cannot record a failed sign-in")) return error;
  // Runs after the insert, so the new failure counts towards `keep`. Failures within the same
  // second are ordered by rowid, so the one stored earlier goes first.
  SqliteStatement trim = impl_->db->prepare(
      "DELETE FROM sign_in_failures WHERE uid = ?1 AND rowid NOT IN (SELECT rowid FROM sign_in_failures "
      "WHERE uid = ?1 ORDER BY at DESC, rowid DESC LIMIT ?2)");
  trim.bindText(1, uid);
  trim.bindInt64(2, static_cast<int64_t>(keep));
  if (OptionalError error = impl_->run(std::move(trim), "Cannot record a failed sign-in")) return error;
  // Has no uid condition on purpose: rows of accounts that nobody tries again would otherwise stay
  // for good.
  SqliteStatement expire = impl_->db->prepare("DELETE FROM sign_in_failures WHERE at <= ?1");
  expire.bindInt64(1, expiredUpTo);
  if (OptionalError error = impl_->run(std::move(expire), "Cannot record a failed sign-in")) return error;
  if (!transaction.commit()) return impl_->error("Cannot record a failed sign-in");
  return std::nullopt;
}

// The bound is exclusive, matching the inclusive one of the expiry above: with after = 100 a
// failure at 100 is not counted and one at 101 is. Since addSignInFailure() trims to `keep` rows,
// a limit compared with this count must not exceed that `keep`, or it is never reached.
std::variant<size_t, Error> AccountStore::signInFailuresAfter(const std::string& uid, int64_t after) {
  SqliteStatement statement =
      impl_->db->prepare("SELECT COUNT(*) FROM sign_in_failures WHERE uid = ?1 AND at > ?2");
  statement.bindText(1, uid);
  statement.bindInt64(2, after);
  // COUNT(*) yields a row even when nothing matches, so an unknown uid gives 0 and a missing row
  // can only be a failure.
  if (statement.step() != SqliteStep::row) return impl_->error("Cannot read the failed sign-ins");
  return static_cast<size_t>(statement.columnInt64(0));
}

OptionalError AccountStore::clearSignInFailures(const std::string& uid) {
  SqliteStatement statement = impl_->db->prepare("DELETE FROM sign_in_failures WHERE uid = ?1");
  statement.bindText(1, uid);
  return impl_->run(std::move(statement), "Cannot forget the failed sign-ins");
}

} // namespace vod::backend
