// The photo list's end-to-end fixture: TaskFixture with the storage pointed at this test's backend,
// a camera picture on disk, and a task of Olga's (level 1) assigned to Ana (level 5) with a comment
// on it, whose photo list the tests open, fill and read back.
#pragma once

#include "app/FotosViewController.h"
#include "app/UserDatabase.h"
#include "auth/VODAuth.h"
#include "backend/storage/StorageService.h"
#include "platform/uikit/Image.h"
#include "storage/VODStorageUtils.h"
#include "tests/app/TaskFixture.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace vod::app::testing {

// A picture of random pixels (which JPEG compresses badly), as the JPEG file a camera would give.
inline std::string noiseJpeg(int width, int height) {
  std::minstd_rand rng(7);
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3);
  for (auto& p : pixels) p = uint8_t(rng() >> 8);
  auto image = uikit::Image::imageWithPixels(width, height, 3, std::move(pixels));
  return image ? image->jpegRepresentation(FotosViewController::kUploadQuality).value_or("") : std::string();
}

class PhotoFixture : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    // The storage host is read once per process; each test's backend has its own port.
    VODStorageUtils::setStorageHost(backend_->clientConfig().storageHost());
    jpegFile_ = root_ / "foto.jpg";
    std::ofstream(jpegFile_, std::ios::binary) << gradientJpeg(32, 24);
  }

  // Olga (level 1) owns the task T, assigned to Ana (level 5); C is a comment on it, with "Foto"
  // `foto`.
  void seedTaskAndComment(int64_t foto = 0) {
    olga_ = addUser("olga@tienda.mx", "Olga", 1, "Gerente");
    ana_ = addUser("ana@tienda.mx", "Ana", 5, "Supervisor");
    ASSERT_FALSE(olga_.empty());
    ASSERT_FALSE(ana_.empty());
    seedTask(task_, olga_, ana_, "Piso", 0, 1000);
    write("/comments/" + task_ + "/" + comm_, Dictionary{{"Comment", Value("Listo")},
                                                         {"Author", Value("Ana")},
                                                         {"Date", Value("Mon Mar 05 2018 09:07")},
                                                         {"Foto", Value(foto)},
                                                         {"TimeStamp", Value(10)}});
  }

  const std::string& bucket() const { return backend_->clientConfig().identity.storageBucket; }
  // The storage name of the photo `id` of C.
  std::string objectName(const std::string& id) const {
    return "tasks/" + task_ + "/" + comm_ + "/" + id + ".jpg";
  }
  bool objectExists(const std::string& id) {
    return backend_->storage().object(bucket(), objectName(id)).has_value();
  }
  // Where the photo records of C are kept, and the record of the photo `id`.
  std::string photos() const { return "/fotos/" + task_ + "/" + comm_; }
  std::string photoPath(const std::string& id) const { return photos() + "/" + id; }
  // The "Foto" flag of C.
  Value foto() const { return read("/comments/" + task_ + "/" + comm_ + "/Foto"); }
  // The photo `id` is stored whole, once: its object, its record (Ana's) and C's "Foto"; nothing
  // else is stored.
  void expectStoredWhole(const std::string& id) {
    EXPECT_TRUE(objectExists(id));
    EXPECT_EQ(backend_->storage().objectCount(), 1u);
    Value records = read(photos());
    ASSERT_TRUE(records.isDictionary()) << records.description();
    EXPECT_EQ(records.asDictionary().size(), 1u);
    EXPECT_EQ(read(photoPath(id) + "/OwnerID"), Value(ana_));
    EXPECT_EQ(foto(), Value(1));
  }

  // Stores "taskid" and "commid" and shows the scene "fotos" as the only screen.
  std::shared_ptr<FotosViewController> openFotosAsRoot(const std::string& taskId, const std::string& commId) {
    return onMain([&] {
      UserDefaults::standard()->setObject("taskid", Value(taskId));
      UserDefaults::standard()->setObject("commid", Value(commId));
      auto screen = instantiateMainScene(kFotosScene);
      driver().setRoot(screen);
      return std::dynamic_pointer_cast<FotosViewController>(screen);
    });
  }
  std::shared_ptr<FotosViewController> openFotosAsRoot() { return openFotosAsRoot(task_, comm_); }

  // Opens the photo list of C on the review of T (as the review's row does) and waits until its
  // camera takes input.
  std::shared_ptr<FotosViewController> openFotosOverReview() {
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

  // A photo record of C and, unless `bytes` is nullopt, its object (stored past the rules).
  void seedPhoto(const std::string& id, const std::string& ownerId, const std::string& ownerName,
                 const std::optional<std::string>& bytes, int64_t stamp = 20) {
    write(photoPath(id), Dictionary{{"Owner", Value(ownerName)},
                                    {"OwnerID", Value(ownerId)},
                                    {"FotoID", Value(id)},
                                    {"Date", Value("Tue Mar 06 2018 10:00")},
                                    {"TimeStamp", Value(stamp)}});
    if (!bytes) return;
    auto seeded = backend_->storage().seedObject(bucket(), objectName(id), *bytes);
    ASSERT_TRUE(std::holds_alternative<backend::StorageObject>(seeded));
  }

  // The photo ids the table shows, top row first.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (auto& row : driver().rows("table")) out.push_back(row["txtID"]);
    return out;
  }
  // Selects the row showing `id` in the photo list on top.
  bool choose(const std::string& id) {
    std::vector<std::string> ids = listed();
    auto found = std::find(ids.begin(), ids.end(), id);
    return found != ids.end() && driver().selectRow("table", found - ids.begin());
  }

  // Takes a picture from `file` (by default the fixture's JPEG) with the camera of the photo list
  // on top, and waits until it is read and fitted off the main queue (and kept, or told of).
  bool takePhoto(const std::filesystem::path& file) {
    return driver().tap("btFotos") && driver().photoFromFile(file) &&
           driver().runUntil([] { return FotosViewController::picturesBeingPrepared() == 0; }, kWait);
  }
  bool takePhoto() { return takePhoto(jpegFile_); }

  // Signs the person out as "Cerrar sesión" does, and shows the login.
  void signOut() {
    onMain([&] {
      userDatabaseWillSignOut();
      ASSERT_FALSE(VODAuth::auth()->signOut());
      showScene(instantiateMainScene(kLoginScene), kLoginScene);
    });
  }

  // The row of `id` in the list on top, if it is listed.
  std::optional<uikit::testing::Driver::Row> rowOf(const std::string& id) {
    for (auto& row : driver().rows("table"))
      if (row["txtID"] == id) return row;
    return std::nullopt;
  }

  // Takes a picture on the photo list on top (`screen`) and returns its id ("" on a failure), once
  // its row shows that it waits.
  std::string takeWaitingPhoto(const std::shared_ptr<FotosViewController>& screen) {
    if (!takePhoto()) return {};
    std::string id =
        onMain([&] { return screen->fotos().empty() ? std::string() : screen->fotos().back()->imgID; });
    EXPECT_TRUE(driver().runUntil(
        [&] {
          auto row = rowOf(id);
          return row && (*row)["txtEstado"] == FotosViewController::kWaiting;
        },
        kWait))
        << driver().dump();
    return id;
  }

  std::string olga_, ana_;
  std::string task_ = taskId(1);
  std::string comm_ = "-Ncomm00000000000001";
  std::filesystem::path jpegFile_;
};

} // namespace vod::app::testing
