// The durable store of the local realtime database: every namespace's tree in one SQLite file
// (write-ahead log) in the backend's data folder.
//
// Each acknowledged write is one transaction appending its sets (path, value in export form, so
// priorities survive) to a log; a namespace's log is folded into a snapshot of its whole tree once
// the log has grown as large as the last snapshot (at least 1 MiB or 20000 rows), in the same
// transaction as the write that crossed the line, or soon after it (the service makes a snapshot's
// text outside its lock). Loading reads each snapshot and replays the rest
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
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vod::backend {

class DatabaseStore {
 public:
  using Trees = std::map<std::string, FNodePtr>;
  // Each set's path (as text) and value (its export form as JSON, textOf).
  using Sets = std::vector<std::pair<std::string, std::string>>;

  ~DatabaseStore();
  DatabaseStore(const DatabaseStore&) = delete;
  DatabaseStore& operator=(const DatabaseStore&) = delete;

  // Opens (or creates) the store at `file`. Errors are of the domain kBackendErrorDomain.
  static std::variant<std::unique_ptr<DatabaseStore>, Error> open(const std::filesystem::path& file);

  // Every stored namespace's tree. An unreadable record is an error (nothing is dropped silently).
  std::variant<Trees, Error> load();

  // A value as it is stored: its export form as JSON. Needs no store (any thread).
  static Result<std::string> textOf(const FNodePtr& node);

  // A snapshot that a write made due: the tree of `ns` after the write `seq`.
  struct Snapshot {
    std::string ns;
    int64_t seq = 0;
    FNodePtr root;
  };

  // Records one write of namespace `ns`: `sets` applied in order to the tree give `newRoot`. When
  // it returns no error the write is committed. When the write makes a snapshot due: without
  // `due` it is stored in the same transaction; with `due` it is handed there, for the caller to
  // make its text (textOf, without its lock) and store it with recordSnapshot; until then the log
  // keeps every write.
  OptionalError recordWrite(const std::string& ns, const Sets& sets, const FNodePtr& newRoot,
                            std::optional<Snapshot>* due = nullptr);
  // Stores the text of a snapshot made due and folds the log up to it (kept when a later snapshot
  // is stored already).
  OptionalError recordSnapshot(const Snapshot& snapshot, const std::string& text);

 private:
  struct Impl;
  explicit DatabaseStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vod::backend
