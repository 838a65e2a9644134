// The raw baseline of a put on one realtime database connection to its push on another: two
// Boost.Beast clients of the local backend speaking the wire by hand, signed in as "writer" and
// "reader", the reader listening at /bench. Only the backend's own work per put (rules, storage,
// fan-out) lies between them.
//
// Threading: one thread at a time, as BeastWebSocketClient (putsThroughHandOffs runs its own threads,
// each client used by one of them at a time).
#pragma once

#include "bench/support/BeastWebSocketClient.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <string>

namespace vod::backend {
class Backend;
}

namespace vod::bench {

class RawPutToPush {
 public:
  // Writes 0 at /bench/value, connects both clients and opens the reader's listen. An empty text
  // when all went well, else what failed.
  std::string open(backend::Backend& backend);
  // Puts the next number at /bench/value and waits for its push on the reader and the put's reply
  // on the writer. An empty text when both came, else what was missing.
  std::string putAndWaitForPush();
  // The closing handshakes.
  void close();

  // An iteration of `state` per put, with the put and its push passed between threads as a
  // client's design passes them: the put written by a hand-off thread (the client's worker queue);
  // the push read on a thread of its own (the client's network thread), then handed through
  // `queues` hand-off threads, the first of them the one that wrote the put, before the waiting
  // thread is woken; the put's reply read as in putAndWaitForPush(). An empty text when all came.
  // REQUIRES: queues >= 1.
  std::string putsThroughHandOffs(benchmark::State& state, int queues);

 private:
  std::unique_ptr<BeastWebSocketClient> connectAs(backend::Backend& backend, const std::string& uid);

  std::unique_ptr<BeastWebSocketClient> writer_;
  std::unique_ptr<BeastWebSocketClient> reader_;
  int64_t number_ = 2;
  int64_t value_ = 0;
};

// One put and its push an iteration of `state`, through `backend`: the loop of the benchmarks
// that measure a put-to-push path beside this pair.
inline void rawPutToPushThroughTheBackend(benchmark::State& state, backend::Backend& backend) {
  RawPutToPush pair;
  if (std::string error = pair.open(backend); !error.empty()) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    if (std::string error = pair.putAndWaitForPush(); !error.empty())
      return state.SkipWithError(error.c_str());
  }
  pair.close();
}

// The loop of rawPutToPushThroughTheBackend with the put and push passed through `queues` hand-off
// threads as RawPutToPush::putsThroughHandOffs passes them: the same wire work with a client
// design's thread hops, without the client.
inline void rawPutToPushThroughHandOffs(benchmark::State& state, backend::Backend& backend, int queues) {
  RawPutToPush pair;
  if (std::string error = pair.open(backend); !error.empty()) return state.SkipWithError(error.c_str());
  if (std::string error = pair.putsThroughHandOffs(state, queues); !error.empty())
    return state.SkipWithError(error.c_str());
  pair.close();
}

} // namespace vod::bench
