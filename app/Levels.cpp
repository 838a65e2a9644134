/*
 * Builds a level row from a database node, checking the required number before allocating
 * anything, so a bad node yields no half-filled row.
 */
#include "app/Levels.h"

#include "app/RecordReader.h"

namespace vod::app {

std::shared_ptr<Levels> Levels::fromRecord(const std::string& key, const Value& value) {
  RecordReader reader(key, value);
  int64_t number = reader.integer("LevelID");
  if (!reader.valid()) return nullptr;
  auto row = std::make_shared<Levels>();
  row->level = reader.optionalText("Level");
  row->levelID = std::to_string(number);
  row->id = key;
  return row;
}

} // namespace vod::app
