/*
 * Keeps each object as one SQLite row and its bytes as a file named by their SHA-256, so objects
 * with equal bytes share a file. No transaction spans the two; order holds them together: a blob
 * is in place before its row is written, and goes only once a query finds no row naming it. Writes
 * pass from writeBlob() to putWritten() and writeRow(), and a replaced or deleted row hands its
 * old hash to removeBlobIfUnreferenced(). open() brings the table up to date and sweeps before it
 * returns the store.
 */
#include "backend/storage/StorageStore.h"

#include "backend/datafolder/Files.h"
#include "backend/sqlite/Sqlite.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"

namespace vod::backend {
namespace {

// The order is a contract: find() reads these columns by position from 0 and writeRow() binds them
// from 1, so uploader is column 16 in one and ?17 in the other. A new column belongs in both, in
// the placeholder lists of putWritten() and update(), and in the schema in open().
constexpr const char* kStorageObjectColumns =
    "bucket, name, generation, metageneration, size, sha256, md5, content_type, cache_control, "
    "content_disposition, content_encoding, content_language, custom_metadata, download_tokens, "
    "time_created, updated, uploader";

// Accepts 64 lowercase hex digits, the length of a SHA-256 in hex, and nothing else. No dot or
// slash can pass, so a checked name joined to the blobs folder stays inside it.
bool isBlobName(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> storageOptionalText(const SqliteStatement& statement, int column) {
  if (statement.columnIsNull(column)) return std::nullopt;
  return statement.columnText(column);
}

// A plain std::string argument converts to an optional that holds a value, so even an empty one is
// bound as text and satisfies a NOT NULL column; nullopt alone becomes NULL.
void bindStorageOptionalText(SqliteStatement& statement, int index, const std::optional<std::string>& text) {
  if (!text) {
    statement.bindNull(index);
  } else {
    statement.bindText(index, *text);
  }
}

} // namespace

struct StorageStore::Impl {
  std::unique_ptr<SqliteDatabase> db;
  Error error(const std::string& what) const { return backendError(what + ": " + db->message()); }
};

StorageStore::StorageStore(std::unique_ptr<Impl> impl, std::filesystem::path folder)
    : impl_(std::move(impl)), folder_(std::move(folder)) {}

StorageStore::~StorageStore() = default;

std::variant<std::unique_ptr<StorageStore>, Error> StorageStore::open(const std::filesystem::path& folder) {
  if (OptionalError error = ensurePrivateDirectory(folder, 0700)) return *error;
  if (OptionalError error = ensurePrivateDirectory(folder / "blobs", 0700)) return *error;
  // IF NOT EXISTS leaves the table of an older store as it is, which is why its columns are
  // checked below. The index on sha256 spares the reference check before a blob's removal a scan
  // of all rows.
  auto opened = SqliteDatabase::open(
      folder / "objects.sqlite", "the storage store",
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS objects (bucket TEXT NOT NULL, name TEXT NOT NULL, generation INTEGER NOT "
      "NULL, metageneration INTEGER NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, md5 TEXT NOT "
      "NULL, "
      "content_type TEXT, cache_control TEXT, content_disposition TEXT, content_encoding TEXT, "
      "content_language TEXT, custom_metadata TEXT NOT NULL, download_tokens TEXT NOT NULL, time_created "
      "INTEGER NOT NULL, updated INTEGER NOT NULL, uploader TEXT, PRIMARY KEY (bucket, name));"
      "CREATE INDEX IF NOT EXISTS objects_by_blob ON objects (sha256);");
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  // A store made before uploaders were kept gets the column, empty for the objects it holds.
  bool hasUploader = false;
  {
    // The inner block ends this statement before the table is altered, so no open read stands in
    // the way.
    SqliteStatement columns = impl->db->prepare("SELECT name FROM pragma_table_info('objects')");
    while (columns && columns.step() == SqliteStep::row)
      if (columns.columnText(0) == "uploader") hasUploader = true;
  }
  if (!hasUploader && !impl->db->exec("ALTER TABLE objects ADD COLUMN uploader TEXT"))
    return backendError("Cannot add the uploader column to the storage store: " + impl->db->message());
  std::unique_ptr<StorageStore> store(new StorageStore(std::move(impl), folder));
  // Needs the table in place, since a query on it decides which blobs stay, and runs before a
  // caller can use this store.
  store->sweep();
  return store;
}

// Yields nullopt for a missing row and equally for a query that fails; a caller cannot tell the
// two apart.
std::optional<StorageObject> StorageStore::find(const std::string& bucket, const std::string& name) {
  std::string sql =
      std::string("SELECT ") + kStorageObjectColumns + " FROM objects WHERE bucket = ?1 AND name = ?2";
  SqliteStatement statement = impl_->db->prepare(sql.c_str());
  if (!statement) return std::nullopt;
  statement.bindText(1, bucket);
  statement.bindText(2, name);
  if (statement.step() != SqliteStep::row) return std::nullopt;
  const SqliteStatement& s = statement;
  StorageObject object;
  object.bucket = storageOptionalText(s, 0).value_or("");
  object.name = storageOptionalText(s, 1).value_or("");
  object.generation = s.columnInt64(2);
  object.metageneration = s.columnInt64(3);
  object.size = s.columnInt64(4);
  object.sha256 = storageOptionalText(s, 5).value_or("");
  object.md5Base64 = storageOptionalText(s, 6).value_or("");
  object.contentType = storageOptionalText(s, 7);
  object.cacheControl = storageOptionalText(s, 8);
  object.contentDisposition = storageOptionalText(s, 9);
  object.contentEncoding = storageOptionalText(s, 10);
  object.contentLanguage = storageOptionalText(s, 11);
  // Text that does not parse to a dictionary leaves customMetadata empty; the rest of the object
  // is still returned.
  Result<Value> custom = parseJson(storageOptionalText(s, 12).value_or("{}"));
  if (custom.ok() && custom.value().isDictionary()) object.customMetadata = custom.value().asDictionary();
  object.downloadTokens = storageOptionalText(s, 13).value_or("");
  object.timeCreatedMillis = s.columnInt64(14);
  object.updatedMillis = s.columnInt64(15);
  object.uploader = storageOptionalText(s, 16).value_or("");
  return object;
}

// Shared by the insert and the update: `sql` must use ?1 to ?17 in the order of
// kStorageObjectColumns, as the binding below is fixed.
OptionalError StorageStore::writeRow(const char* sql, const StorageObject& object) {
  SqliteStatement statement = impl_->db->prepare(sql);
  if (!statement) return impl_->error("Cannot prepare an object statement");
  SqliteStatement& s = statement;
  bindStorageOptionalText(s, 1, object.bucket);
  bindStorageOptionalText(s, 2, object.name);
  s.bindInt64(3, object.generation);
  s.bindInt64(4, object.metageneration);
  s.bindInt64(5, object.size);
  bindStorageOptionalText(s, 6, object.sha256);
  bindStorageOptionalText(s, 7, object.md5Base64);
  bindStorageOptionalText(s, 8, object.contentType);
  bindStorageOptionalText(s, 9, object.cacheControl);
  bindStorageOptionalText(s, 10, object.contentDisposition);
  bindStorageOptionalText(s, 11, object.contentEncoding);
  bindStorageOptionalText(s, 12, object.contentLanguage);
  bindStorageOptionalText(s, 13, writeJson(Value(object.customMetadata)).valueOr("{}"));
  bindStorageOptionalText(s, 14, object.downloadTokens);
  s.bindInt64(15, object.timeCreatedMillis);
  s.bindInt64(16, object.updatedMillis);
  // Unknown is stored as NULL, the same as in rows older than the column, and find() turns it back
  // into an empty string.
  bindStorageOptionalText(s, 17, object.uploader.empty() ? std::nullopt : std::optional(object.uploader));
  if (!s.run()) return impl_->error("Cannot store an object");
  return std::nullopt;
}

OptionalError StorageStore::writeBlob(const std::filesystem::path& folder, StorageObject& object,
                                      std::string_view bytes) {
  object.size = static_cast<int64_t>(bytes.size());
  object.sha256 = hexEncode(sha256(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  object.md5Base64 =
      base64Encode(md5(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  std::filesystem::path blob = folder / "blobs" / object.sha256;
  std::error_code ec;
  // The name is the hash of the contents, so a file already there is not written again.
  // symlink_status() does not follow links, so a link under that name does not count as the blob.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(blob, ec))) return std::nullopt;
  return writeFileAtomically(blob, bytes, 0600);
}

OptionalError StorageStore::put(StorageObject& object, std::string_view bytes) {
  if (OptionalError error = writeBlob(folder_, object, bytes)) return error;
  return putWritten(object, bytes);
}

// Expects `object` as writeBlob() left it: the blob's name comes from its sha256, which is not
// computed again from `bytes`.
OptionalError StorageStore::putWritten(const StorageObject& object, std::string_view bytes) {
  std::filesystem::path blob = folder_ / "blobs" / object.sha256;
  std::error_code ec;
  // Another object's removal may have taken the same bytes' blob since it was written.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(blob, ec))) {
    if (OptionalError error = writeFileAtomically(blob, bytes, 0600)) return error;
  }
  // Read before the row is replaced, because INSERT OR REPLACE drops the old row and with it the
  // hash of the blob it used.
  std::optional<StorageObject> previous = find(object.bucket, object.name);
  std::string sql = std::string("INSERT OR REPLACE INTO objects (") + kStorageObjectColumns +
                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
  if (OptionalError error = writeRow(sql.c_str(), object)) {
    // With no row written, the new blob may belong to no object; it stays if another row has the
    // same hash.
    removeBlobIfUnreferenced(object.sha256);
    return error;
  }
  // With equal hashes the new row still uses the blob, so there is nothing to look up. Otherwise
  // the old one goes, unless another row names it.
  if (previous && previous->sha256 != object.sha256) removeBlobIfUnreferenced(previous->sha256);
  return std::nullopt;
}

// Writes all 17 columns, so `object` should start from what find() returned: a different sha256
// would be stored without any blob being written or removed. ?1 and ?2 serve both as values and as
// the key, which therefore stays the same.
OptionalError StorageStore::update(const StorageObject& object) {
  std::string sql =
      std::string("UPDATE objects SET (") + kStorageObjectColumns +
      ") = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) WHERE bucket = ?1 "
      "AND name = ?2";
  return writeRow(sql.c_str(), object);
}

// The row is looked up first because its hash is needed after the delete. The blob check has to
// follow the delete, or the object's own row would still count as a reference.
std::variant<bool, Error> StorageStore::remove(const std::string& bucket, const std::string& name) {
  std::optional<StorageObject> previous = find(bucket, name);
  if (!previous) return false;
  SqliteStatement statement = impl_->db->prepare("DELETE FROM objects WHERE bucket = ?1 AND name = ?2");
  if (!statement) return impl_->error("Cannot prepare an object statement");
  statement.bindText(1, bucket);
  statement.bindText(2, name);
  if (!statement.run()) return impl_->error("Cannot remove an object");
  bool removed = impl_->db->changes() > 0;
  removeBlobIfUnreferenced(previous->sha256);
  return removed;
}

std::optional<std::filesystem::path> StorageStore::blobFile(const std::string& sha256) const {
  if (!isBlobName(sha256)) return std::nullopt;
  return folder_ / "blobs" / sha256;
}

size_t StorageStore::objectCount() {
  SqliteStatement statement = impl_->db->prepare("SELECT COUNT(*) FROM objects");
  if (statement.step() != SqliteStep::row) return 0;
  return static_cast<size_t>(statement.columnInt64(0));
}

// Judges by the rows present at this moment, so a caller changes the row first.
void StorageStore::removeBlobIfUnreferenced(const std::string& sha256) {
  if (!isBlobName(sha256)) return;
  SqliteStatement statement = impl_->db->prepare("SELECT 1 FROM objects WHERE sha256 = ?1 LIMIT 1");
  if (!statement) return;
  statement.bindText(1, sha256);
  if (statement.step() != SqliteStep::done) return; // referenced, or unknown: keep it
  std::error_code ec;
  // A failure is ignored: the blob stays behind and the sweep of the next open() tries it again.
  std::filesystem::remove(folder_ / "blobs" / sha256, ec);
}

void StorageStore::sweep() {
  std::error_code ec;
  // Names are collected first so that nothing is deleted from the directory while it is being
  // read.
  std::vector<std::string> candidates;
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
