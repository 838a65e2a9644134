// Levels: one row of the level catalogue ("levels/{key}"): the level name, its number as decimal
// text (a smaller number is a higher rank) and the node's key.
#pragma once

#include "platform/text/Value.h"

#include <memory>
#include <string>

namespace vod::app {

class Levels {
 public:
  std::string level;
  std::string levelID;
  std::string id;

  // Builds a row from a level node: "LevelID" must be a whole number, "Level" is taken when it is
  // a text and left empty otherwise. A node that is not a record or lacks a whole-number "LevelID"
  // is skipped (nullptr) with one log line.
  static std::shared_ptr<Levels> fromRecord(const std::string& key, const Value& value);
};

} // namespace vod::app
