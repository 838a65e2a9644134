// The push socket's messages on disk: what waits for each device and what each device sent, in
// SQLite (<data dir>/pushsocket/messages.sqlite, folder 0700), so that nothing a device was told is
// kept or still owed to it is lost when the backend restarts. Values go in through bound parameters
// only. A message is kept as its serialized data message stanza.
//
// Threading: none; the push socket service calls it under its lock.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vod::backend {

class SqliteDatabase;

class PushSocketStore {
 public:
  struct Row {
    int64_t deviceId = 0;
    std::string persistentId;
    std::string stanza;
  };

  // Opens (creating when missing) the store in `dataDir`; nullptr with `error` set on failure.
  static std::unique_ptr<PushSocketStore> open(const std::filesystem::path& dataDir, OptionalError* error);
  ~PushSocketStore();
  PushSocketStore(const PushSocketStore&) = delete;
  PushSocketStore& operator=(const PushSocketStore&) = delete;

  // Each answers false (with a line on stderr) when the store cannot be written.
  // Removes the downstream rows named in `removed` (by device and persistent id), then adds `added`
  // in order, in one transaction: all of it happens or none.
  bool changeDownstream(const std::vector<Row>& removed, const std::vector<Row>& added);
  bool removeDownstream(int64_t deviceId, const std::vector<std::string>& persistentIds);
  // Removes the rows named in `dropped` (by device and persistent id) and adds `row` in one
  // transaction: all of it happens or none.
  bool addUpstream(const Row& row, const std::vector<Row>& dropped = {});
  // Removes the upstream rows named (by device and persistent id) in one transaction.
  bool removeUpstream(const std::vector<Row>& rows);
  // In the order they were added.
  std::vector<Row> downstream() const;
  std::vector<Row> upstream() const;

 private:
  PushSocketStore();
  // Binds the row's device and persistent id (and its stanza as parameter 3 when `withStanza`).
  bool run(const char* sql, const Row& row, bool withStanza);
  std::vector<Row> rows(const char* sql) const;
  // Deletes the rows named in `removed` with `deleteSql`, then inserts `added` with `insertSql`, in
  // one transaction (nothing when both are empty).
  bool change(const char* deleteSql, const std::vector<Row>& removed, const char* insertSql,
              const std::vector<Row>& added);

  std::unique_ptr<SqliteDatabase> db_;
};

} // namespace vod::backend
