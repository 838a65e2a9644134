// The usual way of a server message text, which FServerDataPush::read is held to: parseJson of the
// whole text, the connection's checks of a data push ("t" "d", no reply number, no error report,
// action "d" or "m" with a body holding "d", data keys a caller could write, merge paths), and
// nodeFrom of the data. Free of the test framework: the fuzz targets use it too.
#pragma once

#include "database/model/FSnapshotUtilities.h"
#include "database/model/FValidation.h"
#include "database/transport/FServerDataPush.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <optional>
#include <string_view>

namespace vod::testing {

// The message with its push's data replaced by null, and the data's nodes; nullopt when the usual
// way takes no data push from `text` or drops it.
inline std::optional<FServerDataPush> usualDataPush(std::string_view text) {
  Result<Value> parsed = parseJson(text);
  if (!parsed.ok()) return std::nullopt;
  Value message = std::move(parsed).value();
  const Value* payload = message.find("d");
  if (message["t"] != Value("d") || !payload || !payload->isDictionary() || payload->find("r") ||
      payload->find("error")) {
    return std::nullopt;
  }
  const Value& action = (*payload)["a"];
  const Value* body = payload->find("b");
  const Value* data = body ? body->find("d") : nullptr;
  if ((action != Value("d") && action != Value("m")) || !body || !body->isDictionary() || !data)
    return std::nullopt;
  FServerDataPush usual;
  usual.data.isMerge = action == Value("m");
  try {
    if (usual.data.isMerge) {
      if (!data->isDictionary()) return std::nullopt;
      for (const auto& [path, value] : data->asDictionary()) {
        if (path.empty() || !FValidation::isValidServerPath(path) || !FValidation::isValidServerData(value))
          return std::nullopt;
        usual.data.children.emplace_back(path, FSnapshotUtilities::nodeFrom(value));
      }
    } else {
      if (!FValidation::isValidServerData(*data)) return std::nullopt;
      usual.data.node = FSnapshotUtilities::nodeFrom(*data);
    }
  } catch (const Exception&) {
    return std::nullopt;
  }
  message.mutableDictionary()["d"].mutableDictionary()["b"].mutableDictionary().set("d", Value());
  usual.message = std::move(message);
  return usual;
}

inline bool sameNode(const FNodePtr& a, const FNodePtr& b) {
  return a && b && a->isEqual(*b) && a->valForExport(true) == b->valForExport(true);
}

// Whether two reads of a push have the same message and data.
inline bool sameDataPush(const FServerDataPush& a, const FServerDataPush& b) {
  if (a.message != b.message || a.data.isMerge != b.data.isMerge) return false;
  if (!a.data.isMerge) return sameNode(a.data.node, b.data.node);
  if (a.data.children.size() != b.data.children.size()) return false;
  for (size_t i = 0; i < a.data.children.size(); ++i) {
    if (a.data.children[i].first != b.data.children[i].first ||
        !sameNode(a.data.children[i].second, b.data.children[i].second))
      return false;
  }
  return true;
}

} // namespace vod::testing
