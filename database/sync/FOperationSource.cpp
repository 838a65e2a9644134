/*
 * Builds the sources that operations carry: one shared instance each for the user and for the
 * server, and a fresh one for each tagged query.
 */
#include "database/sync/FOperationSource.h"

#include "platform/text/Format.h"

namespace vod {

FOperationSource::FOperationSource(bool fromUser, bool fromServer, FQueryParamsPtr queryParams, bool tagged)
    : fromUser_(fromUser), fromServer_(fromServer), queryParams_(std::move(queryParams)), tagged_(tagged) {}

const FOperationSourcePtr& FOperationSource::userInstance() {
  static const FOperationSourcePtr instance =
      std::make_shared<const FOperationSource>(true, false, nullptr, false);
  return instance;
}

const FOperationSourcePtr& FOperationSource::serverInstance() {
  static const FOperationSourcePtr instance =
      std::make_shared<const FOperationSource>(false, true, nullptr, false);
  return instance;
}

// Two calls with equal parameters give two different pointers, so a tagged source is told by
// isTagged() and its parameters, not by identity.
FOperationSourcePtr FOperationSource::forServerTaggedQuery(FQueryParamsPtr queryParams) {
  return std::make_shared<const FOperationSource>(false, true, std::move(queryParams), true);
}

std::string FOperationSource::description() const {
  return format("FOperationSource { fromUser=%d, fromServer=%d, queryId=%@, tagged=%d }", fromUser_,
                fromServer_, queryParams_, tagged_);
}

} // namespace vod
