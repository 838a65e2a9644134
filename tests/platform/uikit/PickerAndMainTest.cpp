/*
 * Drives the photo picker and application start-up, and checks what the delegates hear and in what
 * order. The picker tests present the picker from a screen, hand it files or a cancel through
 * Driver, and read what the screen collected. The start-up tests register a delegate under a name,
 * pass that name to applicationMain and compare the recorded steps; a run returns because the
 * activation step calls requestTermination. The journal, the lifecycle and the application objects
 * outlive a single test, so tests clear or reset them around a run.
 */
#include "platform/application/Application.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/uikit/ApplicationMain.h"
#include "platform/uikit/Storyboard.h"
#include "tests/platform/uikit/UikitTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

namespace vod::uikit {
namespace {

using testing::Driver;
using testing::onMain;

// A photo screen: presents the same picker each time; a picked photo is listed, then the picker is
// dismissed. Cancelling is left to the picker's default.
class PhotoScreen : public ViewController, public ImagePickerControllerDelegate {
 public:
  std::shared_ptr<ImagePickerController> picker = std::make_shared<ImagePickerController>();
  std::vector<std::shared_ptr<const Image>> photos;
  int appearances = 0;

  void viewDidLoad() override {
    // shared_from_this needs the screen to be owned by a shared_ptr already, which a constructor
    // could not count on; by viewDidLoad it is. The cast goes down to PhotoScreen first because
    // the delegate interface is a separate base of it.
    picker->setDelegate(std::static_pointer_cast<ImagePickerControllerDelegate>(
        std::static_pointer_cast<PhotoScreen>(shared_from_this())));
  }
  void viewDidAppear(bool) override { ++appearances; }
  void takePhoto() {
    picker->setSourceType(ImagePickerController::SourceType::Camera);
    presentViewController(picker, true, nullptr);
  }
  void imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController& p,
                                                          const MediaInfo& info) override {
    photos.push_back(info.at(kImagePickerControllerOriginalImage));
    p.dismissViewControllerAnimated(true, nullptr);
  }
};

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen = onMain([] { return std::make_shared<PhotoScreen>(); });
    driver.setRoot(screen);
    std::vector<uint8_t> pixels(20 * 10 * 3, 90);
    jpeg = folder.path() / "photo.jpg";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the bytes are written out before a test opens it. Binary mode keeps the JPEG bytes
    // from newline translation.
    std::ofstream(jpeg, std::ios::binary)
        << *Image::imageWithPixels(20, 10, 3, pixels)->jpegRepresentation(0.02);
    notPicture = folder.path() / "notes.txt";
    std::ofstream(notPicture) << "no picture here";
  }
  Driver driver;
  TempFolder folder;
  std::filesystem::path jpeg;
  std::filesystem::path notPicture;
  std::shared_ptr<PhotoScreen> screen;
};

TEST_F(PickerTest, APictureFileReachesTheDelegateAndTheScreenAppearsAgain) {
  EXPECT_FALSE(driver.photoFromFile(jpeg)); // no picker up
  onMain([&] { screen->takePhoto(); });
  EXPECT_EQ(driver.topController(), screen->picker);
  EXPECT_FALSE(driver.photoFromFile(notPicture)); // not a picture: the picker keeps waiting
  EXPECT_FALSE(driver.photoFromFile(folder.path() / "missing.png"));
  EXPECT_EQ(driver.topController(), screen->picker);
  EXPECT_TRUE(driver.photoFromFile(jpeg));
  // Decoded off the main queue: the picture reaches the delegate a turn or more later.
  ASSERT_TRUE(driver.runUntil([&] { return screen->photos.size() == 1; }));
  EXPECT_EQ(screen->photos[0]->width(), 20);
  EXPECT_EQ(screen->photos[0]->sourceFormat(), Image::Format::Jpeg);
  EXPECT_EQ(driver.topController(), screen);
  // One appearance from becoming the root, a second when the picker's dismissal uncovers the
  // screen: 1 + 1 = 2.
  EXPECT_EQ(screen->appearances, 2);
  // The same picker serves the next photo.
  onMain([&] { screen->takePhoto(); });
  // A PNG this time: the source format follows the file picked, even though takePhoto sets the
  // camera as source type.
  EXPECT_TRUE(driver.photoFromFile(std::string(VOD_UIKIT_FIXTURES_DIR) + "/rgb-3x2.png"));
  ASSERT_TRUE(driver.runUntil([&] { return screen->photos.size() == 2; }));
  EXPECT_EQ(screen->photos[1]->sourceFormat(), Image::Format::Png);
}

