// FServerCacheReader: the snapshot node of a server-cache subtree built straight from its leaf
// records, in one pass of an iterator, without the export form in between.
//
// It covers what the engine writes: children under plain keys, leaves of strings, numbers and
// booleans, ".priority" and ".value" records. Anything else (a damaged or unreadable record, a key
// that is not a valid child key, a name stored both as a leaf and as a node, very deep nesting)
// makes it answer nullopt: the caller then reads the export form and converts it with
// FSnapshotUtilities::nodeFrom, which logs, drops and refuses as it always has. Where it answers a
// node, that node equals what the export form converts to.
//
// Pure function of the iterator's records: safe on any thread with an iterator of its own.
#pragma once

#include "database/model/FNode.h"

#include <optional>
#include <string_view>

namespace vod {

class APLevelDBIterator;

class FServerCacheReader {
 public:
  FServerCacheReader() = delete;

  // The node stored under `prefix` (a server-cache key, ending in "/"), or nullopt as described
  // above. Leaves the iterator anywhere.
  // REQUIRES: the iterator is valid and its key starts with `prefix`.
  static std::optional<FNodePtr> nodeFromRecords(APLevelDBIterator& iter, std::string_view prefix);
};

} // namespace vod
