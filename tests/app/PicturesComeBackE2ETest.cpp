// Pictures come with the connection: the photo list and the photo viewer opened while the backend
// is away get their stored pictures once the device is back in touch with it, without leaving the
// screen, whether the storage client is still trying the download (in a long back-off) or has given
// up on it (past its maxDownloadRetryTime); the viewer's notice speaks of the connection only while
// the device is away, and tells a stored object that cannot be shown as what it is; and one picture
// that takes long to decode holds neither the other rows nor the viewer.
#include "app/FotoReviewViewController.h"
#include "app/Fotos.h"
#include "app/FotosViewController.h"
#include "platform/network/FetcherService.h"
#include "platform/uikit/testing/Pictures.h"
#include "storage/VODStorage.h"
#include "tests/app/PhotoFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vod::app::testing {
namespace {

constexpr char kFirst[] = "0A000000-0000-4000-8000-000000000001";
const std::vector<std::string> kPhotos = {kFirst, "0A000000-0000-4000-8000-000000000002",
                                          "0A000000-0000-4000-8000-000000000003"};
// The backend may take the database client's longest wait between tries (30 s) to be seen again.
constexpr std::chrono::seconds kBackWait{90};

// How the backend was away when it came back.
enum class Outage {
  // The storage client still tries the downloads, its next try far off (as after minutes away).
  InBackOff,
  // Longer than the storage's retry time: it has given up on them.
  PastRetryTime,
};

void PrintTo(Outage outage, std::ostream* out) {
  *out << (outage == Outage::InBackOff ? "still trying" : "given up");
}

std::string outageName(const ::testing::TestParamInfo<Outage>& info) {
  return info.param == Outage::InBackOff ? "StillTrying" : "GivenUp";
}

class PicturesComeBackE2ETest : public PhotoFixture {
 protected:
  void TearDown() override {
    // The storage's fetcher service lives as long as the process: its first wait goes back.
    if (service_) service_->setMinRetryInterval(std::chrono::seconds(1));
    PhotoFixture::TearDown();
  }

  // Sets the retry of the storage `screen` downloads with, for the outage: a first wait long past
  // any test's bound (InBackOff), or a retry time of 2 s (PastRetryTime).
  void setRetry(const VODStorageReference& storage, Outage outage) {
    std::shared_ptr<VODStorage> owner = storage.storage();
    if (outage == Outage::InBackOff) {
      service_ = owner->fetcherServiceForApp();
      service_->setMinRetryInterval(std::chrono::seconds(300));
    } else {
      owner->setMaxDownloadRetryTime(2);
    }
  }

  // The photo list of C opened as the only screen, its downloads retried as `outage` asks.
  std::shared_ptr<FotosViewController> openList(Outage outage) {
    return onMain([&] {
      UserDefaults::standard()->setObject("taskid", Value(task_));
      UserDefaults::standard()->setObject("commid", Value(comm_));
      auto screen = std::dynamic_pointer_cast<FotosViewController>(instantiateMainScene(kFotosScene));
      setRetry(screen->storage(), outage);
      driver().setRoot(screen);
      return screen;
    });
  }

  // The viewer of the photo `id` of C opened as the only screen, its download retried as `outage`
  // asks (nullopt: as the app does).
  std::shared_ptr<FotoReviewViewController> openViewer(const std::string& id,
                                                       std::optional<Outage> outage = std::nullopt) {
    return onMain([&] {
      UserDefaults::standard()->setObject("taskid", Value(task_));
      UserDefaults::standard()->setObject("commid", Value(comm_));
      UserDefaults::standard()->setObject("fID", Value(id));
      UserDefaults::standard()->setObject("fOwn", Value(olga_));
      auto screen =
          std::dynamic_pointer_cast<FotoReviewViewController>(instantiateMainScene(kFotoReviewScene));
      if (outage) setRetry(screen->storage(), *outage);
      driver().setRoot(screen);
      return screen;
    });
  }

