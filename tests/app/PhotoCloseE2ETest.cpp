// A picture chosen for a photo while the app closes: its preparation (read and fitted off the main
// queue) is still under way when the delegate hears of the termination. The termination keeps it in
// the person's photo folder before it returns (the process exits right after, and whatever is still
// on its way ends with it), and the next launch stores it exactly once: one object, one record,
// the comment's "Foto" 1, and nothing left in the photo folder.
#include "app/AppDelegate.h"
#include "app/FotosViewController.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/ImagePicker.h"
#include "tests/app/PhotoFixture.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace vod::app::testing {
namespace {

namespace fs = std::filesystem;

// Holds the picture queue until it is opened: a preparation queued behind it is still under way.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class PhotoCloseE2ETest : public PhotoFixture {
 protected:
  void TearDown() override {
    // The picture queue never stays held past a case, whatever failed.
    if (gate_) gate_->open();
    uikit::ImagePickerController::pictureQueue()->sync([] {});
    PhotoFixture::TearDown();
  }

  fs::path photoFolder() const {
    return Sandbox::documents() / "rivudiza" / userDatabaseSession(ana_) / "fotos";
  }
  std::vector<std::string> filesKept() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(photoFolder(), ec))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<Gate> gate_;
};

TEST_F(PhotoCloseE2ETest, APictureBeingPreparedWhenTheAppEndsIsKeptAndStoredOnceAtTheNextLaunch) {
  ASSERT_NO_FATAL_FAILURE(seedTaskAndComment());
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  ASSERT_TRUE(openFotosOverReview());
  // The picture queue is held: the chosen picture's preparation waits behind it.
  gate_ = std::make_shared<Gate>();
  uikit::ImagePickerController::pictureQueue()->async([gate = gate_] { gate->wait(); });
  ASSERT_TRUE(driver().tap("btFotos"));
  ASSERT_TRUE(driver().photoFromFile(jpegFile_));
  ASSERT_EQ(onMain([] { return FotosViewController::picturesBeingPrepared(); }), 1u);

  // The person closes the app right after the pick. The held queue goes on only once the main
  // queue turns after the termination began: the termination itself must let it turn.
  onMain([&] {
    DispatchQueue::main()->async([gate = gate_] { gate->open(); });
    auto delegate = std::make_shared<AppDelegate>();
    delegate->applicationWillTerminate(uikit::Application::sharedApplication());
  });
  // What the process leaves on the device when it exits here: the photo, kept whole.
  EXPECT_EQ(onMain([] { return FotosViewController::picturesBeingPrepared(); }), 0u)
      << "the termination returned with the picture still being prepared";
  std::vector<std::string> kept = filesKept();
  ASSERT_EQ(kept.size(), 2u) << "the photo was not kept before the app ended";
  std::string id = fs::path(kept[0]).stem();
  EXPECT_EQ(kept, (std::vector<std::string>{id + ".jpg", id + ".json"}));

  // The next launch, signed in from the device, stores it once and keeps nothing of it.
  relaunch();
  ASSERT_TRUE(openFotosAsRoot());
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1) && filesKept().empty(); }, kWait))
      << driver().dump();
  pump(std::chrono::milliseconds(1000));
  ASSERT_NO_FATAL_FAILURE(expectStoredWhole(id));
  EXPECT_TRUE(filesKept().empty());
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
}

} // namespace
} // namespace vod::app::testing
