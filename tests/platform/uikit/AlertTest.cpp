/*
 * Drives alerts the way a user would and checks what the screen, the handlers and the log show.
 * Each test builds its alerts on the main thread with `onMain` and presents them from one root
 * screen, then reads, types and taps through the driver from the test's own thread. Handlers leave
 * their traces in `handled`, and the root screen's appearance calls go to `journal`. An alert must
 * be presented before the driver can find it, and a tap on an action takes it down.
 */
#include "tests/platform/uikit/UikitTestSupport.h"

#include <gtest/gtest.h>

namespace vod::uikit {
namespace {

using testing::Driver;
using testing::onMain;
using Style = AlertAction::Style;

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen = onMain([&] { return std::make_shared<Recorder>("screen", journal); });
    driver.setRoot(screen);
  }
  std::shared_ptr<AlertController> makeAlert(const std::string& title, const std::string& message) {
    return AlertController::alertControllerWithTitle(title, message, AlertController::Style::Alert);
  }
  Driver driver;
  std::vector<std::string> journal;
  std::shared_ptr<Recorder> screen;
  std::vector<std::string> handled;
};

TEST_F(AlertTest, ActionsKeepTheirOrderAndStylesAndAHandlerRunsAfterTheAlertIsGone) {
  // Filled by the handler with the top controller it sees. Finding `screen` there, and not the
  // alert, shows that dismissal comes before the handler.
  std::shared_ptr<ViewController> topDuringHandler;
  onMain([&] {
    auto alert = makeAlert("Comprar", "¿Desea revisar esta tarea?");
    alert->addAction(AlertAction::actionWithTitle("Eliminar", Style::Default, [&](AlertAction& a) {
      handled.push_back(a.title());
      topDuringHandler = driver.window()->topViewController();
    }));
    alert->addAction(AlertAction::actionWithTitle("Cancelar", Style::Cancel));
    alert->addAction(AlertAction::actionWithTitle("Borrar", Style::Destructive));
    screen->presentViewController(alert, true, nullptr);
  });
  auto info = driver.alert();
  // Without an alert `info` is empty, so the test must stop here before reading through it.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Comprar");
  EXPECT_EQ(info->message, "¿Desea revisar esta tarea?");
  EXPECT_EQ(info->actions,
            (std::vector<Driver::AlertActionInfo>{
                {"Eliminar", Style::Default}, {"Cancelar", Style::Cancel}, {"Borrar", Style::Destructive}}));
  // Input under the alert is refused while it is up.
  EXPECT_FALSE(onMain([&] { return Input::tap(*screen->view()); }));
  // A title that matches no action is refused and leaves the alert up, so the next tap still finds
  // it.
  EXPECT_FALSE(driver.tapAlert("Nada"));
  EXPECT_TRUE(driver.tapAlert("Eliminar"));
  // Checked straight after the tap, with no wait: the handler must have run by the time `tapAlert`
  // returns.
  EXPECT_EQ(handled, std::vector<std::string>{"Eliminar"});
  EXPECT_EQ(topDuringHandler, screen);
  EXPECT_FALSE(driver.alert());
  // The screen under an alert stays shown: no appearance calls when the alert goes.
  EXPECT_EQ(appearances(journal), std::vector<std::string>{"screen"});
}

TEST_F(AlertTest, AHandlerCanPresentASecondAlert) {
  onMain([&] {
    auto first = makeAlert("Eliminar", "");
    // The outer handler can present from `screen` only because the first alert has already gone;
    // otherwise the second would be refused, as in the next test. Both handlers reach `handled`
    // and `screen` through the fixture, so the inner one stays valid after the outer one returns.
    first->addAction(AlertAction::actionWithTitle("Eliminar", Style::Default, [&](AlertAction&) {
      auto confirm = makeAlert("Eliminar Tarea: Inventario", "¿Está seguro?");
      confirm->addAction(AlertAction::actionWithTitle("Cancelar", Style::Default));
      confirm->addAction(AlertAction::actionWithTitle("Eliminar", Style::Default,
                                                      [&](AlertAction&) { handled.push_back("confirmed"); }));
      screen->presentViewController(confirm, true, nullptr);
    }));
    screen->presentViewController(first, true, nullptr);
  });
  EXPECT_TRUE(driver.tapAlert("Eliminar"));
  auto second = driver.alert();
  ASSERT_TRUE(second);
  // Both alerts have an action called "Eliminar", so the title is what tells that the second one
  // is up before the next tap.
  EXPECT_EQ(second->title, "Eliminar Tarea: Inventario");
  EXPECT_TRUE(driver.tapAlert("Eliminar"));
  EXPECT_EQ(handled, std::vector<std::string>{"confirmed"});
  EXPECT_FALSE(driver.alert());
}

TEST_F(AlertTest, APresentWhileAnAlertIsUpIsRefusedWithALogLine) {
  LogCapture log;
  // Both presents happen in one main-thread block with no tap between them, so the second surely
  // meets the first still up.
  onMain([&] {
    auto first = makeAlert("Uno", "");
    first->addAction(AlertAction::actionWithTitle("Cerrar", Style::Default));
    screen->presentViewController(first, true, nullptr);
    auto second = makeAlert("Dos", "");
    second->addAction(AlertAction::actionWithTitle("Cerrar", Style::Default));
    screen->presentViewController(second, true, nullptr);
  });
  EXPECT_EQ(log.count("Attempt to present AlertController \"Dos\" on Recorder \"screen\" which is already "
                      "presenting AlertController \"Uno\""),
            1u);
  EXPECT_EQ(driver.alert()->title, "Uno");
}

TEST_F(AlertTest, TextFieldsAreConfiguredTypedAndReadByTheHandler) {
  onMain([&] {
    auto alert = makeAlert("Finalizar", "Escriba YES para finalizar");
    alert->addTextFieldWithConfigurationHandler(
        [](TextField& field) { field.setPlaceholder("Escriba YES"); });
    // The alert owns its action and the action owns its handler, so a strong pointer in the
    // handler would form a cycle that keeps the alert alive. `weak` is captured by copy because
    // this local is gone when the handler runs.
    std::weak_ptr<AlertController> weak = alert;
    alert->addAction(AlertAction::actionWithTitle("Aceptar", Style::Default, [&, weak](AlertAction&) {
      if (auto a = weak.lock()) handled.push_back(a->textFields()[0]->text());
    }));
    screen->presentViewController(alert, true, nullptr);
  });
  auto info = driver.alert();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->fields.size(), 1u);
  EXPECT_EQ(info->fields[0].placeholder, "Escriba YES");
  EXPECT_TRUE(driver.typeInAlert(0, "YES"));
  // The alert has one field, so index 1 is refused, and the text typed into field 0 stays as it
  // was.
  EXPECT_FALSE(driver.typeInAlert(1, "x"));
  EXPECT_EQ(driver.alert()->fields[0].text, "YES");
  EXPECT_TRUE(driver.tapAlert("Aceptar"));
  EXPECT_EQ(handled, std::vector<std::string>{"YES"});
}

} // namespace
} // namespace vod::uikit
