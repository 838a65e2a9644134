/*
 * Keeps accounts, refresh tokens and one-time action codes in a SQLite file. AccountStore::open
 * prepares the file, the connection and the tables, and only then hands out a store, so the other
 * methods can rely on an open database. Each of them prepares a statement, binds its values and
 * steps it once, with Impl holding the shared connection and the helpers. Lookups tell three
 * outcomes apart: a record, an empty optional when no row matches, and an error. Tokens and codes
 * are looked up by a hash the caller supplies; nothing here computes it.
 */
#include "backend/AccountStore.h"

#include "backend/Files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::backend {
namespace {

// Lets unique_ptr finalize a statement on every return path. Statements have to be gone before the
// connection is closed, because sqlite3_close refuses while one is outstanding.
struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The order is a contract with bindUser and readUser. Parameters count from 1 and result columns
// from 0, so email is parameter 2 in bindUser and column 1 in readUser. A new column has to be
// added in all three places, in the table definition and in updateUser.
constexpr const char* kUserColumns = "uid, email, password_hash, display_name, photo_url, email_verified, "
                                     "disabled, valid_since, created_at, last_login_at";

// SQL NULL becomes an empty string, which undoes the emptyAsNull binding. The text is fetched
// before its byte count, the order SQLite advises, so the count belongs to the UTF-8 form. Using
// the count also keeps any embedded zero bytes.
std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

} // namespace

// Owns the connection, and keeps the path for use in error messages.
struct AccountStore::Impl {
  sqlite3* db = nullptr;
  std::filesystem::path file;

  // Also runs when opening failed: SQLite usually hands back a handle even then, and it must be
  // closed.
  ~Impl() {
    if (db) sqlite3_close(db);
  }

  // sqlite3_errmsg describes the most recent call on the connection, so build the error before
  // making another call on it.
  Error error(const std::string& what) const {
    return backendError(what + " (" + file.string() + "): " + (db ? sqlite3_errmsg(db) : "cannot open"));
  }

  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // Returns null when the SQL does not compile. Callers skip binding in that case and let run or
  // readUser report it.
  Statement prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    return Statement(statement);
  }

  // With emptyAsNull, an empty string is stored as NULL. This matters for email: its column is
  // UNIQUE, and SQLite allows many NULLs there but only one empty string. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so the string need not outlive the call.
  static void bindText(sqlite3_stmt* statement, int index, const std::string& text,
                       bool emptyAsNull = false) {
    if (emptyAsNull && text.empty()) {
      sqlite3_bind_null(statement, index);
    } else {
      sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  }
  static void bindBlob(sqlite3_stmt* statement, int index, const std::string& bytes) {
    sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }

  // Takes over the statement and finalizes it on return. A null one means prepare failed, and its
  // message is still the connection's latest. Only SQLITE_DONE counts as success, so this suits
  // statements that return no rows.
  OptionalError run(Statement statement, const char* what) {
    if (!statement) return error(what);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return error(what);
    return std::nullopt;
  }

  // Parameter numbers follow kUserColumns, and updateUser reuses them with ?1 as its key. The four
  // optional texts become NULL when empty; the uid is bound as it is.
  void bindUser(sqlite3_stmt* statement, const AccountRecord& record) {
    bindText(statement, 1, record.uid);
    bindText(statement, 2, record.email, true);
    bindText(statement, 3, record.passwordHash, true);
    bindText(statement, 4, record.displayName, true);
    bindText(statement, 5, record.photoUrl, true);
    sqlite3_bind_int(statement, 6, record.emailVerified ? 1 : 0);
    sqlite3_bind_int(statement, 7, record.disabled ? 1 : 0);
    sqlite3_bind_int64(statement, 8, record.validSince);
    sqlite3_bind_int64(statement, 9, record.createdAt);
    sqlite3_bind_int64(statement, 10, record.lastLoginAt);
  }

  // Steps once, which is enough because both lookups filter on a unique column. SQLITE_DONE on
  // that first step means no such account and is not an error.
  std::variant<std::optional<AccountRecord>, Error> readUser(Statement statement) {
    if (!statement) return error("Cannot read an account");
    int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return std::optional<AccountRecord>();
    if (rc != SQLITE_ROW) return error("Cannot read an account");
    sqlite3_stmt* s = statement.get();
    AccountRecord record;
    record.uid = columnText(s, 0);
    record.email = columnText(s, 1);
    record.passwordHash = columnText(s, 2);
    record.displayName = columnText(s, 3);
    record.photoUrl = columnText(s, 4);
    record.emailVerified = sqlite3_column_int(s, 5) != 0;
    record.disabled = sqlite3_column_int(s, 6) != 0;
    record.validSince = sqlite3_column_int64(s, 7);
    record.createdAt = sqlite3_column_int64(s, 8);
    record.lastLoginAt = sqlite3_column_int64(s, 9);
    return std::optional<AccountRecord>(std::move(record));
  }
};

