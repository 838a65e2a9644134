// How long the window's thread (the main queue) is held at most while a camera's JPEG is attached to
// a comment through its photo list: picked, decoded, fitted to a photo's bound and kept, until its
// row is listed. A JPEG of 1 MP is the baseline of the same run; one of 35 MP and one of 108 MP (past
// what the kit decodes whole) should hold it no longer than a few times that, as the picture is
// prepared off the main queue. The hold is the longest wait of a probe posted to the main queue every
// millisecond from a thread of its own (what a click or a key would wait for); the time is the whole
// attach. The pictures are made with libjpeg directly, in the benchmark's sandbox.
#include "app/FotosViewController.h"
#include "bench/app/MainQueueProbe.h"
#include "bench/support/Smoke.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/app/PhotoFixture.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <fstream>
#include <memory>

namespace vod::app::testing {
namespace {

class BenchApp : public PhotoFixture {
 public:
  void TestBody() override {}

  bool start(int width, int height) {
    SetUp();
    if (::testing::Test::HasFatalFailure()) return false;
    picture_ = root_ / "camara.jpg";
    std::ofstream(picture_, std::ios::binary) << uikit::testing::gradientJpeg(width, height, 90);
    seedTaskAndComment();
    if (!signIn("ana@tienda.mx")) return false;
    screen_ = openFotosOverReview();
    return screen_ != nullptr;
  }
  void stop() {
    screen_.reset();
    TearDown();
  }

  // Attaches the picture and waits until its row is listed; `hold` gets the longest main-queue hold.
  bool attach(double* hold) {
    size_t listed = onMain([&] { return screen_->fotos().size(); });
    MainQueueProbe probe;
    if (!takePhoto(picture_)) return false;
    bool done = driver().runUntil([&] { return screen_->fotos().size() > listed; }, kWait);
    *hold = probe.longestMilliseconds();
    return done;
  }

 private:
  std::filesystem::path picture_;
  std::shared_ptr<FotosViewController> screen_;
};

void BM_AttachCameraJpeg(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  BenchApp app;
  if (!app.start(width, height)) {
    state.SkipWithError("could not set up the backend, the user and the picture");
    return;
  }
  double longest = 0;
  for (auto _ : state) {
    double hold = 0;
    if (!app.attach(&hold)) {
      state.SkipWithError("the picture was not attached");
      break;
    }
    longest = std::max(longest, hold);
  }
  state.counters["megapixels"] = double(width) * height / 1e6;
  state.counters["longest_main_hold_ms"] = longest;
  app.stop();
}
// The baseline (1 MP), a 35 MP camera and a 108 MP one.
BENCHMARK(BM_AttachCameraJpeg)
    ->Args({1152, 864})
    ->Args({7216, 4856})
    ->Args({12000, 9000})
    ->Iterations(vod::bench::fullOrSmoke<benchmark::IterationCount>(3, 1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod::app::testing
