// A photo whose upload's last reply is lost on the way back: the storage service stores the object
// and then drops the connection instead of answering the finalize. The app's photo list still ends
// with the photo stored, one record pointing at it, the comment flagged, and no object without a
// record.
#include "app/FotosViewController.h"
#include "backend/storage/StorageService.h"
#include "storage/VODStorageUtils.h"
#include "tests/app/TaskFixture.h"

#include <fstream>
#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

class LostUploadReplyE2ETest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    // The storage host is read once per process; each test's backend has its own port.
    VODStorageUtils::setStorageHost(backend_->clientConfig().storageHost());
    jpegFile_ = root_ / "foto.jpg";
    std::ofstream(jpegFile_, std::ios::binary) << gradientJpeg(32, 24);
  }

  std::string task_ = taskId(1);
  std::string comm_ = "-Ncomm00000000000001";
  std::filesystem::path jpegFile_;
};

TEST_F(LostUploadReplyE2ETest, APhotoWhoseFinalizeReplyIsLostIsStoredRecordedOnceAndNotOrphaned) {
  std::string olga = addUser("olga@tienda.mx", "Olga", 1, "Gerente");
  std::string ana = addUser("ana@tienda.mx", "Ana", 5, "Supervisor");
  ASSERT_FALSE(olga.empty() || ana.empty());
  seedTask(task_, olga, ana, "Piso", 0, 1000);
  write("/comments/" + task_ + "/" + comm_, Dictionary{{"Comment", Value("Listo")},
                                                       {"Author", Value("Ana")},
                                                       {"Date", Value("Mon Mar 05 2018 09:07")},
                                                       {"Foto", Value(0)},
                                                       {"TimeStamp", Value(10)}});
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = onMain([&] {
    UserDefaults::standard()->setObject("taskid", Value(task_));
    UserDefaults::standard()->setObject("commid", Value(comm_));
    auto made = instantiateMainScene(kFotosScene);
    driver().setRoot(made);
    return std::dynamic_pointer_cast<FotosViewController>(made);
  });
  ASSERT_TRUE(screen);
  ASSERT_TRUE(
      driver().runUntil([&] { return screen->photoCheckDone() && !screen->author().empty(); }, kWait));

  backend_->storage().dropNextFinalizeReply(1);
  ASSERT_TRUE(driver().tap("btFotos") && driver().photoFromFile(jpegFile_));
  std::string id =
      onMain([&] { return screen->fotos().empty() ? std::string() : screen->fotos().back()->imgID; });
  ASSERT_FALSE(id.empty());
  std::string record = "/fotos/" + task_ + "/" + comm_ + "/" + id;
  ASSERT_TRUE(driver().runUntil(
      [&] {
        return screen->uploadsRunning() == 0 && read(record).isDictionary() &&
               read("/comments/" + task_ + "/" + comm_ + "/Foto") == Value(1);
      },
      kWait))
      << "uploads running: " << screen->uploadsRunning() << ", record: " << read(record).description();

  // Stored once, under the name the record points at; nothing else stored, one record.
  const std::string& bucket = backend_->clientConfig().identity.storageBucket;
  EXPECT_TRUE(backend_->storage().object(bucket, "tasks/" + task_ + "/" + comm_ + "/" + id + ".jpg"));
  EXPECT_EQ(backend_->storage().objectCount(), 1u);
  Value photos = read("/fotos/" + task_ + "/" + comm_);
  ASSERT_TRUE(photos.isDictionary());
  EXPECT_EQ(photos.asDictionary().size(), 1u);
  EXPECT_EQ(backend_->storage().uploadSessionCount(), 0u);
  // Listed once.
  EXPECT_EQ(onMain([&] { return screen->fotos().size(); }), 1u);
}

} // namespace
} // namespace vod::app::testing
