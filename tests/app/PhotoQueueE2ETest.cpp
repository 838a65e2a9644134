// Photos as a person meets them while the backend comes and goes: a photo taken is kept on the
// device in its taker's own folder until it is stored under the taker's sign-in (never under another
// person's, across a sign-out and a relaunch), a photo that cannot be kept is told at once, the list
// opened offline shows what the device holds, the viewer opened offline says the picture is not
// there yet, and a delete that fails is told.
#include "app/BusyToken.h"
#include "app/FotoReviewViewController.h"
#include "app/FotosViewController.h"
#include "app/UserDatabase.h"
#include "backend/storage/StorageService.h"
#include "platform/crypto/Crypto.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "tests/app/PhotoFixture.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vod::app::testing {
namespace {

namespace fs = std::filesystem;

// The texts the person reads.
constexpr char kWaiting[] = "Pendiente de enviar";
constexpr char kNotAvailable[] = "La foto aún no está disponible; se mostrará cuando haya conexión";
constexpr char kNotDeleted[] = "La foto no se pudo eliminar; intente de nuevo";
// The placeholder's size: a plain grey picture, the bundle having no "ImageName".
constexpr char kPlaceholder[] = "40x30";

class PhotoQueueE2ETest : public PhotoFixture {
 protected:
  // The uid in the ID token of each storage request that sent an object (the uploads' starts).
  std::vector<std::string> uploaders() {
    std::vector<std::string> uids;
    for (const auto& request : backend_->storage().requests()) {
      if (request.method != "POST") continue;
      std::string uid = "(no token)";
      for (const auto& [name, value] : request.headers) {
        std::string prefix = "Rivudiza ";
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower != "authorization" || value.rfind(prefix, 0) != 0) continue;
        std::string token = value.substr(prefix.size());
        size_t first = token.find('.'), second = token.find('.', first + 1);
        uid = "(bad token)";
        if (first == std::string::npos || second == std::string::npos) continue;
        auto payload = webSafeBase64Decode(token.substr(first + 1, second - first - 1));
        if (!payload) continue;
        auto claims = parseJson(std::string(payload->begin(), payload->end()));
        if (claims && claims.value().isDictionary() && claims.value().find("sub") &&
            claims.value().find("sub")->isString())
          uid = claims.value().find("sub")->asString();
      }
      uids.push_back(uid);
    }
    return uids;
  }

  // Where the photos of `uid` wait: beside the person's offline store.
  fs::path photoFolder(const std::string& uid) {
    return Sandbox::documents() / "rivudiza" / userDatabaseSession(uid) / "fotos";
  }
  std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  // The record of each photo of C and each object are there once, and "Foto" is 1.
  void expectStoredOnceBy(const std::string& id, const std::string& uid) {
    Value records = read(photos());
    ASSERT_TRUE(records.isDictionary()) << records.description();
    EXPECT_EQ(records.asDictionary().size(), 1u);
    EXPECT_EQ(read(photoPath(id) + "/OwnerID"), Value(uid));
    EXPECT_TRUE(objectExists(id));
    EXPECT_EQ(backend_->storage().objectCount(), 1u);
    EXPECT_EQ(foto(), Value(1));
  }

  // Ana opens a comment's photos and, the backend gone, takes a picture: its id ("" on a failure),
  // once its row shows that it waits; `screen` is the photo list.
  std::string anaTakesAPhotoOffline(std::shared_ptr<FotosViewController>& screen) {
    seedTaskAndComment();
    if (!signIn("ana@tienda.mx")) return {};
    screen = openFotosOverReview();
    if (!screen) return {};
    stopBackend();
    return takeWaitingPhoto(screen);
  }
};

