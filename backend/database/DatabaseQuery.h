// A query of a listen as the local realtime database evaluates it: the query wire parameters
// ("sp", "sn", "ep", "en", "l", "vf", "i") and the window they cut from a location's data, computed
// exactly as the client's views filter their server data (so the two hash alike).
//
// Threading: an immutable value, safe to read from any thread.
#pragma once

#include "database/model/FIndex.h"
#include "database/model/FNode.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vod::backend {

class DatabaseQuery {
 public:
  // The default query: all data, priority order.
  DatabaseQuery();

  // The query of wire parameters (a dictionary; null or {} is the default), or why they are invalid.
  static std::variant<DatabaseQuery, std::string> fromWire(const Value& params);

  // No start, end or limit: the window is the whole location.
  bool loadsAllData() const { return !start_ && !end_ && !limit_; }

  // The identity of the query: two queries with equal identities are the same query.
  const std::string& identity() const { return identity_; }

  // What a listen of this query at a location holding `node` sees: `node` itself when the query
  // loads all data; otherwise the children inside the range and limit, without the priority.
  FNodePtr window(const FNodePtr& node) const;

 private:
  struct Bound {
    FNodePtr value;
    std::optional<std::string> key;
  };

  FIndexPtr index_;
  std::optional<Bound> start_;
  std::optional<Bound> end_;
  std::optional<int64_t> limit_;
  std::optional<std::string> viewFrom_;
  std::string identity_;
};

} // namespace vod::backend
