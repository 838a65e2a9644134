// Comments: one row of a task's comment thread. `foto` stays 99 until filled from the record's
// "Foto" (0 or 1; the cell shows its photo button only for 1).
#pragma once

#include <cstdint>
#include <string>

namespace vod::app {

class Comments {
 public:
  std::string comm;   // "Comment"
  std::string author; // "Author"
  std::string date;   // "Date"
  std::string id;     // the comment record's key
  int64_t foto = 99;  // "Foto"
};

} // namespace vod::app