TEST_F(PhotoQueueE2ETest, APhotoTakenOfflineWaitsForItsTakerAndIsNeverSentUnderTheNextPerson) {
  std::shared_ptr<FotosViewController> screen;
  std::string id = anaTakesAPhotoOffline(screen);
  ASSERT_FALSE(id.empty());
  // Kept in Ana's own folder, private to this user.
  fs::path folder = photoFolder(ana_);
  EXPECT_EQ(filesIn(folder), (std::vector<fs::path>{folder / (id + ".jpg"), folder / (id + ".json")}));
  EXPECT_EQ(modeOf(folder), 0700u);
  for (const fs::path& file : filesIn(folder)) EXPECT_EQ(modeOf(file), 0600u) << file;
  screen.reset();
  signOut();

  // The backend returns while nobody is signed in, then Olga signs in on the same device.
  startBackend();
  pump(std::chrono::milliseconds(3000));
  ASSERT_TRUE(signIn("olga@tienda.mx"));
  pump(std::chrono::milliseconds(4000));
  EXPECT_EQ(backend_->storage().objectCount(), 0u);
  EXPECT_TRUE(read(photos()).isNull());
  EXPECT_TRUE(uploaders().empty());
  // Nothing about Ana's photo is told to Olga.
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
  EXPECT_EQ(filesIn(folder).size(), 2u);
  signOut();

  // Ana is back: her photo is stored once, under her sign-in, and leaves the device.
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1); }, kWait)) << driver().dump();
  pump(std::chrono::milliseconds(1500));
  expectStoredOnceBy(id, ana_);
  for (const std::string& uid : uploaders()) EXPECT_EQ(uid, ana_);
  EXPECT_TRUE(driver().runUntil([&] { return filesIn(folder).empty(); }, kWait));
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
}

TEST_F(PhotoQueueE2ETest, APhotoTakenOfflineIsSentAfterTheAppIsClosedAndOpenedAgainOffline) {
  std::shared_ptr<FotosViewController> screen;
  std::string id = anaTakesAPhotoOffline(screen);
  ASSERT_FALSE(id.empty());
  screen.reset();

  relaunch();
  // Opened again while the backend is still away: the photo is listed from the device and waits.
  auto again = openFotosAsRoot();
  ASSERT_TRUE(again);
  ASSERT_TRUE(driver().runUntil(
      [&] {
        auto row = rowOf(id);
        return row && (*row)["txtEstado"] == kWaiting && (*row)["imgView"] == "32x24";
      },
      kWait))
      << driver().dump();

  startBackend();
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1); }, kWait)) << driver().dump();
  pump(std::chrono::milliseconds(1500));
  expectStoredOnceBy(id, ana_);
  // The row no longer waits, and is listed once.
  ASSERT_TRUE(driver().runUntil(
      [&] {
        auto row = rowOf(id);
        return row && (*row)["txtEstado"].empty();
      },
      kWait));
  EXPECT_EQ(listed(), std::vector<std::string>{id});
}

// Where the photo cannot be kept on the device (here its folder cannot be made), the person is told
// at once and nothing is listed or sent.
TEST_F(PhotoQueueE2ETest, APhotoThatCannotBeKeptIsToldAtOnce) {
  seedTaskAndComment();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosOverReview();
  ASSERT_TRUE(screen);
  fs::path folder = photoFolder(ana_);
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "not a folder";

  ASSERT_TRUE(takePhoto());
  auto alert = driver().alert();
  ASSERT_TRUE(alert) << driver().dump();
  EXPECT_EQ(alert->title, "Foto");
  EXPECT_EQ(alert->message, "La foto no se pudo guardar en el dispositivo; intente de nuevo");
  EXPECT_TRUE(onMain([&] { return screen->fotos().empty(); }));
  pump(std::chrono::milliseconds(1000));
  EXPECT_EQ(backend_->storage().objectCount(), 0u);
  EXPECT_TRUE(read(photos()).isNull());
}

// The list and the viewer opened offline, after a relaunch, show what the device holds.
class OfflineListCase : public PhotoQueueE2ETest {
 protected:
  const std::string olgas_ = "0A000000-0000-4000-8000-000000000001";
  const std::string mine_ = "0A000000-0000-4000-8000-000000000002";

