// Complete-child sources: where a filter that drops a child from a limited window finds the child
// to take its place, and where the view processor finds the complete data of one child.
//
// FNoCompleteChildSource knows nothing (one shared stateless instance, any thread).
// FWriteTreeCompleteChildSource answers from a view cache, the pending writes and an optional
// complete server node; it lives for one step of the view processor on the database worker queue.
#pragma once

#include "database/model/FIndex.h"
#include "database/model/FNamedNode.h"
#include "database/model/FNode.h"
#include "database/sync/FViewCache.h"
#include "database/sync/FWriteTreeRef.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

class FCompleteChildSource {
 public:
  virtual ~FCompleteChildSource();
  // The complete data of child `childKey`, or nullptr when unknown.
  virtual FNodePtr completeChild(const std::string& childKey) const = 0;
  // The child that follows `child` under `index` (precedes it when `reverse`), or nullopt.
  virtual std::optional<FNamedNode> childByIndex(const FIndex& index, const FNamedNode& child,
                                                 bool reverse) const = 0;
};

class FNoCompleteChildSource final : public FCompleteChildSource {
 public:
  static const FNoCompleteChildSource& instance();
  FNodePtr completeChild(const std::string&) const override { return nullptr; }
  std::optional<FNamedNode> childByIndex(const FIndex&, const FNamedNode&, bool) const override {
    return std::nullopt;
  }
};

class FWriteTreeCompleteChildSource final : public FCompleteChildSource {
 public:
  // `optCompleteServerCache`: a complete server node for the location, or nullptr.
  FWriteTreeCompleteChildSource(FWriteTreeRef writes, FViewCachePtr viewCache,
                                FNodePtr optCompleteServerCache);

  // The event cache's child when it is complete for the key; otherwise what the writes give over
  // the view's server cache when that holds all data unfiltered, else over the complete server node
  // (indexed by key) when one was given, else over the view's server cache.
  FNodePtr completeChild(const std::string& childKey) const override;
  // What the writes give after `child` over the same server data as completeChild() reads (the
  // view's complete server cache may be none).
  std::optional<FNamedNode> childByIndex(const FIndex& index, const FNamedNode& child,
                                         bool reverse) const override;

  const FWriteTreeRef& writes() const { return writes_; }
  const FViewCachePtr& viewCache() const { return viewCache_; }
  const FNodePtr& optCompleteServerCache() const { return optCompleteServerCache_; }

 private:
  FWriteTreeRef writes_;
  FViewCachePtr viewCache_;
  FNodePtr optCompleteServerCache_;
};

} // namespace vod
