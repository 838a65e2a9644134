// FTupleRivudiza: three database references held together.
//
// Carries no synchronisation: made and read on one queue.
#pragma once

#include <memory>

namespace vod {

class VODDatabaseReference;

struct FTupleRivudiza {
  std::shared_ptr<VODDatabaseReference> one;
  std::shared_ptr<VODDatabaseReference> two;
  std::shared_ptr<VODDatabaseReference> three;
};

} // namespace vod
