// The connections of the websocket endpoint (WebSocketEndpoint.h), handed over by the HTTP server
// after an upgrade request. Private to the endpoint: Boost.Beast types appear here, so only the
// endpoint's translation units include it. Plain and TLS sessions are compiled in two units of
// their own (WebSocketSessionPlain.cpp, WebSocketSessionTls.cpp), so that two cores share the
// heaviest templates.
//
// Threading: a session runs on the strand of its stream, on the server's network threads; its
// peer's commands are posted to it from any thread.
#pragma once

#include "backend/http/WebSocketEndpoint.h"
#include "backend/http/WebSocketUpgrade.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vod::backend {

// What the endpoint's connections together leave unwritten, and the connections themselves, so
// that those holding the most go when the total passes its bound. Safe from any thread.
class WebSocketQueueTotal {
 public:
  struct Member {
    virtual ~Member() = default;
    // What it leaves unwritten; 0 once it is being dropped.
    virtual size_t unwritten() const = 0;
    // Drops the connection as a slow reader, saying why.
    virtual void dropAsSlowReader(const std::string& why) = 0;
  };

  void add(size_t bytes) { bytes_.fetch_add(bytes); }
  void remove(size_t bytes) { bytes_.fetch_sub(bytes); }
  void join(std::weak_ptr<Member> member);
  // Past `bound` (0: none), drops the connections holding the most until those left hold no more
  // than it.
  void enforce(size_t bound);

 private:
  std::atomic<size_t> bytes_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Member>> members_;
};

// Answers the upgrade (or behaves as `behaviour` says) and serves the connection for `peer`, or
// for `service` when there is one.
// `total` counts what it leaves unwritten with the endpoint's other connections.
void startPlainWebSocketSession(UpgradePlainStream stream, UpgradeRequest request,
                                std::shared_ptr<WebSocketPeer> peer, WebSocketBehaviour behaviour,
                                std::shared_ptr<WebSocketService> service,
                                std::shared_ptr<WebSocketQueueTotal> total);
void startTlsWebSocketSession(UpgradeTlsStream stream, UpgradeRequest request,
                              std::shared_ptr<WebSocketPeer> peer, WebSocketBehaviour behaviour,
                              std::shared_ptr<WebSocketService> service,
                              std::shared_ptr<WebSocketQueueTotal> total);

} // namespace vod::backend
