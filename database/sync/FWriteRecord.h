// FWriteRecord: one pending user write: a set (overwrite node) or an update (merge of relative
// paths), with the write id the repo gave it and whether observers see it.
//
// Immutable once built; owned through FWriteRecordPtr. Built and read on the database worker queue
// (the persistence layer builds records when it loads stored writes on that queue).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/model/FCompoundWrite.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"

namespace vod {

class FWriteRecord;
using FWriteRecordPtr = std::shared_ptr<const FWriteRecord>;

class FWriteRecord {
 public:
  // A set. Throws Exception NSInvalidArgumentException "Can't pass nil as overwrite parameter to an
  // overwrite write record" when `overwrite` is null.
  FWriteRecord(FPath path, FNodePtr overwrite, int64_t writeId, bool visible);
  // An update, always visible. Throws Exception NSInvalidArgumentException "Can't pass nil as merge
  // parameter to an merge write record" when `merge` is nullopt.
  FWriteRecord(FPath path, std::optional<FCompoundWrite> merge, int64_t writeId);

  int64_t writeId() const { return writeId_; }
  const FPath& path() const { return path_; }
  // The node of a set. Throws Exception NSInvalidArgumentException "Can't get overwrite for merge
  // write record!" for an update.
  const FNodePtr& overwrite() const;
  // The compound write of an update; nullptr for a set.
  const FCompoundWrite* merge() const { return merge_ ? &*merge_ : nullptr; }
  bool visible() const { return visible_; }
  bool isOverwrite() const { return overwrite_ != nullptr; }
  bool isMerge() const { return merge_.has_value(); }

  // Same ids, paths, overwrites, merges and visibility (two absent values are equal).
  bool isEqual(const FWriteRecord& other) const;
  bool operator==(const FWriteRecord& other) const { return isEqual(other); }
  // 31 * (31 * (31 * (527 * writeId + hash(path)) + hash(overwrite)) + hash(merge)) + visible,
  // wrapping; an absent value hashes to 0.
  uint64_t hash() const;
  std::string description() const;

 private:
  int64_t writeId_;
  FPath path_;
  FNodePtr overwrite_;
  std::optional<FCompoundWrite> merge_;
  bool visible_;
};

}  // namespace vod
