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

#include <memory>

namespace vod::backend {

// Answers the upgrade (or behaves as `behaviour` says) and serves the connection for `peer`, or
// for `service` when there is one.
void startPlainWebSocketSession(UpgradePlainStream stream, UpgradeRequest request,
                                std::shared_ptr<WebSocketPeer> peer, WebSocketBehaviour behaviour,
                                std::shared_ptr<WebSocketService> service);
void startTlsWebSocketSession(UpgradeTlsStream stream, UpgradeRequest request,
                              std::shared_ptr<WebSocketPeer> peer, WebSocketBehaviour behaviour,
                              std::shared_ptr<WebSocketService> service);

} // namespace vod::backend
