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
#include "storage/VODStorageUtils.h"
#include "tests/app/TaskFixture.h"

#include <fstream>
#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

class OfflineE2ETest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    // The storage host is read once per process; each test's backend has its own port.
    VODStorageUtils::setStorageHost(backend_->clientConfig().storageHost());
    jpegFile_ = root_ / "foto.jpg";
    std::ofstream(jpegFile_, std::ios::binary) << gradientJpeg(32, 24);
  }

  std::string topTitle() {
    return onMain([&] { return driver().topController()->title(); });
  }

  // The number of children at `path` (0 when there is nothing).
  size_t childCount(const std::string& path) {
    Value value = read(path);
    return value.isDictionary() ? value.size() : 0;
  }

  // Waits until touches are taken again; the bound is the app's, the wait a generous one.
  bool touchesComeBack() {
    return driver().runUntil([&] { return !ignoring(); }, kWait);
  }

  // From the pending list through the picker to the new-task screen, for the user named `name`.
  void openNewTaskFor(const std::string& name) {
    ASSERT_TRUE(driver().tap("btAsignar"));
    ASSERT_EQ(topTitle(), "Asignar");
    std::vector<uikit::testing::Driver::Row> rows;
    auto found = rows.end();
    ASSERT_TRUE(driver().runUntil(
        [&] {
          rows = driver().rows("table");
          found = std::find_if(rows.begin(), rows.end(), [&](auto& row) { return row["txtNombre"] == name; });
          return found != rows.end();
        },
        kWait));
    ASSERT_TRUE(driver().selectRow("table", found - rows.begin()));
    ASSERT_TRUE(driver().tapAlert("Aceptar"));
    ASSERT_EQ(topTitle(), "Nueva tarea");
    ASSERT_TRUE(driver().runUntil(
        [&] {
          auto button = std::dynamic_pointer_cast<uikit::Button>(driver().find("btAsignar"));
          return button && button->isEnabled();
        },
        kWait));
  }

  // Olga (level 1) owns the task T, assigned to Ana (level 5); C is a comment on it, "Foto" 0.
  void seedTaskAndComment() {
    olga_ = addUser("olga@tienda.mx", "Olga", 1, "Gerente");
    ana_ = addUser("ana@tienda.mx", "Ana", 5, "Supervisor");
    ASSERT_FALSE(olga_.empty());
    ASSERT_FALSE(ana_.empty());
    seedTask(task_, olga_, ana_, "Piso", 0, 1000);
    write("/comments/" + task_ + "/" + comm_, Dictionary{{"Comment", Value("Listo")},
                                                         {"Author", Value("Ana")},
                                                         {"Date", Value("Mon Mar 05 2018 09:07")},
                                                         {"Foto", Value(0)},
                                                         {"TimeStamp", Value(10)}});
  }
  std::string photos() const { return "/fotos/" + task_ + "/" + comm_; }
  Value foto() const { return read("/comments/" + task_ + "/" + comm_ + "/Foto"); }
  const std::string& bucket() const { return backend_->clientConfig().identity.storageBucket; }
  bool objectExists(const std::string& id) {
    return backend_->storage()
        .object(bucket(), "tasks/" + task_ + "/" + comm_ + "/" + id + ".jpg")
        .has_value();
  }

  // Opens the photo list of C on the review of T (as the review's row does) and waits until its
  // camera takes input.
  std::shared_ptr<FotosViewController> openFotos() {
    auto screen = onMain([&] {
      UserDefaults::standard()->setObject("taskid", Value(task_));
      UserDefaults::standard()->setObject("commid", Value(comm_));
      showScene(instantiateMainScene(kReviewScene), kReviewScene);
      showScene(instantiateMainScene(kFotosScene), kFotosScene);
      return std::dynamic_pointer_cast<FotosViewController>(driver().topController());
    });
    EXPECT_TRUE(screen);
    if (!screen) return nullptr;
    EXPECT_TRUE(driver().runUntil(
        [&] {
          auto camera = std::dynamic_pointer_cast<uikit::BarButtonItem>(driver().find("btFotos"));
          return screen->photoCheckDone() && camera && camera->isEnabled() && !ignoring();
        },
        kWait))
        << driver().dump();
    return screen;
  }
  bool takePhoto() { return driver().tap("btFotos") && driver().photoFromFile(jpegFile_); }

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

  void pump(std::chrono::milliseconds how_long) {
    driver().runUntil([] { return false; }, how_long);
  }

  std::string olga_, ana_;
  std::string task_ = taskId(1);
  std::string comm_ = "-Ncomm00000000000001";
  std::filesystem::path jpegFile_;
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
  std::weak_ptr<FotosViewController> screen = openFotos();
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
  auto screen = openFotos();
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
