// Builders and describers shared by the event, view and sync tree tests.
#pragma once

#include "SyncTestUtil.h"
#include "database/model/FIndex.h"
#include "database/sync/FEvent.h"
#include "database/sync/FEventRegistration.h"
#include "database/sync/FListenProvider.h"
#include "database/sync_types/FQuerySpec.h"

#include <string>
#include <vector>

namespace vod::synctest {

inline const char* eventTypeName(int type) {
  switch (type) {
  case FChange::ChildAdded:
    return "added";
  case FChange::ChildRemoved:
    return "removed";
  case FChange::ChildChanged:
    return "changed";
  case FChange::ChildMoved:
    return "moved";
  case FChange::ValueChange:
    return "value";
  default:
    return "?";
  }
}

// "h<handle> added b prev=a", "h<handle> value /path {json}", "cancel h<handle> /path", joined by
// "; ".
inline std::string describe(const FEventList& events) {
  std::string text;
  for (const FEventPtr& event : events) {
    if (!text.empty()) text += "; ";
    if (event->isCancelEvent()) {
      const auto& cancel = static_cast<const FCancelEvent&>(*event);
      text +=
          "cancel h" + std::to_string(cancel.eventRegistration()->handle()) + " " + cancel.path().toString();
      continue;
    }
    const auto& data = static_cast<const FDataEvent&>(*event);
    text += "h" + std::to_string(data.eventRegistration()->handle()) + " " + eventTypeName(data.eventType()) +
            " ";
    if (data.eventType() == FChange::ValueChange) {
      text += data.snapshot().path().toString() + " " + json(data.snapshot().node()->node());
    } else {
      text += data.snapshot().key().value_or("<root>");
      if (data.prevName()) text += " prev=" + *data.prevName();
    }
  }
  return text;
}

// A child registration answering `types` (no cancel block unless asked).
inline FEventRegistrationPtr childRegistration(int64_t handle, std::initializer_list<int> types,
                                               FCancelEventCallback cancel = nullptr) {
  FChildEventRegistration::Callbacks callbacks;
  for (int type : types) callbacks[type] = [](const FEventSnapshot&, const std::optional<std::string>&) {};
  return FChildEventRegistration::make(handle, std::move(callbacks), std::move(cancel));
}

inline FEventRegistrationPtr valueRegistration(int64_t handle, FCancelEventCallback cancel = nullptr) {
  return FValueEventRegistration::make(
      handle, [](const FEventSnapshot&) {}, std::move(cancel));
}

inline FIndexPtr timeStampIndex() {
  return FPathIndex::make(FPath("TimeStamp"));
}

// The default query at `path`.
inline FQuerySpec defaultQuery(std::string_view path) {
  return FQuerySpec::defaultQueryAtPath(FPath(path));
}
// Ordered by child "TimeStamp", no limit.
inline FQuerySpec orderedQuery(std::string_view path) {
  return FQuerySpec(FPath(path), FQueryParams::defaultInstance()->orderBy(timeStampIndex()));
}
// Ordered by child "TimeStamp", the last `limit` children.
inline FQuerySpec limitedQuery(std::string_view path, int64_t limit = 2) {
  return FQuerySpec(FPath(path),
                    FQueryParams::defaultInstance()->orderBy(timeStampIndex())->limitToLast(limit));
}

// A listen provider whose listens complete when the test says: each listen's completion goes into
// `completions` (which outlives the tree) and is called from there.
inline FListenProvider listensCompletedOnRequest(std::vector<FListenCompletion>& completions) {
  FListenProvider provider;
  provider.startListening = [&completions](const FQuerySpec&, std::optional<int64_t>,
                                           std::shared_ptr<const FSyncTreeHash>,
                                           FListenCompletion onComplete) {
    completions.push_back(std::move(onComplete));
    return FEventList{};
  };
  provider.stopListening = [](const FQuerySpec&, std::optional<int64_t>) {};
  return provider;
}

} // namespace vod::synctest
