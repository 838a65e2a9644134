// The app while the backend cannot be reached: no screen holds the person longer than the app's
// bound, and its ways out work; a task created meanwhile ends its form, is shown after the app is
// closed and opened again offline, lands once when the backend is back, and waits for its own
// person on a shared device; a photo taken meanwhile lands once, or is reported failed wherever
// the person is, free to take it again, and nothing is left half-stored (no record without its
// object, no "Foto" 1 without a record).
#include "app/FotoReviewViewController.h"
#include "app/FotosViewController.h"
#include "app/NewTaskViewController.h"
#include "app/ReviewTaskViewController.h"
#include "backend/database/AppRules.h"
#include "backend/storage/StorageService.h"
#include "storage/VODStorage.h"
#include "tests/app/PhotoFixture.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod::app::testing {
namespace {

// The app's storage rules, refusing every upload while `refusing` holds: a photo that cannot be
// uploaded, whichever of the app's attempts reaches the backend first (one begun before the backend
// stopped may still be on its way when a fresh one starts).
class UploadsRefused : public backend::StorageRuleSet {
 public:
  explicit UploadsRefused(std::function<FNodePtr()> databaseRoot)
      : app_(std::move(databaseRoot), backend::kLocalDeveloperUid) {}
  bool allows(Operation operation, const std::string& name,
              const std::optional<std::string>& uid) const override {
    if (refusing.load() && (operation == Operation::kCreate || operation == Operation::kOverwrite))
      return false;
    return app_.allows(operation, name, uid);
  }
  bool allowsDelete(const std::string& name, const std::optional<std::string>& uid,
                    const std::string& uploader) const override {
    return app_.allowsDelete(name, uid, uploader);
  }
  bool acceptsBytes(const std::string& name, std::string_view bytes, bool complete) const override {
    return app_.acceptsBytes(name, bytes, complete);
  }
  std::atomic<bool> refusing{true};

 private:
  backend::AppStorageRules app_;
};

class OfflineE2ETest : public PhotoFixture {
 protected:
  // From here on the backend refuses every upload (403), until the returned rules stop refusing.
  std::shared_ptr<UploadsRefused> refuseUploads() {
    auto rules = std::make_shared<UploadsRefused>([this] { return backend_->database().root(ns()); });
    backend_->storage().setRuleSet(bucket(), rules);
    return rules;
  }

  // Waits until touches are taken again; the bound is the app's, the wait a generous one.
  bool touchesComeBack() {
    return driver().runUntil([&] { return !ignoring(); }, kWait);
  }

  // Everything stored for C is whole: each record names a stored object, and "Foto" is 1 exactly
  // when a record is there. Returns the records' ids.
  std::vector<std::string> storedPhotos() {
    std::vector<std::string> ids;
    Value records = read(photos());
    if (records.isDictionary())
      for (const auto& [id, record] : records.asDictionary()) {
        EXPECT_TRUE(objectExists(id)) << id;
        ids.push_back(id);
      }
    EXPECT_EQ(backend_->storage().objectCount(), ids.size());
    EXPECT_EQ(foto(), Value(ids.empty() ? 0 : 1));
    return ids;
  }

