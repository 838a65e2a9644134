// FSyncTreeHash: what a listen tells the server about the data the client already holds at the
// listened location, so the server can skip sending it again. The sync engine implements it for
// each listen; the persistent connection reads it when it sends the listen.
//
// Thread safety: read on the database worker queue only.
#pragma once

#include <memory>
#include <string>

namespace vod {

class FCompoundHash;

class FSyncTreeHash {
 public:
  virtual ~FSyncTreeHash() = default;
  // The data hash of the cached server node at the location.
  virtual std::string simpleHash() const = 0;
  // The compound hash of that node (ranges of children with their hashes).
  virtual std::shared_ptr<const FCompoundHash> compoundHash() const = 0;
  // True when the node is large enough (estimated serialized size over 1024 bytes) for the
  // compound hash to be worth sending.
  virtual bool includeCompoundHash() const = 0;
};

} // namespace vod
