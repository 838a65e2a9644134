// FWriteRecord: one pending user write: a set (an overwrite node, visible or hidden) or an update (a
// compound write of children relative to the path, always visible), with the write id the repo
// gave it.
//
// An immutable value; copies share the node and the compound write. May be read from any thread.
#pragma once

#include "database/model/FCompoundWrite.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vod {

class FWriteRecord {
 public:
  // A set. Throws Exception NSInvalidArgumentException "Can't pass nil as overwrite parameter to an
  // overwrite write record" when `overwrite` is null.
  FWriteRecord(FPath path, FNodePtr overwrite, int64_t writeId, bool visible);
  // An update; always visible. (A compound write is a value here and cannot be absent.)
  FWriteRecord(FPath path, FCompoundWrite merge, int64_t writeId);

  int64_t writeId() const { return writeId_; }
  const FPath& path() const { return path_; }
  bool isOverwrite() const { return overwrite_ != nullptr; }
  bool isMerge() const { return merge_.has_value(); }
  // The node of a set. Throws Exception NSInvalidArgumentException "Can't get overwrite for merge
  // write record!" for an update.
  const FNodePtr& overwrite() const;
  // The compound write of an update; nullopt for a set.
  const std::optional<FCompoundWrite>& merge() const { return merge_; }
  bool visible() const { return visible_; }

  // Equal ids, paths, overwrites, merges and visibility.
  bool isEqual(const FWriteRecord& other) const;
  bool operator==(const FWriteRecord& other) const { return isEqual(other); }
  uint64_t hash() const;
  // "FWriteRecord { writeId = <id>, path = <path>, overwrite = <node>, visible = <0|1> }" for a set,
  // "FWriteRecord { writeId = <id>, path = <path>, merge = <merge> }" for an update.
  std::string description() const;

 private:
  int64_t writeId_;
  FPath path_;
  FNodePtr overwrite_;
  std::optional<FCompoundWrite> merge_;
  bool visible_;
};

} // namespace vod
