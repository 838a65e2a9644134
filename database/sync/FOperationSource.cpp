#include "database/sync/FOperationSource.h"

#include "platform/Format.h"

#if __has_include("database/sync_types/FQueryParams.h")
#include "database/sync_types/FQueryParams.h"
#define VOD_HAVE_QUERY_PARAMS 1
#endif

namespace vod {

FOperationSource::FOperationSource(bool fromUser, bool fromServer, std::shared_ptr<const FQueryParams> queryParams,
                                   bool tagged)
    : fromUser_(fromUser), fromServer_(fromServer), queryParams_(std::move(queryParams)), tagged_(tagged) {}

const FOperationSourcePtr& FOperationSource::userInstance() {
  static const FOperationSourcePtr instance = std::make_shared<const FOperationSource>(true, false, nullptr, false);
  return instance;
}

const FOperationSourcePtr& FOperationSource::serverInstance() {
  static const FOperationSourcePtr instance = std::make_shared<const FOperationSource>(false, true, nullptr, false);
  return instance;
}

FOperationSourcePtr FOperationSource::forServerTaggedQuery(std::shared_ptr<const FQueryParams> queryParams) {
  return std::make_shared<const FOperationSource>(false, true, std::move(queryParams), true);
}

std::string FOperationSource::description() const {
#ifdef VOD_HAVE_QUERY_PARAMS
  return format("FOperationSource { fromUser=%d, fromServer=%d, queryId=%@, tagged=%d }", fromUser_, fromServer_,
                queryParams_, tagged_);
#else
  return format("FOperationSource { fromUser=%d, fromServer=%d, queryId=%@, tagged=%d }", fromUser_, fromServer_,
                queryParams_ ? "<query>" : "(null)", tagged_);
#endif
}

}  // namespace vod
