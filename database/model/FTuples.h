// Small holders the database passes between its parts. They carry no synchronisation: each is
// made and read on one queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "database/model/FPath.h"
#include "platform/Value.h"

namespace vod {

class FNode;

// A path and the value found there (the answer of a root-most search in a path tree).
template <typename T>
struct FTuplePathValue {
  FTuplePathValue(FPath path, T value) : path(std::move(path)), value(std::move(value)) {}
  FPath path;
  T value;
};

}  // namespace vod
