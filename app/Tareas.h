// Tareas: one row of the task lists, filled by the pending and completed lists from a task record.
#pragma once

#include <string>

namespace vod::app {

class Tareas {
 public:
  std::string nombre;    // "Asigned"
  std::string correo;    // never filled
  std::string titulo;    // "Title"
  std::string fecha;     // "Date"
  std::string act;       // "Updated"
  std::string id;        // "ID"
  std::string owner;     // "Owner"
  std::string usuario;   // "User"
  std::string ownerName; // "OwnerName"
};

} // namespace vod::app