  void createTaskOffline(const std::string& title);
  void expectOneTaskLanded(const std::string& title);
};

// The task `id` of Ana for Beto landed whole, once: its three copies alike and its marker.
void OfflineE2ETest::expectOneTaskLanded(const std::string& title) {
  Value global = read("/tasks/global");
  ASSERT_EQ(global.size(), 1u) << global.description();
  std::string id = global.asDictionary().entries().front().first;
  EXPECT_EQ(global[id]["Title"], Value(title));
  EXPECT_EQ(global[id]["OwnerName"], Value("Ana"));
  EXPECT_EQ(childCount("/tasks/by-owner/" + me_), 1u);
  EXPECT_EQ(childCount("/tasks/by-user/beto0001"), 1u);
  EXPECT_EQ(read("/tasks/by-owner/" + me_ + "/" + id), global[id]);
  EXPECT_EQ(read("/tasks/by-user/beto0001/" + id), global[id]);
  EXPECT_EQ(childCount("/notificaciones/beto0001/" + me_), 1u);
  EXPECT_EQ(read("/notificaciones/beto0001/" + me_ + "/" + id), Value("true"));
}

// Ana, signed in with the tab bar settled, fills the new-task form for Beto and taps "Asignar"
// while the backend is away; the form ends as after an answer and her list shows the task.
void OfflineE2ETest::createTaskOffline(const std::string& title) {
  seedUser("beto0001", "Beto", 10);
  openNewTaskFor("Beto");
  ASSERT_TRUE(driver().type("txtDescrip", title));
  ASSERT_TRUE(driver().type("txtDes", "Contar cajas"));
  std::weak_ptr<NewTaskViewController> form =
      std::dynamic_pointer_cast<NewTaskViewController>(driver().topController());
  ASSERT_TRUE(form.lock());

  stopBackend();
  ASSERT_TRUE(driver().tap("btAsignar"));
  // The database keeps the write: the person is free, the form is done, and no second task can be
  // typed in a form they believe cancelled.
  ASSERT_TRUE(driver().runUntil([&] { return form.expired() && !ignoring(); }, kWait)) << driver().dump();
  EXPECT_EQ(topTitle(), "Pendientes");
  EXPECT_TRUE(driver().runUntil([&] { return titles() == std::vector<std::string>{title}; }, kWait))
      << driver().dump();
}

TEST_F(OfflineE2ETest, ATaskCreatedOfflineEndsTheFormIsShownAfterARelaunchOfflineAndLandsOnce) {
  ASSERT_TRUE(signUp(5));
  ASSERT_TRUE(showTabBarAndSettle());
  createTaskOffline("Inventario");

  // The app is closed and opened again while the backend is still away: the task the person saw
  // is still there.
  relaunch();
  showTabBar();
  EXPECT_TRUE(driver().runUntil(
      [&] { return titles() == std::vector<std::string>{"Inventario"} && !ignoring(); }, kWait))
      << driver().dump();

  startBackend();
  ASSERT_TRUE(driver().runUntil(
      [&] { return childCount("/tasks/global") == 1 && childCount("/notificaciones/beto0001/" + me_) == 1; },
      kWait));
  // And stays one: nothing arrives late.
  pump(std::chrono::milliseconds(1500));
  expectOneTaskLanded("Inventario");
  EXPECT_EQ(titles(), std::vector<std::string>{"Inventario"});
  EXPECT_FALSE(ignoring());
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
}

// A device shared by two people: what one kept offline waits for that person's next sign-in, is
// never sent under the other's, and the other never sees the first one's lists.
TEST_F(OfflineE2ETest, WritesKeptForOnePersonWaitForThatPersonAndAreNeverShownToTheNext) {
  ASSERT_TRUE(signUp(5));
  ASSERT_TRUE(showTabBarAndSettle());
  createTaskOffline("Inventario");
  ASSERT_TRUE(touchesComeBack());
  ASSERT_TRUE(driver().selectTab(3));
  ASSERT_TRUE(driver().tap("btCerrar"));
  EXPECT_FALSE(VODAuth::auth()->currentUser());

  startBackend();
  addUser("olga@tienda.mx", "Olga", 1, "Gerente");
  ASSERT_TRUE(signIn("olga@tienda.mx"));
  ASSERT_TRUE(showTabBarAndSettle());
  pump(std::chrono::milliseconds(2000));
  EXPECT_TRUE(titles().empty()) << driver().dump();
  EXPECT_EQ(childCount("/tasks/global"), 0u);
  EXPECT_EQ(childCount("/notificaciones/beto0001"), 0u);

  ASSERT_TRUE(touchesComeBack());
  ASSERT_TRUE(driver().selectTab(3));
  ASSERT_TRUE(driver().tap("btCerrar"));
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  ASSERT_TRUE(showTabBarAndSettle());
  ASSERT_TRUE(driver().runUntil(
      [&] { return childCount("/tasks/global") == 1 && childCount("/notificaciones/beto0001/" + me_) == 1; },
      kWait));
  pump(std::chrono::milliseconds(1500));
  expectOneTaskLanded("Inventario");
}

TEST_F(OfflineE2ETest, APhotoTakenWhileTheBackendIsAwayFreesThePersonAndLandsOnceWhenItReturns) {
  seedTaskAndComment();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  std::weak_ptr<FotosViewController> screen = openFotosOverReview();
  ASSERT_TRUE(screen.lock());

  stopBackend();
  ASSERT_TRUE(takePhoto());
  EXPECT_EQ(onMain([&] { return screen.lock()->fotos().size(); }), 1u); // listed from the camera at once

  // The upload waits for the backend; the person does not.
  ASSERT_TRUE(touchesComeBack());
  EXPECT_EQ(onMain([&] { return screen.lock()->uploadsRunning(); }), 1u);
  ASSERT_TRUE(driver().tap("btCancelar"));
  EXPECT_TRUE(onMain([&] {
    return std::dynamic_pointer_cast<ReviewTaskViewController>(driver().topController()) != nullptr;
  }));

  startBackend();
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1); }, kWait));
  pump(std::chrono::milliseconds(1500));
  EXPECT_EQ(storedPhotos().size(), 1u);
  EXPECT_TRUE(touchesComeBack());
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
}