AccountStore::AccountStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, as destroying a unique_ptr to it requires.
AccountStore::~AccountStore() = default;

std::variant<std::unique_ptr<AccountStore>, Error> AccountStore::open(const std::filesystem::path& file) {
  if (OptionalError error = ensurePrivateDirectory(file.parent_path(), 0700)) return *error;
  // Made 0600 before the library opens it; its journal files take the same mode.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_NOFOLLOW makes this fail when the last part of the path is a symbolic link, so the mode
  // change never reaches a link's target.
  if (fd < 0) return backendError("Cannot create the account store " + file.string() + ".");
  ::fchmod(fd, 0600);
  ::close(fd);
  // The path is stored before the database is opened, so a failure message can already name the
  // file.
  auto impl = std::make_unique<Impl>();
  impl->file = file;
  // SQLITE_OPEN_CREATE is left out because the file already exists from the step above. An empty
  // file is a valid new database.
  if (sqlite3_open_v2(file.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    return impl->error("Cannot open the account store");
  }
  // Set before the first statement, so that the setup below also waits up to 5000 ms for another
  // connection's lock instead of failing at once.
  sqlite3_busy_timeout(impl->db, 5000);
  // The chain stops at the first failing step, so the error reported is that step's. IF NOT EXISTS
  // makes reopening harmless, but it also means that changing a definition here does not alter a
  // table that already exists.
  if (!impl->exec("PRAGMA journal_mode=WAL") || !impl->exec("PRAGMA synchronous=NORMAL") ||
      !impl->exec("CREATE TABLE IF NOT EXISTS users (uid TEXT PRIMARY KEY, email TEXT UNIQUE, "
                  "password_hash TEXT, display_name TEXT, photo_url TEXT, email_verified INTEGER NOT NULL, "
                  "disabled INTEGER NOT NULL, valid_since INTEGER NOT NULL, created_at INTEGER NOT NULL, "
                  "last_login_at INTEGER NOT NULL)") ||
      !impl->exec("CREATE TABLE IF NOT EXISTS refresh_tokens (hash BLOB PRIMARY KEY, uid TEXT NOT NULL, "
                  "issued_at INTEGER NOT NULL)") ||
      !impl->exec("CREATE TABLE IF NOT EXISTS action_codes (hash BLOB PRIMARY KEY, uid TEXT NOT NULL, "
                  "request_type TEXT NOT NULL, email TEXT NOT NULL, expires_at INTEGER NOT NULL)") ||
      !impl->exec("CREATE INDEX IF NOT EXISTS action_codes_by_uid ON action_codes (uid)")) {
    return impl->error("Cannot prepare the account store");
  }
  return std::unique_ptr<AccountStore>(new AccountStore(std::move(impl)));
}

std::variant<std::optional<AccountRecord>, Error> AccountStore::userById(const std::string& uid) {
  // The joined SQL is a temporary that lives until the end of this statement. That is long enough,
  // as the prepared statement keeps no pointer to it.
  Statement statement =
      impl_->prepare((std::string("SELECT ") + kUserColumns + " FROM users WHERE uid = ?1").c_str());
  if (statement) Impl::bindText(statement.get(), 1, uid);
  return impl_->readUser(std::move(statement));
}

// The comparison is case-sensitive, SQLite's default for text. An address is found only if both
// the stored value and the argument are in lower case.
std::variant<std::optional<AccountRecord>, Error>
AccountStore::userByEmail(const std::string& lowerCaseEmail) {
  Statement statement =
      impl_->prepare((std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?1").c_str());
  if (statement) Impl::bindText(statement.get(), 1, lowerCaseEmail);
  return impl_->readUser(std::move(statement));
}

// Fails when the uid or a non-empty email is already taken, because the table's constraints reject
// the row.
OptionalError AccountStore::insertUser(const AccountRecord& record) {
  Statement statement = impl_->prepare((std::string("INSERT INTO users (") + kUserColumns +
                                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
                                           .c_str());
  if (statement) impl_->bindUser(statement.get(), record);
  return impl_->run(std::move(statement), "Cannot add an account");
}

// Replaces every column except the uid, so pass a complete record, normally one that was just
// read. A uid without a row changes nothing and still counts as success.
OptionalError AccountStore::updateUser(const AccountRecord& record) {
  Statement statement =
      impl_->prepare("UPDATE users SET email = ?2, password_hash = ?3, display_name = ?4, photo_url = ?5, "
                     "email_verified = ?6, disabled = ?7, valid_since = ?8, created_at = ?9, last_login_at = "
                     "?10 WHERE uid = ?1");
  if (statement) impl_->bindUser(statement.get(), record);
  return impl_->run(std::move(statement), "Cannot update an account");
}

OptionalError AccountStore::deleteUser(const std::string& uid) {
  // IMMEDIATE takes the write lock now, so any waiting for another writer happens before the first
  // delete rather than between the two.
  if (!impl_->exec("BEGIN IMMEDIATE")) return impl_->error("Cannot delete an account");
  // Action codes and the account go in one transaction, so a failure cannot leave one deleted
  // without the other.
  for (const char* sql : {"DELETE FROM action_codes WHERE uid = ?1", "DELETE FROM users WHERE uid = ?1"}) {
    Statement statement = impl_->prepare(sql);
    if (statement) Impl::bindText(statement.get(), 1, uid);
    // The error text is captured before the rollback, which would otherwise replace the
    // connection's message.
    if (OptionalError error = impl_->run(std::move(statement), "Cannot delete an account")) {
      impl_->exec("ROLLBACK");
      return error;
    }
  }
  if (!impl_->exec("COMMIT")) {
    impl_->exec("ROLLBACK");
    return impl_->error("Cannot delete an account");
  }
  return std::nullopt;
}

// The hash is bound as a blob because it may hold arbitrary bytes. It is the primary key, so
// storing the same hash twice fails.
OptionalError AccountStore::insertRefreshToken(const std::string& hash, const RefreshTokenRecord& record) {
  Statement statement =
      impl_->prepare("INSERT INTO refresh_tokens (hash, uid, issued_at) VALUES (?1, ?2, ?3)");
  if (statement) {
    Impl::bindBlob(statement.get(), 1, hash);
    Impl::bindText(statement.get(), 2, record.uid);
    sqlite3_bind_int64(statement.get(), 3, record.issuedAt);
  }
  return impl_->run(std::move(statement), "Cannot store a refresh token");
}

// An unknown hash gives an empty optional, which callers must keep apart from a database error.
std::variant<std::optional<RefreshTokenRecord>, Error> AccountStore::refreshToken(const std::string& hash) {
  Statement statement = impl_->prepare("SELECT uid, issued_at FROM refresh_tokens WHERE hash = ?1");
  if (!statement) return impl_->error("Cannot read a refresh token");
  Impl::bindBlob(statement.get(), 1, hash);
  int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return std::optional<RefreshTokenRecord>();
  if (rc != SQLITE_ROW) return impl_->error("Cannot read a refresh token");
  RefreshTokenRecord record;
  record.uid = columnText(statement.get(), 0);
  record.issuedAt = sqlite3_column_int64(statement.get(), 1);
  return std::optional<RefreshTokenRecord>(std::move(record));
}

OptionalError AccountStore::insertActionCode(const std::string& hash, const ActionCodeRecord& record) {
  Statement statement = impl_->prepare(
      "INSERT INTO action_codes (hash, uid, request_type, email, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (statement) {
    Impl::bindBlob(statement.get(), 1, hash);
    Impl::bindText(statement.get(), 2, record.uid);
    Impl::bindText(statement.get(), 3, record.requestType);
    Impl::bindText(statement.get(), 4, record.email);
    sqlite3_bind_int64(statement.get(), 5, record.expiresAt);
  }
  return impl_->run(std::move(statement), "Cannot store an action code");
}

// Expiry is not checked here: an outdated code is returned like any other, with expiresAt for the
// caller to compare. Reading does not use the code up either; that takes deleteActionCode.
std::variant<std::optional<ActionCodeRecord>, Error> AccountStore::actionCode(const std::string& hash) {
  Statement statement =
      impl_->prepare("SELECT uid, request_type, email, expires_at FROM action_codes WHERE hash = ?1");
  if (!statement) return impl_->error("Cannot read an action code");
  Impl::bindBlob(statement.get(), 1, hash);
  int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return std::optional<ActionCodeRecord>();
  if (rc != SQLITE_ROW) return impl_->error("Cannot read an action code");
  ActionCodeRecord record;
  record.uid = columnText(statement.get(), 0);
  record.requestType = columnText(statement.get(), 1);
  record.email = columnText(statement.get(), 2);
  record.expiresAt = sqlite3_column_int64(statement.get(), 3);
  return std::optional<ActionCodeRecord>(std::move(record));
}

// Success does not prove that the code existed, since deleting no row also ends in SQLITE_DONE.
OptionalError AccountStore::deleteActionCode(const std::string& hash) {
  Statement statement = impl_->prepare("DELETE FROM action_codes WHERE hash = ?1");
  if (statement) Impl::bindBlob(statement.get(), 1, hash);
  return impl_->run(std::move(statement), "Cannot remove an action code");
}

// Removes a user's codes of one request type and leaves those of other types in place.
OptionalError AccountStore::deleteActionCodes(const std::string& uid, const std::string& requestType) {
  Statement statement = impl_->prepare("DELETE FROM action_codes WHERE uid = ?1 AND request_type = ?2");
  if (statement) {
    Impl::bindText(statement.get(), 1, uid);
    Impl::bindText(statement.get(), 2, requestType);
  }
  return impl_->run(std::move(statement), "Cannot remove action codes");
}

} // namespace vod::backend
