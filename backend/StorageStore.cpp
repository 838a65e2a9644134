/*
 * Stores each object in two places: a SQLite row holds the metadata, and a file named after the
 * SHA-256 of the content holds the bytes, so objects with equal content share one file. put()
 * writes the file before the row and remove() deletes the row before the file, so an interruption
 * between the steps leaves at worst an unused file. removeBlobIfUnreferenced() ends such changes,
 * and sweep() applies it to the whole folder on opening. No lock is taken here and the steps share
 * no transaction, so callers have to serialize their calls, as StorageService does with its mutex.
 */
#include "backend/StorageStore.h"

#include "backend/Files.h"
#include "platform/text/Crypto.h"
#include "platform/text/Json.h"

#include <sqlite3.h>

namespace vod::backend {
namespace {

// Finalizes a statement on every return path. Unfinalized statements would also keep
// sqlite3_close() from closing the database.
struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The order is a contract: find() reads these columns by position from 0, while writeRow() binds
// them from 1, so name is column 1 but parameter ?2. A new column has to be added in all of these
// places and in the placeholders of put() and update().
constexpr const char* kColumns =
    "bucket, name, generation, metageneration, size, sha256, md5, content_type, cache_control, "
    "content_disposition, content_encoding, content_language, custom_metadata, download_tokens, "
    "time_created, updated";

// 32 hash bytes make 64 lowercase hex digits. Names are checked before they are joined to the
// folder, so a stored value containing "/" or ".." can't lead outside it.
bool isBlobName(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Keeps SQL NULL apart from an empty string, so a header that was never set doesn't come back as
// one set to "".
std::optional<std::string> columnText(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(statement, column);
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

void bindText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (!text) {
    sqlite3_bind_null(statement, index);
  } else {
    // SQLITE_TRANSIENT makes SQLite copy the text. That is needed because callers pass
    // temporaries, such as the JSON in writeRow(), that are gone before the statement is stepped.
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  }
}

} // namespace

struct StorageStore::Impl {
  sqlite3* db = nullptr;
  ~Impl() {
    if (db) sqlite3_close(db);
  }
  Statement prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    return Statement(statement);
  }
  // sqlite3_errmsg describes the latest call on the connection, so this has to be called right
  // after the one that failed.
  Error error(const std::string& what) const { return backendError(what + ": " + sqlite3_errmsg(db)); }
};

StorageStore::StorageStore(std::unique_ptr<Impl> impl, std::filesystem::path folder)
    : impl_(std::move(impl)), folder_(std::move(folder)) {}

StorageStore::~StorageStore() = default;

std::variant<std::unique_ptr<StorageStore>, Error> StorageStore::open(const std::filesystem::path& folder) {
  if (OptionalError error = ensurePrivateDirectory(folder, 0700)) return *error;
  if (OptionalError error = ensurePrivateDirectory(folder / "blobs", 0700)) return *error;
  auto impl = std::make_unique<Impl>();
  std::filesystem::path file = folder / "objects.sqlite";
  if (sqlite3_open_v2(file.c_str(), &impl->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    return backendError("Cannot open the storage store (" + file.string() + ")");
  }
  sqlite3_busy_timeout(impl->db, 5000);
  // In WAL mode, synchronous=FULL syncs the log at each commit, so a stored row survives a power
  // loss. The index on sha256 serves the lookup in removeBlobIfUnreferenced().
  const char* schema =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS objects (bucket TEXT NOT NULL, name TEXT NOT NULL, generation INTEGER NOT "
      "NULL, metageneration INTEGER NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, md5 TEXT NOT "
      "NULL, "
      "content_type TEXT, cache_control TEXT, content_disposition TEXT, content_encoding TEXT, "
      "content_language TEXT, custom_metadata TEXT NOT NULL, download_tokens TEXT NOT NULL, time_created "
      "INTEGER NOT NULL, updated INTEGER NOT NULL, PRIMARY KEY (bucket, name));"
      "CREATE INDEX IF NOT EXISTS objects_by_blob ON objects (sha256);";
  if (sqlite3_exec(impl->db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return impl->error("Cannot prepare the storage store (" + file.string() + ")");
  }
  std::unique_ptr<StorageStore> store(new StorageStore(std::move(impl), folder));
  // Runs before the store is handed out, so no put() of this store can be between writing its file
  // and its row, when the file would look unused.
  store->sweep();
  return store;
}

// Returns nullopt for a missing object and for a failed query alike.
std::optional<StorageObject> StorageStore::find(const std::string& bucket, const std::string& name) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM objects WHERE bucket = ?1 AND name = ?2";
  Statement statement = impl_->prepare(sql.c_str());
  if (!statement) return std::nullopt;
  bindText(statement.get(), 1, bucket);
  bindText(statement.get(), 2, name);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  sqlite3_stmt* s = statement.get();
  StorageObject object;
  object.bucket = columnText(s, 0).value_or("");
  object.name = columnText(s, 1).value_or("");
  object.generation = sqlite3_column_int64(s, 2);
  object.metageneration = sqlite3_column_int64(s, 3);
  object.size = sqlite3_column_int64(s, 4);
  object.sha256 = columnText(s, 5).value_or("");
  object.md5Base64 = columnText(s, 6).value_or("");
  object.contentType = columnText(s, 7);
  object.cacheControl = columnText(s, 8);
  object.contentDisposition = columnText(s, 9);
  object.contentEncoding = columnText(s, 10);
  object.contentLanguage = columnText(s, 11);
  Result<Value> custom = parseJson(columnText(s, 12).value_or("{}"));
  // Text that doesn't parse to a JSON object leaves the custom metadata empty; the rest of the
  // object is still returned.
  if (custom.ok() && custom.value().isDictionary()) object.customMetadata = custom.value().asDictionary();
  object.downloadTokens = columnText(s, 13).value_or("");
  object.timeCreatedMillis = sqlite3_column_int64(s, 14);
  object.updatedMillis = sqlite3_column_int64(s, 15);
  return object;
}

// Serves both the INSERT and the UPDATE, which number their parameters ?1 to ?16 in the order of
// kColumns.
OptionalError StorageStore::writeRow(const char* sql, const StorageObject& object) {
  Statement statement = impl_->prepare(sql);
  if (!statement) return impl_->error("Cannot prepare an object statement");
  sqlite3_stmt* s = statement.get();
  bindText(s, 1, object.bucket);
  bindText(s, 2, object.name);
  sqlite3_bind_int64(s, 3, object.generation);
  sqlite3_bind_int64(s, 4, object.metageneration);
  sqlite3_bind_int64(s, 5, object.size);
  bindText(s, 6, object.sha256);
  bindText(s, 7, object.md5Base64);
  bindText(s, 8, object.contentType);
  bindText(s, 9, object.cacheControl);
  bindText(s, 10, object.contentDisposition);
  bindText(s, 11, object.contentEncoding);
  bindText(s, 12, object.contentLanguage);
  bindText(s, 13, writeJson(Value(object.customMetadata)).valueOr("{}"));
  bindText(s, 14, object.downloadTokens);
  sqlite3_bind_int64(s, 15, object.timeCreatedMillis);
  sqlite3_bind_int64(s, 16, object.updatedMillis);
  if (sqlite3_step(s) != SQLITE_DONE) return impl_->error("Cannot store an object");
  return std::nullopt;
}

// Overwrites the caller's size and hashes with those of the bytes, so they can't disagree with the
// content.
OptionalError StorageStore::put(StorageObject& object, std::string_view bytes) {
  object.size = static_cast<int64_t>(bytes.size());
  object.sha256 = hexEncode(sha256(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  object.md5Base64 =
      base64Encode(md5(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  std::filesystem::path blob = folder_ / "blobs" / object.sha256;
  std::error_code ec;
  // An existing file of this name already holds the same content and is reused. symlink_status
  // doesn't follow links, so a link in its place doesn't count as the file.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(blob, ec))) {
    if (OptionalError error = writeFileAtomically(blob, bytes, 0600)) return error;
  }
  // Read before the row is replaced, since the old hash can't be found afterwards.
  std::optional<StorageObject> previous = find(object.bucket, object.name);
  std::string sql = std::string("INSERT OR REPLACE INTO objects (") + kColumns +
                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
  if (OptionalError error = writeRow(sql.c_str(), object)) {
    // The file may be new or may belong to other objects too; the reference check tells which.
    removeBlobIfUnreferenced(object.sha256);
    return error;
  }
  // If an object changes from content A to content B, A's file goes unless another row still uses
  // it. With equal hashes the file is still in use.
  if (previous && previous->sha256 != object.sha256) removeBlobIfUnreferenced(previous->sha256);
  return std::nullopt;
}

// Leaves the files alone, so object.sha256 has to be the value find() returned. A missing row is
// not an error: the UPDATE matches nothing and still succeeds.
OptionalError StorageStore::update(const StorageObject& object) {
  std::string sql =
      std::string("UPDATE objects SET (") + kColumns +
      ") = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) WHERE bucket = ?1 "
      "AND name = ?2";
  return writeRow(sql.c_str(), object);
}

// False means there was no such object; an Error means the database failed.
std::variant<bool, Error> StorageStore::remove(const std::string& bucket, const std::string& name) {
  std::optional<StorageObject> previous = find(bucket, name);
  if (!previous) return false;
  Statement statement = impl_->prepare("DELETE FROM objects WHERE bucket = ?1 AND name = ?2");
  if (!statement) return impl_->error("Cannot prepare an object statement");
  bindText(statement.get(), 1, bucket);
  bindText(statement.get(), 2, name);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return impl_->error("Cannot remove an object");
  bool removed = sqlite3_changes(impl_->db) > 0;
  // Has to follow the DELETE, or the object's own row would still count as a reference.
  removeBlobIfUnreferenced(previous->sha256);
  return removed;
}

std::optional<std::string> StorageStore::readBlob(const std::string& sha256) {
  if (!isBlobName(sha256)) return std::nullopt;
  // The limit is 2,147,483,648 bytes. It is shifted as a size_t because the value doesn't fit a
  // 32-bit int.
  return readSmallFile(folder_ / "blobs" / sha256, size_t{1} << 31);
}

size_t StorageStore::objectCount() {
  Statement statement = impl_->prepare("SELECT COUNT(*) FROM objects");
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return 0;
  return static_cast<size_t>(sqlite3_column_int64(statement.get(), 0));
}

void StorageStore::removeBlobIfUnreferenced(const std::string& sha256) {
  if (!isBlobName(sha256)) return;
  Statement statement = impl_->prepare("SELECT 1 FROM objects WHERE sha256 = ?1 LIMIT 1");
  if (!statement) return;
  bindText(statement.get(), 1, sha256);
  int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW || rc != SQLITE_DONE) return; // referenced, or unknown: keep it
  std::error_code ec;
  // The error code overload keeps a failed deletion from throwing. The file stays, and sweep()
  // tries again at the next open.
  std::filesystem::remove(folder_ / "blobs" / sha256, ec);
}

void StorageStore::sweep() {
  std::error_code ec;
  std::vector<std::string> candidates;
  // Names are collected first because it is unspecified whether an iterator notices files removed
  // while it runs.
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "blobs", ec)) {
    candidates.push_back(entry.path().filename().string());
  }
  for (const std::string& name : candidates) {
    if (isBlobName(name)) {
      removeBlobIfUnreferenced(name);
    } else {
      std::filesystem::remove(folder_ / "blobs" / name, ec); // a temporary file a crash left behind
    }
  }
}

} // namespace vod::backend
