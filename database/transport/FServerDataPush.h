// FServerData and FServerDataPush: a server data push (action "d", an overwrite, or "m", a merge)
// read straight from its message text. The envelope becomes a small value; the data becomes
// snapshot nodes built from the data's own JSON text (FSnapshotUtilities::nodeFromJson, each merge
// child from its own text), never a value first.
//
// A text is read this way only when that gives exactly what the usual way gives (the whole text
// parsed by parseJson, its data checked and converted by nodeFrom): the whole text is JSON, the
// data holds only keys a caller could write (".priority" and ".value" besides), a merge is an
// object of valid server paths, and the conversion succeeds. Everything else is left to the usual
// way, which logs and drops as it always has: other messages, malformed ones, data the conversion
// refuses, and the few spellings read() lists.
//
// Pure functions without shared state: safe on any thread.
#pragma once

#include "database/model/FNode.h"
#include "platform/text/Value.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vod {

// The data of one server push, as nodes.
struct FServerData {
  bool isMerge = false;
  // An overwrite: the node of the data (the empty node for null).
  FNodePtr node;
  // A merge: each child's relative path and the node of its data, in the message's order.
  std::vector<std::pair<std::string, FNodePtr>> children;

  // The data as values in export form (a priority as ".priority"), which convert back to the same
  // nodes: for log lines and for receivers that only take values.
  Value toValue() const;
};

struct FServerDataPush {
  // The message with the push's data replaced by null:
  // {"t":"d","d":{"a":"d"|"m","b":{"p":...,"d":null,...}}}.
  Value message;
  FServerData data;

  // The data push in `text`, or nullopt when `text` is to take the usual way: it is no "d" or "m"
  // push, it is malformed or its data would be refused, "a" comes after "b", "d" or "b" is
  // repeated where the push is looked up, a merge repeats a path, or the data nests more than
  // kMaxDataDepth levels. `text` comes back as it was (it may gain capacity).
  static std::optional<FServerDataPush> read(std::string& text);

  static constexpr int kMaxDataDepth = 500;
};

} // namespace vod
