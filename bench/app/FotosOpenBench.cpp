// Opening a comment's photo list ("Fotos") on 30 stored camera photos beside the same on 1 (the
// baseline, in the same run): how long the window's thread (the main queue) is held at most from
// the list's opening until every row shows its picture (MainQueueProbe.h), and how much the
// process's resident size grew per listed photo while the list shows them all. Each photo is a
// camera's picture of 6000 x 4500 pixels with some grain, kept within a photo object's 1 MiB as the
// app keeps it (quality 2), made with libjpeg directly; its decoded picture would take 81 MB. The
// goal: the longest hold of 30 photos at most 3 times that of 1, and at most 2 MiB of resident size
// per listed photo (the rows hold thumbnails, decoded off the main queue).
#include "app/Fotos.h"
#include "app/FotosViewController.h"
#include "bench/app/MainQueueProbe.h"
#include "bench/support/Smoke.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/app/PhotoFixture.h"
#include "tests/support/PeakResident.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <random>
#include <vector>

namespace vod::app::testing {
namespace {

// A 6000 x 4500 camera picture: smooth gradients under a fine grain, at libjpeg quality 2.
std::string cameraJpeg() {
  constexpr int kWidth = 6000, kHeight = 4500;
  std::vector<uint8_t> row(size_t(kWidth) * 3);
  std::minstd_rand grain(11);
  return uikit::testing::rawJpeg(kWidth, kHeight, 2, [&](int y) {
    for (int x = 0; x < kWidth; ++x) {
      int noise = int(grain() % 49) - 24;
      row[size_t(x) * 3] = uint8_t(std::clamp(x * 255 / kWidth + noise, 0, 255));
      row[size_t(x) * 3 + 1] = uint8_t(std::clamp(y * 255 / kHeight + noise, 0, 255));
      row[size_t(x) * 3 + 2] = uint8_t(std::clamp(128 + noise, 0, 255));
    }
    return row.data();
  });
}

class BenchApp : public PhotoFixture {
 public:
  void TestBody() override {}

  bool start(int photos, std::string* why) {
    SetUp();
    if (::testing::Test::HasFatalFailure()) return false;
    photos_ = photos;
    const std::string jpeg = cameraJpeg();
    if (jpeg.empty() || jpeg.size() > size_t(FotosViewController::kMaxPhotoBytes)) {
      *why = "the camera picture does not fit a photo object: " + std::to_string(jpeg.size()) + " bytes";
      return false;
    }
    seedTaskAndComment(1);
    for (int n = 0; n < photos; ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "0A000000-0000-4000-8000-%012d", n + 1);
      seedPhoto(id, olga_, "Olga", jpeg, 20 + n);
      if (::testing::Test::HasFatalFailure()) return false;
    }
    if (!signIn("ana@tienda.mx")) return false;
    placeholder_ = Fotos{}.image;
    return true;
  }
  void stop() {
    leave();
    TearDown();
  }

  // Opens the list and waits until every row shows its own picture; `hold` gets the longest
  // main-queue hold meanwhile, `grown` the resident size grown while the list shows them.
  bool open(double* hold, double* grown) {
    const uint64_t before = vod::testing::ownStatusBytes("VmRSS");
    bool shown = false;
    {
      MainQueueProbe probe;
      std::shared_ptr<FotosViewController> screen = openFotosAsRoot();
      shown = screen && driver().runUntil(
                            [&] {
                              const auto& rows = screen->fotos();
                              return rows.size() == size_t(photos_) &&
                                     FotosViewController::picturesBeingDecoded() == 0 &&
                                     std::none_of(rows.begin(), rows.end(), [&](const auto& row) {
                                       return row->image == placeholder_;
                                     });
                            },
                            kWait);
      *hold = probe.longestMilliseconds();
    }
    const uint64_t after = vod::testing::ownStatusBytes("VmRSS");
    *grown = after > before ? double(after - before) : 0;
    return shown;
  }

  // Shows a screen of nothing, letting go of the list and its rows.
  void leave() {
    onMain([&] { driver().setRoot(std::make_shared<uikit::ViewController>()); });
    pump();
  }

 private:
  int photos_ = 0;
  std::shared_ptr<const uikit::Image> placeholder_;
};

void BM_OpenFotos(benchmark::State& state) {
  const int photos = int(state.range(0));
  BenchApp app;
  std::string why = "could not set up the backend, the user and the photos";
  if (!app.start(photos, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  double longest = 0, grownMost = 0;
  for (auto _ : state) {
    state.PauseTiming();
    app.leave();
    state.ResumeTiming();
    double hold = 0, grown = 0;
    if (!app.open(&hold, &grown)) {
      state.SkipWithError("the list did not show every photo");
      break;
    }
    longest = std::max(longest, hold);
    grownMost = std::max(grownMost, grown);
  }
  state.counters["photos"] = photos;
  state.counters["longest_main_hold_ms"] = longest;
  state.counters["resident_growth_per_photo_mib"] = grownMost / photos / (1024.0 * 1024.0);
  state.SetItemsProcessed(state.iterations() * photos);
  app.stop();
}
// The baseline (1 photo) and a comment of 30.
BENCHMARK(BM_OpenFotos)
    ->Arg(1)
    ->Arg(30)
    ->Iterations(vod::bench::fullOrSmoke<benchmark::IterationCount>(3, 1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod::app::testing