  // C's photos (kPhotos, Olga's), listed once by Ana online (so the device holds their records);
  // then the list is left and the backend goes away.
  void listedOnceThenAway() {
    seedTaskAndComment(1);
    int64_t stamp = 20;
    for (const std::string& id : kPhotos) seedPhoto(id, olga_, "Olga", gradientJpeg(8, 8), stamp++);
    ASSERT_TRUE(signIn("ana@tienda.mx"));
    openFotosAsRoot();
    ASSERT_TRUE(driver().runUntil([&] { return listed().size() == kPhotos.size() && !ignoring(); }, kWait))
        << driver().dump();
    onMain([&] { driver().setRoot(std::make_shared<uikit::ViewController>()); });
    stopBackend();
  }

  // What the viewer's notice says ("" when it is hidden).
  std::string notice() {
    return onMain([&] {
      auto label = std::dynamic_pointer_cast<uikit::Label>(driver().find("txtAviso"));
      return label && !label->isHiddenInTree() ? label->text() : std::string();
    });
  }

  // Waits while the backend is away until the downloads have failed for good (PastRetryTime), or
  // gives their first try time to fail (InBackOff: the next is long off).
  template <class Done> void awayUntilTheDownloadsWait(Outage outage, Done done) {
    if (outage == Outage::PastRetryTime)
      ASSERT_TRUE(driver().runUntil(done, kWait)) << driver().dump();
    else
      pump(std::chrono::milliseconds(2000));
  }

  std::shared_ptr<FetcherService> service_;
};

class PicturesAfterAnOutage : public PicturesComeBackE2ETest, public ::testing::WithParamInterface<Outage> {};

// The list opened away from the backend lists the records the device holds, with placeholders; once
// the backend is back every row shows its picture, without leaving the list.
TEST_P(PicturesAfterAnOutage, EveryRowOfTheListGetsItsPicture) {
  ASSERT_NO_FATAL_FAILURE(listedOnceThenAway());
  auto screen = openList(GetParam());
  ASSERT_TRUE(screen);
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == kPhotos.size() && !ignoring(); }, kWait))
      << driver().dump();
  ASSERT_NO_FATAL_FAILURE(awayUntilTheDownloadsWait(
      GetParam(), [&] { return onMain([&] { return screen->downloadsUnderWay(); }) == 0; }));
  for (auto& row : driver().rows("table")) EXPECT_EQ(row["imgView"], "40x30") << row["txtID"];
  // The storage's own retry time as the app sets it: what comes next is a new download.
  onMain([&] { screen->storage().storage()->setMaxDownloadRetryTime(600); });

  startBackend();
  EXPECT_TRUE(driver().runUntil(
      [&] {
        auto rows = driver().rows("table");
        return rows.size() == kPhotos.size() &&
               std::all_of(rows.begin(), rows.end(), [](auto& row) { return row["imgView"] == "8x8"; });
      },
      kBackWait))
      << driver().dump();
  EXPECT_EQ(onMain([&] { return driver().topController(); }), screen);
}

// The viewer opened away from the backend says the picture will come with the connection; once the
// backend is back it shows the picture and the notice goes.
TEST_P(PicturesAfterAnOutage, TheViewerGetsItsPicture) {
  ASSERT_NO_FATAL_FAILURE(listedOnceThenAway());
  auto viewer = openViewer(kFirst, GetParam());
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(driver().runUntil([&] { return notice() == FotoReviewViewController::kNotAvailable; }, kWait))
      << driver().dump();
  ASSERT_NO_FATAL_FAILURE(
      awayUntilTheDownloadsWait(GetParam(), [&] { return onMain([&] { return viewer->downloadDone(); }); }));
  EXPECT_EQ(notice(), FotoReviewViewController::kNotAvailable);
  onMain([&] { viewer->storage().storage()->setMaxDownloadRetryTime(600); });

  startBackend();
  EXPECT_TRUE(driver().runUntil(
      [&] { return onMain([&] { return viewer->imgView()->image() != nullptr; }) && notice().empty(); },
      kBackWait))
      << driver().dump();
}

INSTANTIATE_TEST_SUITE_P(Outages, PicturesAfterAnOutage,
                         ::testing::Values(Outage::InBackOff, Outage::PastRetryTime), outageName);

// A stored object the viewer cannot show, opened online and opened away from the backend: online it
// is told as what it is at once; away, the notice speaks of the connection, and once the backend
// answers it tells what the object is, never that it will come "cuando haya conexión".
struct Unshowable {
  const char* name;
  std::string bytes;
  const char* told;
};

void PrintTo(const Unshowable& object, std::ostream* out) {
  *out << object.name;
}