TEST_F(PickerTest, CancelDismissesThePickerByDefault) {
  onMain([&] { screen->takePhoto(); });
  // While interaction events are ignored the cancel is refused and the picker stays up, which is
  // why the same call succeeds once they are allowed again. The begin needs its matching end, or
  // later input would stay refused.
  onMain([] { Application::sharedApplication().beginIgnoringInteractionEvents(); });
  EXPECT_FALSE(driver.cancelPhoto());
  onMain([] { Application::sharedApplication().endIgnoringInteractionEvents(); });
  EXPECT_TRUE(driver.cancelPhoto());
  EXPECT_EQ(driver.topController(), screen);
  EXPECT_TRUE(screen->photos.empty());
  EXPECT_FALSE(driver.cancelPhoto());
}

// applicationMain over a registered delegate and the storyboard "Main".
struct MainJournal {
  // A function-local static, so the list is built on first use and lives until the process ends.
  // Lines from one test are still there in the next unless it clears them.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> journal;
    return journal;
  }
};

class StartScreen : public ViewController {
 public:
  void viewDidAppear(bool) override { MainJournal::lines().push_back("start appeared"); }
};

class TestAppDelegate : public ApplicationDelegate {
 public:
  bool applicationDidFinishLaunchingWithOptions(Application&, const Dictionary&) override {
    MainJournal::lines().push_back("launch");
    return true;
  }
  void applicationDidBecomeActive(Application&) override {
    MainJournal::lines().push_back("active");
    // Asked for from inside activation, so applicationMain returns once the launch steps are
    // through instead of running on.
    requestTermination();
  }
  void applicationWillTerminate(Application&) override { MainJournal::lines().push_back("terminate"); }
};

TEST(ApplicationMainTest, LaunchesShowsTheInitialSceneRunsAndTerminates) {
  registerApplicationDelegate("Test.AppDelegate", [] { return std::make_shared<TestAppDelegate>(); });
  Storyboard::registerScene("Main", "start",
                            {[](Storyboard&) { return std::make_shared<StartScreen>(); }, nullptr});
  // The delegate sets no window of its own, so applicationMain shows this scene; its appearance is
  // what puts "start appeared" between launch and activation.
  Storyboard::setInitialScene("Main", "start");
  const char* argv[] = {"app", "--data-dir", "/nowhere"};
  EXPECT_EQ(applicationMain(3, argv, "Test.AppDelegate"), 0);
  EXPECT_EQ(MainJournal::lines(),
            (std::vector<std::string>{"launch", "start appeared", "active", "terminate"}));
  EXPECT_EQ(ProcessInfo::arguments(), (std::vector<std::string>{"app", "--data-dir", "/nowhere"}));
  auto delegate = lifecycle().delegate();
  ASSERT_TRUE(delegate && delegate->window());
  EXPECT_TRUE(std::dynamic_pointer_cast<StartScreen>(delegate->window()->rootViewController()));
  // The app's delegate is the platform application's too: an opened URL reaches its callback.
  EXPECT_EQ(vod::Application::shared()->delegate(), delegate);
  std::string opened;
  // The lambda refers to the local `opened`, so the platform application's delegate is cleared
  // below before this test's variables go away.
  delegate->handleOpenURL = [&](vod::Application&, const std::string& url) {
    opened = url;
    return true;
  };
  vod::Application::shared()->setDelegate(delegate); // re-read: the callback was added after
  EXPECT_TRUE(vod::Application::shared()->openURL("test.app://done"));
  EXPECT_EQ(opened, "test.app://done");
  vod::Application::shared()->setDelegate(nullptr);
  onMain([] { Application::sharedApplication().reset(); });
  onMain([&] { delegate->setWindow(nullptr); });
}

// Records every life-cycle call; the first activation sends the platform application to the
// background, the return to the foreground ends the run.
class LifecycleAppDelegate : public ApplicationDelegate {
 public:
  bool applicationDidFinishLaunchingWithOptions(Application&, const Dictionary&) override {
    MainJournal::lines().push_back("launch " + stateName());
    auto window = std::make_shared<Window>(); // its own root: no scene of "Main" is shown
    window->setRootViewController(std::make_shared<ViewController>());
    setWindow(window);
    return true;
  }
  void applicationWillResignActive(Application&) override { MainJournal::lines().push_back("resign"); }
  void applicationDidEnterBackground(Application&) override {
    MainJournal::lines().push_back("background");
    // Going active from inside the background callback starts the return: the journal then reads
    // background, foreground, active.
    vod::Application::shared()->setApplicationState(vod::Application::State::kActive);
  }
  void applicationWillEnterForeground(Application&) override { MainJournal::lines().push_back("foreground"); }
  void applicationDidBecomeActive(Application&) override {
    MainJournal::lines().push_back("active " + stateName());
    // The first activation (count 1) goes to the background, the second (count 2) ends the run.
    // Without the count each activation would lead to another and the run would not end.
    if (++activations_ == 1) {
      vod::Application::shared()->setApplicationState(vod::Application::State::kBackground);
    } else {
      requestTermination();
    }
  }
  void applicationWillTerminate(Application&) override { MainJournal::lines().push_back("terminate"); }

