// Notices reach the person: a notice told while a screen replaces another is shown over the new
// one, and one whose screen is replaced under it is shown again over the new screen, until the
// person closes it; notices come one at a time, in the order they were told. A notice is its
// person's: it is shown only while they are the signed-in user, never over the login screen nor
// to the next person on the device, and waits for their next sign-in.
#include "app/Notices.h"

#include "platform/uikit/testing/Driver.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>

namespace vod::app {
namespace {

using uikit::testing::Driver;
using uikit::testing::onMain;

std::shared_ptr<uikit::ViewController> screen(const std::string& title) {
  return onMain([&] {
    auto controller = std::make_shared<uikit::ViewController>();
    controller->setTitle(title);
    return controller;
  });
}

// The title of the screen the alert on top is shown over ("" without an alert).
std::string alertOver(Driver& driver) {
  return onMain([&]() -> std::string {
    auto layers = driver.window()->presentationLayers();
    if (layers.size() < 2 || !std::dynamic_pointer_cast<uikit::AlertController>(layers.back())) return "";
    return layers[layers.size() - 2]->title();
  });
}

bool shows(Driver& driver, const std::string& message, const std::string& over) {
  return driver.runUntil(
      [&] {
        auto alert = driver.alert();
        return alert && alert->message == message && alertOver(driver) == over;
      },
      std::chrono::seconds(10));
}

// Runs the main loop a while: long enough for a notice that would come back to come back.
void pump(Driver& driver) {
  driver.runUntil([] { return false; }, std::chrono::milliseconds(1200));
}

struct ReplacedCase {
  const char* name;
  // Tells the notice "Revise" and replaces the screen "Uno" with "Dos", in its own way.
  std::function<void(Driver&)> tellAndReplace;
};

void PrintTo(const ReplacedCase& c, std::ostream* out) {
  *out << c.name;
}

class NoticesTest : public ::testing::TestWithParam<ReplacedCase> {};

TEST_P(NoticesTest, ANoticeReachesThePersonOverTheNewScreenAndStaysUntilClosed) {
  Driver driver;
  driver.setRoot(screen("Uno"));
  GetParam().tellAndReplace(driver);
  ASSERT_TRUE(shows(driver, "Revise", "Dos")) << driver.dump();
  // Closed: it is done, also when the screen is replaced again.
  ASSERT_TRUE(driver.tapAlert("Cerrar"));
  driver.setRoot(screen("Tres"));
  pump(driver);
  EXPECT_FALSE(driver.alert()) << driver.dump();
}

const ReplacedCase kReplacedCases[] = {
    {"ToldInTheTurnTheScreenIsReplaced",
     [](Driver& driver) {
       onMain([&] {
         tellPerson("", "Foto", "Revise");
         driver.setRoot(screen("Dos"));
       });
     }},
    {"ShownThenItsScreenIsReplaced",
     [](Driver& driver) {
       onMain([] { tellPerson("", "Foto", "Revise"); });
       ASSERT_TRUE(shows(driver, "Revise", "Uno")) << driver.dump();
       driver.setRoot(screen("Dos"));
     }},
    {"ShownThenReplacedTwice",
     [](Driver& driver) {
       onMain([] { tellPerson("", "Foto", "Revise"); });
       ASSERT_TRUE(shows(driver, "Revise", "Uno")) << driver.dump();
       driver.setRoot(screen("Medio"));
       ASSERT_TRUE(shows(driver, "Revise", "Medio")) << driver.dump();
       driver.setRoot(screen("Dos"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoticesTest, ::testing::ValuesIn(kReplacedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoticesOrderTest, NoticesComeOneAtATimeInTheOrderTold) {
  Driver driver;
  driver.setRoot(screen("Uno"));
  onMain([&] {
    tellPerson("", "Foto", "Primero");
    tellPerson("", "Error", "Segundo");
    driver.setRoot(screen("Dos"));
  });
  ASSERT_TRUE(shows(driver, "Primero", "Dos")) << driver.dump();
  ASSERT_TRUE(driver.tapAlert("Cerrar"));
  ASSERT_TRUE(shows(driver, "Segundo", "Dos")) << driver.dump();
  EXPECT_EQ(driver.alert()->title, "Error");
  ASSERT_TRUE(driver.tapAlert("Cerrar"));
  pump(driver);
  EXPECT_FALSE(driver.alert()) << driver.dump();
}

// The signed-in user as the notices see it, changed as a sign-in or sign-out changes it: with the
// screen that follows (the login screen "Login" after a sign-out, the person's "Inicio" after a
// sign-in), as the app shows it.
class NoticeOwnerTest : public ::testing::Test {
 protected:
  NoticeOwnerTest() {
    onMain([&] { setNoticesSignedInUidForTesting([this] { return signedIn_; }); });
  }
  ~NoticeOwnerTest() override {
    onMain([&] { setNoticesSignedInUidForTesting(nullptr); });
  }

  void signIn(const std::string& uid) {
    onMain([&] {
      signedIn_ = uid;
      driver_.setRoot(screen("Inicio " + uid));
    });
  }
  void signOut() {
    onMain([&] {
      signedIn_.clear();
      driver_.setRoot(screen("Login"));
    });
  }
  void tell(const std::string& uid, const std::string& message) {
    onMain([&] { tellPerson(uid, "Foto", message); });
  }
  // The message of the alert on top and the screen under it, once the notices have had time to
  // show (or to come back).
  std::pair<std::string, std::string> alertSeen() {
    pump(driver_);
    auto alert = driver_.alert();
    return {alert ? alert->message : "", alertOver(driver_)};
  }

  Driver driver_;
  std::string signedIn_; // main queue only
};

TEST_F(NoticeOwnerTest, ANoticeShownToItsPersonIsNeverShownOverTheLoginNorToTheNextPerson) {
  signIn("ana");
  tell("ana", "Para Ana");
  ASSERT_TRUE(shows(driver_, "Para Ana", "Inicio ana")) << driver_.dump();
  // Ana is signed out (her session ended elsewhere): the login screen replaces hers.
  signOut();
  EXPECT_EQ(alertSeen(), std::make_pair(std::string(), std::string())) << driver_.dump();
  // Olga signs in on the same device and works: nothing of Ana's reaches her.
  signIn("olga");
  EXPECT_EQ(alertSeen(), std::make_pair(std::string(), std::string())) << driver_.dump();
  onMain([&] { driver_.setRoot(screen("Tareas olga")); });
  EXPECT_EQ(alertSeen(), std::make_pair(std::string(), std::string())) << driver_.dump();
  signOut();
  // Ana is back: it is shown to her, until she closes it.
  signIn("ana");
  ASSERT_TRUE(shows(driver_, "Para Ana", "Inicio ana")) << driver_.dump();
  ASSERT_TRUE(driver_.tapAlert("Cerrar"));
  signOut();
  signIn("ana");
  EXPECT_EQ(alertSeen(), std::make_pair(std::string(), std::string())) << driver_.dump();
}

TEST_F(NoticeOwnerTest, ANoticeToldWhileItsPersonIsAwayWaitsForThemInOrder) {
  signIn("olga");
  // Work of Ana's ends while Olga is signed in; one of Olga's own comes between.
  tell("ana", "Primero de Ana");
  tell("olga", "De Olga");
  tell("ana", "Segundo de Ana");
  ASSERT_TRUE(shows(driver_, "De Olga", "Inicio olga")) << driver_.dump();
  ASSERT_TRUE(driver_.tapAlert("Cerrar"));
  EXPECT_EQ(alertSeen(), std::make_pair(std::string(), std::string())) << driver_.dump();
  signOut();
  EXPECT_EQ(alertSeen(), std::make_pair(std::string(), std::string())) << driver_.dump();
  signIn("ana");
  ASSERT_TRUE(shows(driver_, "Primero de Ana", "Inicio ana")) << driver_.dump();
  ASSERT_TRUE(driver_.tapAlert("Cerrar"));
  ASSERT_TRUE(shows(driver_, "Segundo de Ana", "Inicio ana")) << driver_.dump();
  ASSERT_TRUE(driver_.tapAlert("Cerrar"));
  EXPECT_EQ(alertSeen(), std::make_pair(std::string(), std::string())) << driver_.dump();
}

TEST_F(NoticeOwnerTest, ANoticeOnScreenWhenAnotherPersonSignsInGivesWayToTheirs) {
  signIn("ana");
  tell("ana", "Para Ana");
  ASSERT_TRUE(shows(driver_, "Para Ana", "Inicio ana")) << driver_.dump();
  // Olga is signed in while Ana's screen stays, and a notice of hers is told.
  onMain([&] {
    signedIn_ = "olga";
    tellPerson("olga", "Foto", "Para Olga");
  });
  ASSERT_TRUE(shows(driver_, "Para Olga", "Inicio ana")) << driver_.dump();
  ASSERT_TRUE(driver_.tapAlert("Cerrar"));
  EXPECT_EQ(alertSeen(), std::make_pair(std::string(), std::string())) << driver_.dump();
  signOut();
  signIn("ana");
  EXPECT_TRUE(shows(driver_, "Para Ana", "Inicio ana")) << driver_.dump();
}

} // namespace
} // namespace vod::app
