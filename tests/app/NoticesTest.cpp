// Notices reach the person: a notice told while a screen replaces another is shown over the new
// one, and one whose screen is replaced under it is shown again over the new screen, until the
// person closes it; notices come one at a time, in the order they were told.
#include "app/Notices.h"

#include "platform/uikit/testing/Driver.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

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
         tellPerson("Foto", "Revise");
         driver.setRoot(screen("Dos"));
       });
     }},
    {"ShownThenItsScreenIsReplaced",
     [](Driver& driver) {
       onMain([] { tellPerson("Foto", "Revise"); });
       ASSERT_TRUE(shows(driver, "Revise", "Uno")) << driver.dump();
       driver.setRoot(screen("Dos"));
     }},
    {"ShownThenReplacedTwice",
     [](Driver& driver) {
       onMain([] { tellPerson("Foto", "Revise"); });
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
    tellPerson("Foto", "Primero");
    tellPerson("Error", "Segundo");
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

} // namespace
} // namespace vod::app
