// The raw baseline of the benchmarks that cross the local backend: a Boost.Beast client sends a
// message of about a put request's size to the backend's websocket endpoint, set to echo, and waits
// for it to come back.
#pragma once

#include "backend/Backend.h"
#include "backend/http/WebSocketEndpoint.h"
#include "bench/support/BeastWebSocketClient.h"

#include <benchmark/benchmark.h>
#include <exception>
#include <memory>
#include <string>

namespace vod::bench {

// One round trip an iteration through `backend`, whose endpoint serves no realtime database.
inline void rawWebSocketEchoThroughTheBackend(benchmark::State& state, backend::Backend& backend) {
  backend::WebSocketBehaviour behaviour;
  behaviour.sendHandshake = false;
  behaviour.echo = true;
  backend.webSocketEndpoint().setBehaviour(behaviour);
  std::unique_ptr<BeastWebSocketClient> client;
  try {
    client = std::make_unique<BeastWebSocketClient>(backend.httpPort(), false, "");
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  // About the size of a put request in its envelope.
  std::string message(R"({"t":"d","d":{"r":12,"a":"p","b":{"p":"/bench/value","d":12}}})");
  for (auto _ : state) {
    if (!client->roundTrip(message)) return state.SkipWithError("connection ended");
  }
  client->close();
}

} // namespace vod::bench
