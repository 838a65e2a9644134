// Listens: FListenContainer packages the view of one server listen: the completion the sync tree
// builds for it and the hash questions (FSyncTreeHash) the persistent connection asks when it sends
// the listen. FListenProvider is the pair of callbacks through which a sync tree starts and stops
// server listens; the repo fills it one way for its server tree and another for its ".info" tree.
//
// Used on the database worker queue only: the provider's callbacks are called there, and the
// completion must be called there too.
#pragma once

#include "database/sync/FEvent.h"
#include "database/sync_types/FQuerySpec.h"
#include "database/sync_types/FSyncTreeHash.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class FView;
class FCompoundHash;

// Called with the server's answer to a listen ("ok" or a failure status); answers the events to
// raise.
using FListenCompletion = std::function<FEventList(const std::string& status)>;

class FListenContainer final : public FSyncTreeHash {
 public:
  // REQUIRES: `view` is not null.
  FListenContainer(std::shared_ptr<FView> view, FListenCompletion onComplete);

  const std::shared_ptr<FView>& view() const { return view_; }
  const FListenCompletion& onComplete() const { return onComplete_; }
  // The view's server cache node.
  const FNodePtr& serverCache() const;

  // The data hash of the server cache.
  std::string simpleHash() const override;
  // The compound hash of the server cache.
  std::shared_ptr<const FCompoundHash> compoundHash() const override;
  // Whether the estimated serialized size of the server cache is over 1024 bytes.
  bool includeCompoundHash() const override;

 private:
  std::shared_ptr<FView> view_;
  FListenCompletion onComplete_;
};

struct FListenProvider {
  // Starts a listen of the query (with its tag for a filtered query). The provider calls the
  // completion with the server's status and raises the events it answers. Answers events to raise
  // at once.
  using StartListening =
      std::function<FEventList(const FQuerySpec& query, std::optional<int64_t> tagId,
                               std::shared_ptr<const FSyncTreeHash> hash, FListenCompletion onComplete)>;
  // Stops the listen of the query (with its tag for a filtered query).
  using StopListening = std::function<void(const FQuerySpec& query, std::optional<int64_t> tagId)>;

  StartListening startListening;
  StopListening stopListening;
};

} // namespace vod