// The person stays on the list; when the backend returns it refuses the upload: the photo is
// reported failed and leaves the list, nothing is stored, and taking it again stores it once.
TEST_F(OfflineE2ETest, APhotoThatCannotBeUploadedIsReportedAndCanBeTakenAgain) {
  seedTaskAndComment();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosOverReview();
  ASSERT_TRUE(screen);

  stopBackend();
  ASSERT_TRUE(takePhoto());
  ASSERT_TRUE(touchesComeBack());
  EXPECT_EQ(onMain([&] { return screen->uploadsRunning(); }), 1u); // it waits for the backend
  std::shared_ptr<UploadsRefused> refused = refuseUploads();
  startBackend();
  ASSERT_TRUE(driver().runUntil([&] { return screen->uploadsRunning() == 0; }, kWait));
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << driver().dump();
  auto alert = driver().alert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "Foto");
  ASSERT_TRUE(driver().tapAlert("Cerrar"));
  EXPECT_TRUE(onMain([&] { return screen->fotos().empty(); }));

  pump(std::chrono::milliseconds(1000));
  EXPECT_TRUE(storedPhotos().empty());
  refused->refusing.store(false);
  ASSERT_TRUE(takePhoto());
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1); }, kWait));
  pump(std::chrono::milliseconds(1500));
  EXPECT_EQ(storedPhotos().size(), 1u);
  EXPECT_EQ(onMain([&] { return screen->fotos().size(); }), 1u);
  EXPECT_TRUE(touchesComeBack());
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
}

// The person leaves the photo list while the upload waits; the backend refuses it later: the
// person is told on the screen they are on, and nothing is stored.
TEST_F(OfflineE2ETest, APhotoThatFailsAfterThePersonLeftIsToldWhereTheyAre) {
  seedTaskAndComment();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  std::weak_ptr<FotosViewController> screen = openFotosOverReview();
  ASSERT_TRUE(screen.lock());

  stopBackend();
  ASSERT_TRUE(takePhoto());
  ASSERT_TRUE(touchesComeBack());
  ASSERT_TRUE(driver().tap("btCancelar"));
  ASSERT_EQ(topTitle(), "Revisar");
  refuseUploads();
  startBackend();
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << driver().dump();
  auto alert = driver().alert();
  EXPECT_EQ(alert->title, "Foto");
  EXPECT_EQ(alert->message, "La foto no se pudo guardar; intente de nuevo");
  ASSERT_TRUE(driver().tapAlert("Cerrar"));
  EXPECT_EQ(topTitle(), "Revisar");

  pump(std::chrono::milliseconds(1000));
  EXPECT_TRUE(storedPhotos().empty());
}

// Every screen that holds the person while it waits on the network gives the touches back within
// the app's bound when the backend is away, and its ways out work; the screen fills in later.
class BusyScreensE2ETest;
struct BusyCase {
  const char* name;
  // What is done while the backend is still there, then what is done once it has gone.
  std::function<void(BusyScreensE2ETest&)> before, offline;
  // The way out, and the title of the screen it leads to.
  std::function<bool(BusyScreensE2ETest&)> wayOut;
  const char* leadsTo;
};
void PrintTo(const BusyCase& busy, std::ostream* out) {
  *out << busy.name;
}

class BusyScreensE2ETest : public OfflineE2ETest, public ::testing::WithParamInterface<BusyCase> {
 public:
  using OfflineE2ETest::ana_;
  using OfflineE2ETest::choose;
  using OfflineE2ETest::driver;
  using OfflineE2ETest::ignoring;
  using OfflineE2ETest::listed;
  using OfflineE2ETest::openFotosOverReview;
  using OfflineE2ETest::seedPhoto;
  using OfflineE2ETest::showTabBar;
  using OfflineE2ETest::showTabBarAndSettle;
  const std::string photo_ = "0A000000-0000-4000-8000-000000000001";