  // Both photos were listed once online; then the backend goes and the app is opened again.
  void seenOnlineThenRelaunchedOffline() {
    seedTaskAndComment(1);
    seedPhoto(olgas_, olga_, "Olga", gradientJpeg(8, 8), 20);
    seedPhoto(mine_, ana_, "Ana", gradientJpeg(8, 8), 30);
    ASSERT_TRUE(signIn("ana@tienda.mx"));
    openFotosOverReview();
    ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 2 && !ignoring(); }, kWait));
    stopBackend();
    relaunch();
  }
};

TEST_F(OfflineListCase, FotosOpenedOfflineListsTheRecordsWithPlaceholders) {
  seenOnlineThenRelaunchedOffline();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t bounds = onMain([] { return TouchHold::boundsReached(); });
  auto screen = openFotosAsRoot();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 2 && !ignoring(); }, kWait))
      << driver().dump();
  // The rows the device holds take touches at once: no picture download holds the person offline.
  EXPECT_EQ(onMain([] { return TouchHold::boundsReached(); }), bounds) << "a download held the person";
  const std::string placeholder = kPlaceholder;
  auto rows = driver().rows("table");
  EXPECT_EQ(rows[0]["txtID"], olgas_);
  EXPECT_EQ(rows[0]["txtOwner"], "Olga");
  EXPECT_EQ(rows[1]["txtID"], mine_);
  EXPECT_EQ(rows[1]["txtOwner"], "Ana");
  for (auto& row : rows) EXPECT_EQ(row["imgView"], placeholder) << row["txtID"];

  // The pictures come with the backend.
  startBackend();
  EXPECT_TRUE(driver().runUntil(
      [&] {
        auto now = driver().rows("table");
        return now.size() == 2 && now[0]["imgView"] == "8x8" && now[1]["imgView"] == "8x8";
      },
      kWait))
      << driver().dump();
}

TEST_F(OfflineListCase, TheViewerOpenedOfflineSaysThePictureIsNotAvailableYet) {
  seenOnlineThenRelaunchedOffline();
  ASSERT_FALSE(HasFatalFailure());
  openFotosAsRoot();
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 2 && !ignoring(); }, kWait));
  ASSERT_TRUE(choose(mine_));
  auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer);
  auto notice = [&] {
    return onMain([&] {
      auto label = std::dynamic_pointer_cast<uikit::Label>(driver().find("txtAviso"));
      return label && !label->isHiddenInTree() ? label->text() : std::string();
    });
  };
  EXPECT_TRUE(driver().runUntil([&] { return notice() == kNotAvailable; }, kWait)) << driver().dump();
  EXPECT_FALSE(onMain([&] { return viewer->imgView()->image() != nullptr; }));

  startBackend();
  EXPECT_TRUE(driver().runUntil(
      [&] { return onMain([&] { return viewer->imgView()->image() != nullptr; }) && notice().empty(); },
      kWait))
      << driver().dump();
}

TEST_F(PhotoQueueE2ETest, AFailedDeleteIsToldAndKeepsThePhoto) {
  seedTaskAndComment(1);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  const std::string id = "0A000000-0000-4000-8000-000000000001";
  seedPhoto(id, ana_, "Ana", gradientJpeg(8, 8));
  openFotosAsRoot();
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 1 && !ignoring(); }, kWait));
  ASSERT_TRUE(choose(id));
  auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait));

  // A refusal (403) and a server failure (500) alike.
  for (int status : {500, 403}) {
    SCOPED_TRACE(status);
    backend_->storage().failNext(1, status);
    ASSERT_TRUE(driver().tap("btElim"));
    ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, kWait)) << driver().dump();
    auto alert = driver().alert();
    EXPECT_EQ(alert->title, "Foto");
    EXPECT_EQ(alert->message, kNotDeleted);
    ASSERT_TRUE(driver().tapAlert("Cerrar"));
    // Still on the viewer, the photo whole.
    EXPECT_EQ(driver().topController(), viewer);
    EXPECT_TRUE(objectExists(id));
    EXPECT_TRUE(read(photoPath(id)).isDictionary());
    EXPECT_EQ(foto(), Value(1));
    pump();
  }
}

} // namespace
} // namespace vod::app::testing
