// FOperationSource: who caused a change that travels down the sync tree as an operation: the local
// user, the server, or the server answering one tagged (filtered) query only.
//
// Immutable once built. The shared user and server sources are made once (thread-safe static
// initialization) and never change, so identity comparison against them is valid and any thread
// may read them; tagged sources are made on the database worker queue.
#pragma once

#include "database/sync_types/FQueryParams.h"

#include <memory>
#include <string>

namespace vod {

class FOperationSource;
using FOperationSourcePtr = std::shared_ptr<const FOperationSource>;

class FOperationSource {
 public:
  FOperationSource(bool fromUser, bool fromServer, FQueryParamsPtr queryParams, bool tagged);

  // fromUser YES, fromServer NO, no query parameters, untagged. One shared instance.
  static const FOperationSourcePtr& userInstance();
  // fromUser NO, fromServer YES, no query parameters, untagged. One shared instance.
  static const FOperationSourcePtr& serverInstance();
  // A new source on every call: fromServer YES, tagged, with `queryParams`.
  static FOperationSourcePtr forServerTaggedQuery(FQueryParamsPtr queryParams);

  bool fromUser() const { return fromUser_; }
  bool fromServer() const { return fromServer_; }
  bool isTagged() const { return tagged_; }
  // The parameters of the one query this data is for; nullptr when it is for every view.
  const FQueryParamsPtr& queryParams() const { return queryParams_; }

  // "FOperationSource { fromUser=%d, fromServer=%d, queryId=%@, tagged=%d }".
  std::string description() const;

 private:
  bool fromUser_;
  bool fromServer_;
  FQueryParamsPtr queryParams_;
  bool tagged_;
};

} // namespace vod