  void openViewer() {
    seedPhoto(photo_, ana_, "Ana", gradientJpeg(8, 8));
    openFotosOverReview();
    ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 1 && !ignoring(); }, kWait));
    ASSERT_TRUE(choose(photo_));
    ASSERT_EQ(topTitle(), "Foto");
  }
  bool viewerDownloaded() {
    auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
    return viewer && driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait);
  }
};

const BusyCase kBusyCases[] = {
    {"PendingListOpenedOffline", [](BusyScreensE2ETest&) {}, [](BusyScreensE2ETest& t) { t.showTabBar(); },
     [](BusyScreensE2ETest& t) { return t.driver().selectTab(1); }, "Completadas"},
    {"PhotoViewerOpenedOffline",
     [](BusyScreensE2ETest& t) {
       t.seedPhoto(t.photo_, t.ana_, "Ana", gradientJpeg(8, 8));
       t.openFotosOverReview();
       ASSERT_TRUE(t.driver().runUntil([&] { return t.listed().size() == 1 && !t.ignoring(); }, kWait));
     },
     [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.choose(t.photo_)); },
     [](BusyScreensE2ETest& t) { return t.driver().tap("btRegresar"); }, "Fotos"},
    {"PhotoDeletedOffline",
     [](BusyScreensE2ETest& t) {
       t.openViewer();
       ASSERT_TRUE(t.viewerDownloaded());
     },
     [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.driver().tap("btElim")); },
     [](BusyScreensE2ETest& t) { return t.driver().tap("btRegresar"); }, "Fotos"},
    {"ReviewOpenedFromThePhotoListOffline", [](BusyScreensE2ETest& t) { t.openFotosOverReview(); },
     [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.driver().tap("btCancelar")); },
     [](BusyScreensE2ETest& t) { return t.driver().tap("btBack"); }, "Pendientes"},
    {"PickerOpenedOffline", [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.showTabBarAndSettle()); },
     [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.driver().tap("btAsignar")); },
     [](BusyScreensE2ETest& t) { return t.driver().tap("btCancelar"); }, "Pendientes"},
    {"CompletedListOpenedOffline", [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.showTabBarAndSettle()); },
     [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.driver().selectTab(1)); },
     [](BusyScreensE2ETest& t) { return t.driver().selectTab(0); }, "Pendientes"},
    {"UserListOpenedOffline", [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.showTabBarAndSettle()); },
     [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.driver().selectTab(2)); },
     [](BusyScreensE2ETest& t) { return t.driver().selectTab(3); }, "Extras"},
    {"ExtrasOpenedOffline", [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.showTabBarAndSettle()); },
     [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.driver().selectTab(3)); },
     [](BusyScreensE2ETest& t) { return t.driver().selectTab(0); }, "Pendientes"},
    {"SignInOffline",
     [](BusyScreensE2ETest& t) {
       ASSERT_TRUE(t.showTabBarAndSettle());
       ASSERT_TRUE(t.driver().selectTab(3));
       ASSERT_TRUE(t.driver().tap("btCerrar"));
       ASSERT_TRUE(t.driver().type("txtCorreo", "ana@tienda.mx"));
       ASSERT_TRUE(t.driver().type("txtPass", "secreta12"));
     },
     [](BusyScreensE2ETest& t) { ASSERT_TRUE(t.driver().tap("btLogin")); },
     [](BusyScreensE2ETest& t) {
       return t.driver().runUntil([&] { return t.driver().alert().has_value(); }, kWait) &&
              t.driver().tapAlert("Cerrar");
     },
     "Login"},
};

TEST_P(BusyScreensE2ETest, TouchesComeBackWithinTheBoundAndTheWayOutWorks) {
  const BusyCase& busy = GetParam();
  seedTaskAndComment();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  busy.before(*this);
  ASSERT_FALSE(HasFatalFailure());

  stopBackend();
  busy.offline(*this);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(touchesComeBack()) << driver().dump();
  ASSERT_TRUE(busy.wayOut(*this)) << driver().dump();
  EXPECT_TRUE(driver().runUntil([&] { return topTitle() == busy.leadsTo && !ignoring(); }, kWait))
      << driver().dump();
  startBackend();
}

INSTANTIATE_TEST_SUITE_P(Screens, BusyScreensE2ETest, ::testing::ValuesIn(kBusyCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vod::app::testing
