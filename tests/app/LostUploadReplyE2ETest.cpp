// A photo whose upload's last reply is lost on the way back: the storage service stores the object
// and then drops the connection instead of answering the finalize. The app's photo list still ends
// with the photo stored, one record pointing at it, the comment flagged, and no object without a
// record.
#include "app/FotosViewController.h"
#include "backend/storage/StorageService.h"
#include "tests/app/PhotoFixture.h"

#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

class LostUploadReplyE2ETest : public PhotoFixture {};

TEST_F(LostUploadReplyE2ETest, APhotoWhoseFinalizeReplyIsLostIsStoredRecordedOnceAndNotOrphaned) {
  ASSERT_NO_FATAL_FAILURE(seedTaskAndComment());
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosAsRoot();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(
      driver().runUntil([&] { return screen->photoCheckDone() && !screen->author().empty(); }, kWait));

  backend_->storage().dropNextFinalizeReply(1);
  ASSERT_TRUE(takePhoto());
  std::string id =
      onMain([&] { return screen->fotos().empty() ? std::string() : screen->fotos().back()->imgID; });
  ASSERT_FALSE(id.empty());
  std::string record = "/fotos/" + task_ + "/" + comm_ + "/" + id;
  ASSERT_TRUE(driver().runUntil(
      [&] { return screen->uploadsRunning() == 0 && read(record).isDictionary() && foto() == Value(1); },
      kWait))
      << "uploads running: " << screen->uploadsRunning() << ", record: " << read(record).description();

  // Stored once, under the name the record points at; nothing else stored, one record.
  EXPECT_TRUE(objectExists(id));
  EXPECT_EQ(backend_->storage().objectCount(), 1u);
  Value records = read(photos());
  ASSERT_TRUE(records.isDictionary());
  EXPECT_EQ(records.asDictionary().size(), 1u);
  EXPECT_EQ(backend_->storage().uploadSessionCount(), 0u);
  // Listed once.
  EXPECT_EQ(onMain([&] { return screen->fotos().size(); }), 1u);
}

} // namespace
} // namespace vod::app::testing
