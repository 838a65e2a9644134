// FParsedUrl: what a database URL names: the endpoint and the location inside it.
#pragma once

#include "database/model/FPath.h"
#include "database/model/FRepoInfo.h"

#include <memory>

namespace vod {

struct FParsedUrl {
  std::shared_ptr<FRepoInfo> repoInfo;
  FPath path;
};

} // namespace vod
