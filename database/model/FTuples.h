// Small holders the database passes between its parts. They carry no synchronisation: each is
// made and read on one queue.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vod {

class FNode;

// The completion of a server request: its status ("ok" or the server's code) and the reason text
// when the server gave one.
using FCompletionStatusBlock =
    std::function<void(const std::string& status, const std::optional<std::string>& errorReason)>;

// A path and the value found there (the answer of a root-most search in a path tree).
template <typename T> struct FTuplePathValue {
  FTuplePathValue(FPath path, T value) : path(std::move(path)), value(std::move(value)) {}
  FPath path;
  T value;
};

// A request completion held back with the reply's status and reason until it may run.
struct FTupleCallbackStatus {
  FCompletionStatusBlock block;
  std::string status;
  std::optional<std::string> errorReason;
};

// One queued on-disconnect request: path, action, payload and completion.
struct FTupleOnDisconnect {
  std::string pathString;
  std::string action;
  Value data;
  FCompletionStatusBlock onComplete;
};

struct FTupleBoolBlock {
  bool boolean = false;
  std::function<void()> block;
};

struct FTupleObjects {
  Value objA;
  Value objB;
};

struct FTupleSetIdPath {
  FTupleSetIdPath(uint64_t setId, FPath path) : setId(setId), path(std::move(path)) {}
  uint64_t setId;
  FPath path;
};

struct FTupleNodePath {
  FTupleNodePath(FNodePtr node, FPath path) : path(std::move(path)), node(std::move(node)) {}
  FPath path;
  FNodePtr node;
};

struct FTupleObjectNode {
  FTupleObjectNode(Value obj, FNodePtr node) : node(std::move(node)), obj(std::move(obj)) {}
  FNodePtr node;
  Value obj;
};

struct FTupleStringNode {
  FTupleStringNode(std::string string, FNodePtr node) : node(std::move(node)), string(std::move(string)) {}
  FNodePtr node;
  std::string string;
};

struct FTupleTSN {
  std::optional<FTupleStringNode> from;
  std::optional<FTupleStringNode> to;
};

} // namespace vod
