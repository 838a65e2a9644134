/*
 * Builds a list row from one user record: the fields are read first, and a single validity check
 * then decides between the row and nullptr.
 */
#include "app/Usuars.h"

#include "app/RecordReader.h"

namespace vod::app {

std::shared_ptr<Usuars> Usuars::fromRecord(const std::string& key, const Value& value) {
  RecordReader reader(key, value);
  auto row = std::make_shared<Usuars>();
  row->nombre = reader.text("Nombre");
  row->correo = reader.text("Correo");
  row->tipo = reader.text("Type");
  int64_t typeId = reader.integer("TypeID");
  if (!reader.valid()) return nullptr;
  row->tipoid = std::to_string(typeId);
  row->id = key;
  return row;
}

} // namespace vod::app
