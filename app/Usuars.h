// Usuars: one row of the user lists, from a user record ("us3r1nf0/{uid}").
#pragma once

#include "platform/text/Value.h"

#include <memory>
#include <string>

namespace vod::app {

class Usuars {
 public:
  std::string nombre;
  std::string correo;
  std::string tipo;
  std::string tipoid;
  std::string id;

  // "Nombre", "Correo", "Type" texts and "TypeID" a whole number (as decimal text); the key is the
  // uid. A record missing one of them is skipped (nullptr) with one log line.
  static std::shared_ptr<Usuars> fromRecord(const std::string& key, const Value& value);
};

} // namespace vod::app