 private:
  static std::string stateName() {
    switch (vod::Application::shared()->applicationState()) {
    case vod::Application::State::kActive:
      return "(active)";
    case vod::Application::State::kInactive:
      return "(inactive)";
    case vod::Application::State::kBackground:
      return "(background)";
    }
    return "?";
  }
  int activations_ = 0;
};

TEST(ApplicationMainTest, ThePlatformApplicationsStateChangesReachTheDelegate) {
  // Dropping the shared application and the journal's old lines lets this run begin afresh: launch
  // is then recorded as inactive, and the list holds only this run's seven lines.
  vod::Application::setSharedForTesting(nullptr);
  MainJournal::lines().clear();
  registerApplicationDelegate("Lifecycle.AppDelegate",
                              [] { return std::make_shared<LifecycleAppDelegate>(); });
  const char* argv[] = {"app"};
  EXPECT_EQ(applicationMain(1, argv, "Lifecycle.AppDelegate"), 0);
  EXPECT_EQ(MainJournal::lines(),
            (std::vector<std::string>{"launch (inactive)", "active (active)", "resign", "background",
                                      "foreground", "active (active)", "terminate"}));
  // After termination the delegate hears nothing more.
  vod::Application::shared()->setApplicationState(vod::Application::State::kBackground);
  // An empty call through onMain lets the main queue take a turn before the check, so a late
  // delivery would show up as a new last line.
  onMain([] {});
  EXPECT_EQ(MainJournal::lines().back(), "terminate");
  onMain([] { Application::sharedApplication().reset(); });
  vod::Application::setSharedForTesting(nullptr);
}

TEST(ApplicationMainTest, AnUnknownDelegateNameRaisesNamingIt) {
  const char* argv[] = {"app"};
  try {
    applicationMain(1, argv, "Nobody.AppDelegate");
    // Reached only when applicationMain returns normally; without it the test would pass with
    // nothing thrown.
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(e.reason().find("Nobody.AppDelegate"), std::string::npos);
  }
}

} // namespace
} // namespace vod::uikit

namespace vod::uikit {
namespace {

// A lifecycle standing in for a fuller application object: it sees the delegate and every step.
class RecordingLifecycle : public ApplicationLifecycle {
 public:
  // Keeps a reference, not a copy: the vector has to outlive this object.
  explicit RecordingLifecycle(std::vector<std::string>& steps) : steps_(steps) {}
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) override {
    steps_.push_back("delegate");
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<ApplicationDelegate> delegate() const override { return delegate_; }
  bool finishLaunching(const Dictionary&) override {
    steps_.push_back("launch");
    return true;
  }
  void becomeActive() override {
    steps_.push_back("active");
    requestTermination();
  }
  void willTerminate() override { steps_.push_back("terminate"); }

 private:
  std::vector<std::string>& steps_;
  std::shared_ptr<ApplicationDelegate> delegate_;
};

TEST(ApplicationMainTest, TheLifecycleSeamCanBeTakenOver) {
  std::vector<std::string> steps;
  registerApplicationDelegate("Seam.AppDelegate", [] { return std::make_shared<ApplicationDelegate>(); });
  // Installed before applicationMain so that the delegate it makes is handed to this lifecycle:
  // "delegate" is recorded ahead of "launch".
  setLifecycle(std::make_unique<RecordingLifecycle>(steps));
  const char* argv[] = {"app"};
  EXPECT_EQ(applicationMain(1, argv, "Seam.AppDelegate"), 0);
  // Takes the recorder out before `steps` goes out of scope; the check below reads the vector
  // itself, not the lifecycle.
  setLifecycle(nullptr);
  EXPECT_EQ(steps, (std::vector<std::string>{"delegate", "launch", "active", "terminate"}));
  onMain([] { Application::sharedApplication().reset(); });
}

} // namespace
} // namespace vod::uikit
