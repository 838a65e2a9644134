// Websocket connections over TLS.
#include "backend/http/WebSocketSessionTemplate.h"

#include <boost/beast/websocket/ssl.hpp>

namespace vod::backend {

// Hands an upgraded TLS stream and everything passed with it to a new session, whose asynchronous
// handlers carry on after this returns.
void startTlsWebSocketSession(UpgradeTlsStream stream, UpgradeRequest request,
                              std::shared_ptr<WebSocketPeer> peer, WebSocketBehaviour behaviour,
                              std::shared_ptr<WebSocketService> service,
                              std::shared_ptr<WebSocketQueueTotal> total) {
  // Instantiating the session here relies on websocket/ssl.hpp, which supplies the teardown Beast
  // uses to close a websocket over an SSL stream.
  std::make_shared<websocket_session::Session<UpgradeTlsStream>>(std::move(stream), std::move(request),
                                                                 std::move(peer), std::move(behaviour),
                                                                 std::move(service), std::move(total))
      ->start();
}

} // namespace vod::backend
