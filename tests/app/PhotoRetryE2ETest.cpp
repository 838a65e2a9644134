// A photo whose every upload the backend answers 404 (each upload session it opens is answered "no
// such session" at its first chunk, as a wrong storage route would: not a backend that restarted,
// which the photo answer suite covers): the photo stays kept on the device and goes on being tried,
// each try after a longer wait than the one before, and past a few tries its taker is told once, in
// Spanish, with the backend's reason.
#include "app/FotosViewController.h"
#include "app/PhotoQueue.h"
#include "app/UserDatabase.h"
#include "backend/storage/StorageService.h"
#include "platform/stores/Sandbox.h"
#include "tests/app/PhotoFixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace vod::app::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class PhotoRetryE2ETest : public PhotoFixture {
 protected:
  fs::path photoFolder() const {
    return Sandbox::documents() / "rivudiza" / userDatabaseSession(ana_) / "fotos";
  }
  size_t filesKept() const {
    size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(photoFolder(), ec); !ec && it != fs::directory_iterator(); ++it)
      ++count;
    return count;
  }
  // The upload sessions the backend was asked to open so far.
  size_t sessionsOpened() const {
    size_t count = 0;
    for (const backend::StorageSeenRequest& request : backend_->storage().requests())
      count += request.method == "POST" && request.query.find("uploadType=resumable") != std::string::npos;
    return count;
  }
  // A picture whose upload takes more than one chunk: its first chunk is not its finalize.
  fs::path picturePastOneChunk() {
    fs::path file = root_ / "grande.jpg";
    std::ofstream(file, std::ios::binary) << noiseJpeg(3200, 2400);
    return file;
  }
};

TEST_F(PhotoRetryE2ETest, APhotoAnswered404AtEveryTryIsToldOnceStaysKeptAndIsTriedLessAndLessOften) {
  ASSERT_NO_FATAL_FAILURE(seedTaskAndComment());
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosOverReview();
  ASSERT_TRUE(screen);
  fs::path file = picturePastOneChunk();
  backend_->storage().failNextChunks(1 << 30, 404);
  const Clock::time_point taken = Clock::now();
  ASSERT_TRUE(takePhoto(file)) << driver().dump();
  std::string id =
      onMain([&] { return screen->fotos().empty() ? std::string() : screen->fotos().back()->imgID; });
  ASSERT_FALSE(id.empty());
  auto q = onMain([] { return userPhotoQueue(); });
  ASSERT_TRUE(q);
  // The sessions of one try: the storage client opens a new one for each session lost, a few times.
  ASSERT_TRUE(driver().runUntil([&] { return sessionsOpened() > 0 && !onMain([&] { return q->sending(); }); },
                                std::chrono::seconds(60)));
  const size_t perTry = sessionsOpened();

  // The tries are spaced ever further: the waits after the first three add up to 2 + 4 + 8 s, so in
  // the 30 s after the take at most four tries went out (a try every few seconds would be six or
  // more).
  if (Clock::now() < taken + std::chrono::seconds(30))
    pump(std::chrono::ceil<std::chrono::milliseconds>(taken + std::chrono::seconds(30) - Clock::now()));
  const size_t inTheFirst30Seconds = sessionsOpened();

  // Told, once its tries are past a few, with the backend's status and message.
  ASSERT_TRUE(driver().runUntil([&] { return driver().alert().has_value(); }, std::chrono::seconds(60)))
      << "never told; sessions opened: " << sessionsOpened() << "\n"
      << driver().dump();
  auto alert = driver().alert();
  EXPECT_EQ(alert->title, "Foto");
  EXPECT_EQ(alert->message,
            "La foto aún no se pudo enviar (404: The chunk was not kept.); se seguirá intentando");
  EXPECT_LE(inTheFirst30Seconds, 4 * perTry);
  const size_t seen = sessionsOpened();
  ASSERT_TRUE(driver().tapAlert("Cerrar"));

  // Kept meanwhile: its files stay, its row waits, nothing of it is stored.
  EXPECT_EQ(filesKept(), 2u);
  auto row = rowOf(id);
  ASSERT_TRUE(row) << driver().dump();
  EXPECT_EQ((*row)["txtEstado"], FotosViewController::kWaiting);

  // And it goes on being tried, without another word.
  ASSERT_TRUE(driver().runUntil(
      [&] { return sessionsOpened() >= seen + perTry && !onMain([&] { return q->sending(); }); },
      std::chrono::seconds(60)))
      << "not tried again; sessions opened: " << sessionsOpened();
  pump(std::chrono::milliseconds(500));
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
  EXPECT_TRUE(onMain([&] { return q->isWaiting(id); }));
  EXPECT_EQ(filesKept(), 2u);
  EXPECT_EQ(backend_->storage().objectCount(), 0u);
  EXPECT_TRUE(read(photos()).isNull());
}

} // namespace
} // namespace vod::app::testing
