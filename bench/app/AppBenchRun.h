// The loop every app benchmark runs against its end-to-end fixture: start the backend, the app and
// the seeded data once, time one step per iteration, stop. A failed start or step ends the
// benchmark with an error instead of a figure.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdint>

namespace vod::app::testing {

// `App` has bool start(), void stop() and the step; `items` is what one step handles.
template <class App>
void runAgainstApp(benchmark::State& state, bool (App::*step)(), const char* failure, int64_t items) {
  App app;
  if (!app.start()) {
    state.SkipWithError("could not set up the backend and the user");
    return;
  }
  for (auto _ : state) {
    if (!(app.*step)()) {
      state.SkipWithError(failure);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * items);
  app.stop();
}

} // namespace vod::app::testing
