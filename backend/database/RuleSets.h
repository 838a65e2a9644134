// Access rules written as code: the interfaces a set of predicates implements to decide, beside or
// instead of the table of DatabaseRules.h, who may read and write a database namespace or a storage
// bucket. A rule set sees the data: the whole tree before a request and the whole tree after it,
// so a multi-path update is judged as one request, and a refused request changes nothing.
//
// Threading: implementations are immutable once installed and are called from the services'
// network threads under the services' own locks; they must not call back into the services other
// than through what they were given at construction.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod::backend {

// One write request as the database judges it.
struct DatabaseWrite {
  const std::optional<std::string>& uid; // the authenticated user, nullopt when not signed in
  const FNodePtr& before;                // the namespace's whole tree before the request ("data", "root")
  const FNodePtr& after;                 // the whole tree after all of the request ("newData")
  const std::vector<FPath>& paths;       // the locations the request replaces
  int64_t now;                           // the server time the request's timestamps resolved to
};

// Listens whose canRead answer a change of the data may alter: those at or below `at`, of the
// reader `reader` only when one is named.
struct DatabaseReadScope {
  FPath at;
  std::optional<std::string> reader;
};

class DatabaseRuleSet {
 public:
  virtual ~DatabaseRuleSet() = default;
  // Whether `uid` may read (listen at) `path`, judged on `root`. A grant at a location holds for
  // everything below it.
  virtual bool canRead(const FPath& path, const std::optional<std::string>& uid, const FNode& root) const = 0;
  // Whether the whole request may be carried out.
  virtual bool canWrite(const DatabaseWrite& write) const = 0;
  // Whether some write replacing `path` could be granted to `uid`: asked before a request's data is
  // read, so that a request refused here costs no more than its path. It may only refuse what
  // canWrite would refuse whatever the data.
  virtual bool mayWriteAt(const FPath& path, const std::optional<std::string>& uid) const {
    (void)path;
    (void)uid;
    return true;
  }
  // The listens whose canRead answer may change when the data at `changed` (and below it) changes:
  // after a write only they are judged again. It may name more than change, never fewer. The
  // default: every listen.
  virtual std::vector<DatabaseReadScope> readScopes(const FPath& changed) const {
    (void)changed;
    return {DatabaseReadScope{FPath(), std::nullopt}};
  }
};

class StorageRuleSet {
 public:
  enum class Operation {
    kRead,      // metadata or bytes
    kCreate,    // an upload to a name that holds no object yet (judged when it starts and ends)
    kOverwrite, // an upload to a name that holds an object
    kUpdate,    // a metadata change
    kDelete,
  };
  virtual ~StorageRuleSet() = default;
  // Whether `uid` may carry out `operation` on the object `name`.
  virtual bool allows(Operation operation, const std::string& name,
                      const std::optional<std::string>& uid) const = 0;
  // Whether `uid` may delete the object `name`, whose current bytes the upload of `uploader` stored
  // (empty when that is not known, or there is no object). The default: allows(kDelete, ...).
  virtual bool allowsDelete(const std::string& name, const std::optional<std::string>& uid,
                            const std::string& uploader) const {
    (void)uploader;
    return allows(Operation::kDelete, name, uid);
  }
  // Whether an upload's finished bytes may be kept under `name`; also asked of the bytes received
  // so far while an upload runs (`complete` false), so an upload past a size bound stops early.
  virtual bool acceptsBytes(const std::string& name, std::string_view bytes, bool complete) const = 0;
};

} // namespace vod::backend
