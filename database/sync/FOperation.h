// Operations: one change (a set, an update, the acknowledgement or revert of a user write, or the
// completion of a listen) as the sync tree delivers it to views. Each operation knows its path
// relative to the location where it is being applied and narrows itself to one child with
// operationForChild().
//
// Operations are immutable values after construction. They are created and read on the database
// worker queue only.
#pragma once

#include "database/model/FCompoundWrite.h"
#include "database/model/FImmutableTree.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "database/sync/FOperationSource.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vod {

class FOperation;
using FOperationPtr = std::shared_ptr<const FOperation>;

// Operation type codes.
enum FOperationType : int64_t {
  FOperationTypeOverwrite = 0,
  FOperationTypeMerge = 1,
  FOperationTypeAckUserWrite = 2,
  FOperationTypeListenComplete = 3,
};

class FOperation : public std::enable_shared_from_this<FOperation> {
 public:
  virtual ~FOperation();
  FOperation(const FOperation&) = delete;
  FOperation& operator=(const FOperation&) = delete;

  // The same change seen from the child `childKey` of the current location; nullptr when the change
  // does not touch that child (only merges answer nullptr). REQUIRES: when path() is not empty,
  // `childKey` is its first key (not checked).
  virtual FOperationPtr operationForChild(const std::string& childKey) const = 0;
  const FOperationSourcePtr& source() const { return source_; }
  int64_t type() const { return type_; }
  const FPath& path() const { return path_; }
  virtual std::string description() const = 0;

 protected:
  FOperation(FOperationSourcePtr source, int64_t type, FPath path);

 private:
  FOperationSourcePtr source_;
  int64_t type_;
  FPath path_;
};

// Type 0: `snap` replaces the data at path().
class FOverwrite final : public FOperation {
 public:
  FOverwrite(FOperationSourcePtr source, FPath path, FNodePtr snap);
  FOperationPtr operationForChild(const std::string& childKey) const override;
  const FNodePtr& snap() const { return snap_; }
  // "FOverwrite { path=%@, source=%@, snapshot=%@ }".
  std::string description() const override;

 private:
  FNodePtr snap_;
};

// Type 1: `children` (paths relative to path()) set several descendants.
class FMerge final : public FOperation {
 public:
  FMerge(FOperationSourcePtr source, FPath path, FCompoundWrite children);
  FOperationPtr operationForChild(const std::string& childKey) const override;
  const FCompoundWrite& children() const { return children_; }
  // "FMerge { path=%@, soruce=%@ children=%@}".
  std::string description() const override;

 private:
  FCompoundWrite children_;
};

// Type 2: the pending user write at path() is confirmed (revert NO) or undone (revert YES). The
// affected tree holds a true marker at every location, relative to path(), that the write set.
// The source is always the shared user source.
class FAckUserWrite final : public FOperation {
 public:
  using AffectedTree = FImmutableTree<bool>;
  FAckUserWrite(FPath path, AffectedTree::Ptr affectedTree, bool revert);
  FOperationPtr operationForChild(const std::string& childKey) const override;
  const AffectedTree::Ptr& affectedTree() const { return affectedTree_; }
  bool revert() const { return revert_; }
  // "FAckUserWrite { path=%@, revert=%d, affectedTree=%@ }".
  std::string description() const override;

 private:
  AffectedTree::Ptr affectedTree_;
  bool revert_;
};

// Type 3: the server has sent all data of a listen at path().
class FListenComplete final : public FOperation {
 public:
  FListenComplete(FOperationSourcePtr source, FPath path);
  FOperationPtr operationForChild(const std::string& childKey) const override;
  // "FListenComplete { path=%@, source=%@ }".
  std::string description() const override;
};

} // namespace vod
