// FTupleUserCallback: the callbacks of one user listener with the query parameters it listens with
// and the handle that removes it.
//
// Carries no synchronisation: made and read on one queue.
#pragma once

#include "database/sync/VODDataSnapshot.h"
#include "database/sync_types/FQueryParams.h"

#include <cstdint>

namespace vod {

struct FTupleUserCallback {
  explicit FTupleUserCallback(uint64_t handle) : handle(handle) {}

  VODDataEventWithPreviousKeyBlock datasnapshotPrevnameCallback;
  VODDataEventBlock datasnapshotCallback;
  VODCancelBlock cancelCallback;
  FQueryParamsPtr queryParams;
  uint64_t handle = 0;
};

} // namespace vod
