// The rows of the audience tables: VODAEventFilter (event_filters) and VODAPropertyFilter
// (property_filters), one audience filter each, keyed by (audience, filter), and VODAFilterResult
// (audience_filter_values), the current and previous evaluation of one audience.
//
// Plain values without checks; the database refuses to write a filter without a name or data and a
// result without current results.
//
// Thread safety: plain values; one thread at a time.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <string>

namespace vod {

struct VODAEventFilter {
  int32_t audienceID = 0;
  int32_t filterID = 0;
  std::string eventName;
  Bytes data; // serialized VODAPBEventFilter
};

struct VODAPropertyFilter {
  int32_t audienceID = 0;
  int32_t filterID = 0;
  std::string propertyName;
  Bytes data; // serialized VODAPBPropertyFilter
};

struct VODAFilterResult {
  int32_t audienceID = 0;
  Bytes currentResults;  // serialized VODAPBResultData; empty: none
  Bytes previousResults; // serialized VODAPBResultData; empty: none (stored as NULL)
};

} // namespace vod
