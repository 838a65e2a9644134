// Websocket connections over plain TCP.
#include "backend/http/WebSocketSessionTemplate.h"

namespace vod::backend {

// Builds a session for an upgraded plain TCP stream and starts it, returning without waiting for
// the upgrade to be answered.
void startPlainWebSocketSession(UpgradePlainStream stream, UpgradeRequest request,
                                std::shared_ptr<WebSocketPeer> peer, WebSocketBehaviour behaviour,
                                std::shared_ptr<WebSocketService> service,
                                std::shared_ptr<WebSocketQueueTotal> total) {
  // A shared_ptr must own the session before start(), which calls shared_from_this(); this
  // temporary one then goes, and pending handlers keep the session alive.
  std::make_shared<websocket_session::Session<UpgradePlainStream>>(std::move(stream), std::move(request),
                                                                   std::move(peer), std::move(behaviour),
                                                                   std::move(service), std::move(total))
      ->start();
}

} // namespace vod::backend