std::vector<Unshowable> unshowables() {
  // A picture over the bound: a JPEG of 1,177,759 bytes (its start a whole picture, then padding).
  std::string large = uikit::testing::gradientJpeg(64, 48, 90);
  large.resize(1177759, '\0');
  // A picture cut short: the first half of a JPEG.
  std::string cut = uikit::testing::gradientJpeg(640, 480, 90);
  cut.resize(cut.size() / 2);
  return {{"OverTheBound", large, FotoReviewViewController::kStoredTooLarge},
          {"Damaged", cut, FotoReviewViewController::kStoredDamaged}};
}

class UnshowablePhoto : public PicturesComeBackE2ETest, public ::testing::WithParamInterface<Unshowable> {
 protected:
  void seed() {
    seedTaskAndComment(1);
    seedPhoto(kFirst, olga_, "Olga", GetParam().bytes);
    ASSERT_TRUE(signIn("ana@tienda.mx"));
  }
};

TEST_P(UnshowablePhoto, IsToldOnline) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto viewer = openViewer(kFirst);
  ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait));
  EXPECT_TRUE(driver().runUntil([&] { return notice() == GetParam().told; }, kWait)) << driver().dump();
  pump();
  EXPECT_EQ(notice(), GetParam().told);
  EXPECT_FALSE(onMain([&] { return viewer->imgView()->image() != nullptr; }));
}

TEST_P(UnshowablePhoto, IsToldOnceTheBackendAnswers) {
  ASSERT_NO_FATAL_FAILURE(seed());
  stopBackend();
  auto viewer = openViewer(kFirst);
  EXPECT_TRUE(driver().runUntil([&] { return notice() == FotoReviewViewController::kNotAvailable; }, kWait))
      << driver().dump();
  startBackend();
  EXPECT_TRUE(driver().runUntil([&] { return notice() == GetParam().told; }, kBackWait)) << driver().dump();
  pump();
  EXPECT_EQ(notice(), GetParam().told);
}

INSTANTIATE_TEST_SUITE_P(Objects, UnshowablePhoto, ::testing::ValuesIn(unshowables()),
                         [](const ::testing::TestParamInfo<Unshowable>& info) { return info.param.name; });

// One picture whose decode takes long (a small JPEG may declare a picture of many megapixels and
// take seconds in libjpeg, even to a thumbnail; here a decode that ends when the test lets it) holds
// one of the rows' workers: the other rows show their pictures meanwhile; and with every row's
// worker held, the viewer still shows its own.
TEST_F(PicturesComeBackE2ETest, APictureSlowToDecodeHoldsNoOther) {
  seedTaskAndComment(1);
  int64_t stamp = 20;
  for (const std::string& id : kPhotos) seedPhoto(id, olga_, "Olga", gradientJpeg(8, 8), stamp++);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  // The slow decode: it runs until the test ends (or lets it end).
  auto slowRunning = std::make_shared<std::atomic<bool>>(false);
  auto slowMayEnd = std::make_shared<std::atomic<bool>>(false);
  photoDecoders()->async([slowRunning, slowMayEnd] {
    *slowRunning = true;
    while (!*slowMayEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  struct LetItEnd {
    std::shared_ptr<std::atomic<bool>> flag;
    ~LetItEnd() { *flag = true; }
  } letItEnd{slowMayEnd};
  ASSERT_TRUE(driver().runUntil([&] { return slowRunning->load(); }, kWait));

  openFotosAsRoot();
  EXPECT_TRUE(driver().runUntil(
      [&] {
        auto rows = driver().rows("table");
        return rows.size() == kPhotos.size() &&
               std::all_of(rows.begin(), rows.end(), [](auto& row) { return row["imgView"] == "8x8"; });
      },
      kWait))
      << driver().dump();

  // Every row's worker held now: the viewer decodes on its own.
  photoDecoders()->suspend();
  struct Resume {
    ~Resume() { photoDecoders()->resume(); }
  } resume;
  ASSERT_TRUE(driver().runUntil([&] { return !ignoring(); }, kWait));
  ASSERT_TRUE(choose(kFirst));
  auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(
      driver().runUntil([&] { return onMain([&] { return viewer->imgView()->image() != nullptr; }); }, kWait))
      << driver().dump();
}

} // namespace
} // namespace vod::app::testing
