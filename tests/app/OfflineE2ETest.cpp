// The app while the backend cannot be reached: a task created and a photo taken meanwhile do not
// hold the person. Touches come back within a bounded time, the person can leave the screen, and
// when the backend is back the task lands once; the photo lands once, or is reported failed with
// the person free to take it again, and nothing is left half-stored (no record without its object,
// no "Foto" 1 without a record).
#include "app/FotosViewController.h"
#include "app/NewTaskViewController.h"
#include "app/ReviewTaskViewController.h"
#include "backend/storage/StorageService.h"
#include "storage/VODStorage.h"
#include "tests/app/PhotoFixture.h"

#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

class OfflineE2ETest : public PhotoFixture {
 protected:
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
};

TEST_F(OfflineE2ETest, ATaskCreatedWhileTheBackendIsAwayFreesThePersonAndLandsOnceWhenItReturns) {
  ASSERT_TRUE(signUp(5));
  seedUser("beto0001", "Beto", 10);
  ASSERT_TRUE(showTabBarAndSettle());
  openNewTaskFor("Beto");
  ASSERT_TRUE(driver().type("txtDescrip", "Inventario"));
  ASSERT_TRUE(driver().type("txtDes", "Contar cajas"));
  std::weak_ptr<NewTaskViewController> form =
      std::dynamic_pointer_cast<NewTaskViewController>(driver().topController());
  ASSERT_TRUE(form.lock());

  stopBackend();
  ASSERT_TRUE(driver().tap("btAsignar"));

  // The write waits for the backend; the person does not.
  ASSERT_TRUE(touchesComeBack());
  EXPECT_TRUE(onMain([&] { return form.lock() && form.lock()->isWriting(); }));
  // The form writes no second task meanwhile.
  EXPECT_FALSE(onMain(
      [&] { return std::dynamic_pointer_cast<uikit::Button>(driver().find("btAsignar"))->isEnabled(); }));
  ASSERT_TRUE(driver().tap("btCancelar"));
  EXPECT_EQ(topTitle(), "Asignar");
  ASSERT_TRUE(driver().back());
  EXPECT_EQ(topTitle(), "Pendientes");
  EXPECT_TRUE(driver().runUntil([&] { return form.expired(); }, kWait));

  startBackend();
  ASSERT_TRUE(driver().runUntil(
      [&] {
        Value global = read("/tasks/global");
        if (!global.isDictionary() || global.size() != 1) return false;
        std::string id = global.asDictionary().entries().front().first;
        return read("/notificaciones/beto0001/" + me_ + "/" + id) == Value("true");
      },
      kWait));
  // And stays one: nothing arrives late.
  pump(std::chrono::milliseconds(1500));
  Value global = read("/tasks/global");
  ASSERT_EQ(global.size(), 1u) << global.description();
  std::string id = global.asDictionary().entries().front().first;
  EXPECT_EQ(global[id]["Title"], Value("Inventario"));
  EXPECT_EQ(global[id]["OwnerName"], Value("Ana"));
  EXPECT_EQ(childCount("/tasks/by-owner/" + me_), 1u);
  EXPECT_EQ(childCount("/tasks/by-user/beto0001"), 1u);
  EXPECT_EQ(read("/tasks/by-owner/" + me_ + "/" + id), global[id]);
  EXPECT_EQ(read("/tasks/by-user/beto0001/" + id), global[id]);
  EXPECT_EQ(childCount("/notificaciones/beto0001/" + me_), 1u);
  // The pending list shows it.
  EXPECT_TRUE(driver().runUntil([&] { return titles() == std::vector<std::string>{"Inventario"}; }, kWait));
  EXPECT_FALSE(ignoring());
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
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

// The person stays on the list; the upload gives up before the backend is back: the photo is
// reported failed and leaves the list, nothing is stored, and taking it again stores it once.
TEST_F(OfflineE2ETest, APhotoThatCannotBeUploadedIsReportedAndCanBeTakenAgain) {
  seedTaskAndComment();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosOverReview();
  ASSERT_TRUE(screen);
  // The screen's uploads give up after a few seconds of retries instead of minutes.
  std::shared_ptr<VODStorage> storage = screen->storage().storage();
  ASSERT_TRUE(storage);
  storage->setMaxUploadRetryTime(4);

  stopBackend();
  ASSERT_TRUE(takePhoto());
  ASSERT_TRUE(touchesComeBack());
  ASSERT_TRUE(driver().runUntil([&] { return screen->uploadsRunning() == 0; }, kWait));
  auto alert = driver().alert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "Foto");
  ASSERT_TRUE(driver().tapAlert("Cerrar"));
  EXPECT_TRUE(onMain([&] { return screen->fotos().empty(); }));

  startBackend();
  storage->setMaxUploadRetryTime(600);
  pump(std::chrono::milliseconds(1000));
  EXPECT_TRUE(storedPhotos().empty());
  ASSERT_TRUE(takePhoto());
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1); }, kWait));
  pump(std::chrono::milliseconds(1500));
  EXPECT_EQ(storedPhotos().size(), 1u);
  EXPECT_EQ(onMain([&] { return screen->fotos().size(); }), 1u);
  EXPECT_TRUE(touchesComeBack());
  EXPECT_EQ(onMain([] { return uikit::Application::sharedApplication().unbalancedEnds(); }), 0u);
}

} // namespace
} // namespace vod::app::testing
