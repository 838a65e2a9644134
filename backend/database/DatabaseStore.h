// The durable store of the local realtime database: every namespace's tree in one SQLite file
// (write-ahead log) in the backend's data folder.
//
// Each acknowledged write is one transaction appending its sets (path, value in export form, so
// priorities survive) to a log; a namespace's log is folded into a snapshot of its whole tree once
// the log has grown as large as the last snapshot (at least 1 MiB or 20000 rows), in the same
// transaction as the write that crossed the line. Loading reads each snapshot and replays the rest
// of the log in order. A committed write survives the backend being killed (the log is written to
// the file system at commit; synchronous=NORMAL), though not a power loss right after it.
//
// Values are always bound as parameters; no SQL text is built from data.
//
// Threading: not thread-safe; the database service calls it under its lock.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vod::backend {

class DatabaseStore {
 public:
  using Trees = std::map<std::string, FNodePtr>;
  using Sets = std::vector<std::pair<FPath, FNodePtr>>;

  ~DatabaseStore();
  DatabaseStore(const DatabaseStore&) = delete;
  DatabaseStore& operator=(const DatabaseStore&) = delete;

  // Opens (or creates) the store at `file`. Errors are of the domain kBackendErrorDomain.
  static std::variant<std::unique_ptr<DatabaseStore>, Error> open(const std::filesystem::path& file);

  // Every stored namespace's tree. An unreadable record is an error (nothing is dropped silently).
  std::variant<Trees, Error> load();

  // Records one write of namespace `ns`: `sets` applied in order to the tree give `newRoot`. When
  // it returns no error the write is committed.
  OptionalError recordWrite(const std::string& ns, const Sets& sets, const FNodePtr& newRoot);

 private:
  struct Impl;
  explicit DatabaseStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vod::backend
