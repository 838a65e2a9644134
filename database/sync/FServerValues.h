// FServerValues: replaces server-value placeholders (a dictionary {".sv": name}) in local data with
// this client's estimate of what the server will write, so local observers see a real value at once.
// Writes are still sent with their placeholders unresolved; only the local copy is resolved.
//
// The server values are a dictionary from placeholder name to value; the only entry is "timestamp",
// the server clock's time in milliseconds. A placeholder whose name has no entry stays as it is.
//
// Stateless; used on the database worker queue.
#pragma once

#include "database/model/FCompoundWrite.h"
#include "database/model/FNode.h"
#include "platform/text/Value.h"

namespace vod {

class FClock;

class FServerValues {
 public:
  // {"timestamp": the clock's current time in milliseconds, truncated toward zero}.
  static Dictionary generateServerValues(const FClock& clock);
  // The server value named by a placeholder `value` when `serverValues` has one; `value` otherwise.
  static Value resolveDeferredValue(const Value& value, const Dictionary& serverValues);
  // `node` with every placeholder (values and priorities) resolved; the very same node when nothing
  // changed.
  static FNodePtr resolveDeferredValueSnapshot(const FNodePtr& node, const Dictionary& serverValues);
  // `write` with the node of each of its writes resolved; unchanged when no node changed.
  static FCompoundWrite resolveDeferredValueCompoundWrite(const FCompoundWrite& write,
                                                          const Dictionary& serverValues);
};

} // namespace vod
