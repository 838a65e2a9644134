// Screen-view reporting on the UI kit: 10k push/pop pairs on a navigation controller (each a
// viewDidAppear: and a viewDidDisappear: for two controllers), with the screen-view reporter
// following every appearance and logging "_vs" into a counter, against the same transitions with
// no reporter registered, in the same run.
#include "analytics/reporters/VODAScreenViewReporter.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/testing/Driver.h"

#include <benchmark/benchmark.h>

namespace vod {
namespace {

constexpr int kPairs = 10'000;

class HomeScreen : public uikit::ViewController {};
class DetailScreen : public uikit::ViewController {};

void pushAndPop(benchmark::State& state, bool withReporter) {
  uikit::testing::Driver driver;
  int64_t screenViews = 0;
  NotificationCenter center;
  std::shared_ptr<VODAScreenViewReporter> reporter;
  uint64_t observer = 0;
  if (withReporter) {
    VODAScreenViewReporter::Collaborators c;
    c.logEvent = [&](const std::string&, const std::string&, const VODAObjectParameters&) { ++screenViews; };
    c.reportingEnabled = [] { return true; };
    c.center = &center;
    c.firstInstanceID = 1;
    reporter = std::make_shared<VODAScreenViewReporter>(std::move(c));
    uikit::testing::onMain([&] { reporter->handleApplicationDidBecomeActive(); }); // a main-queue member
    observer = uikit::addAppearanceObserver([&](uikit::ViewController& controller, bool appeared) {
      if (appeared)
        reporter->viewControllerDidAppear(controller);
      else
        reporter->viewControllerDidDisappear(controller);
    });
  }
  auto navigation = uikit::testing::onMain(
      [] { return uikit::NavigationController::withRoot(std::make_shared<HomeScreen>()); });
  driver.setRoot(navigation);
  for (auto _ : state) {
    uikit::testing::onMain([&] {
      for (int i = 0; i < kPairs; ++i) {
        navigation->pushViewController(std::make_shared<DetailScreen>(), false);
        navigation->popViewControllerAnimated(false);
      }
    });
  }
  if (withReporter) {
    uikit::removeAppearanceObserver(observer);
    if (screenViews < kPairs) state.SkipWithError("the reporter missed screens");
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void BM_PushPop_WithScreenViewReporter(benchmark::State& state) {
  pushAndPop(state, true);
}
BENCHMARK(BM_PushPop_WithScreenViewReporter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_PushPop_NoReporter(benchmark::State& state) {
  pushAndPop(state, false);
}
BENCHMARK(BM_Baseline_PushPop_NoReporter)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace vod
