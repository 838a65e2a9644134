// FQuerySpec: the identity of a query, a path plus its parameters. Views, tags, listens and tracked
// queries are keyed by it, so equality and hash are by value (equal paths and equal parameters).
//
// A small immutable value: copies share the path's keys and the parameters. Thread safety: may be
// read from any thread.
#pragma once

#include "database/model/FIndex.h"
#include "database/model/FPath.h"
#include "database/sync_types/FQueryParams.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vod {

class FQuerySpec {
 public:
  // REQUIRES: `params` is not null.
  FQuerySpec(FPath path, FQueryParamsPtr params);
  // The query at `path` with the shared default parameters.
  static FQuerySpec defaultQueryAtPath(const FPath& path);

  const FPath& path() const { return path_; }
  const FQueryParamsPtr& params() const { return params_; }
  const FIndexPtr& index() const { return params_->index(); }
  bool isDefault() const { return params_->isDefault(); }
  bool loadsAllData() const { return params_->loadsAllData(); }

  bool isEqual(const FQuerySpec& other) const;
  bool operator==(const FQuerySpec& other) const { return isEqual(other); }
  bool operator!=(const FQuerySpec& other) const { return !isEqual(other); }
  // path hash * 31 + params hash.
  uint64_t hash() const { return path_.hash() * 31 + params_->hash(); }
  // "FQuerySpec (path: <path>, params: <params>)".
  std::string description() const;

 private:
  FPath path_;
  FQueryParamsPtr params_;
};

} // namespace vod

template <> struct std::hash<vod::FQuerySpec> {
  size_t operator()(const vod::FQuerySpec& query) const { return static_cast<size_t>(query.hash()); }
};
