// The app's own forms filled in as a person does on a Spanish desktop, against the local backend in
// process: keys through a real X server (XTEST) with the Spanish layout's dead keys, Qt's compose
// input method, the field's menu and the clipboard. What the fields show is what the forms send
// and the backend keeps.
#include "app/Scenes.h"
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "backend/database/DatabaseService.h"
#include "platform/stores/UserDefaults.h"
#include "tests/app/qt/AppWindowFixture.h"
#include "tests/app/qt/XPerson.h"

#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace vod::app::testing {
namespace {

using qtui::testing::XPerson;
using qtui::testing::XServer;
using uikit::testing::onMain;

class FormsUnderX : public AppWindowFixture {
 protected:
  void SetUp() override {
    if (!XServer::shared().running()) GTEST_SKIP() << XServer::shared().whyNot();
    AppWindowFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    host_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get()));
    person_ = std::make_unique<XPerson>(XServer::shared().display());
    ASSERT_TRUE(person_->ready());
  }
  // The scene's widget `name`, once the window shows it.
  QWidget* shown(const std::string& name) {
    QWidget* found = nullptr;
    driver().runUntil(
        [&] {
          host_->sync(true);
          found = host_->widgetNamed(name);
          return found && found->isVisible();
        },
        kWait);
    return found;
  }
  // Lets the app and the window take what happened.
  void settle() {
    driver().runUntil([] { return false; }, std::chrono::milliseconds(100));
    host_->sync(true);
  }

  std::unique_ptr<XPerson> person_;
};

// A title typed with dead keys and details pasted with the field's menu are stored as shown.
TEST_F(FormsUnderX, ANewTaskTypedWithDeadKeysAndPastedDetailsIsKeptAsShown) {
  addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  const std::string maria = addUser("maria@tienda.mx", "María José", 10, "Vendedor");
  ASSERT_TRUE(signIn("jefa@tienda.mx"));
  auto defaults = UserDefaults::standard();
  defaults->setObject("sCorreo", Value(std::string("maria@tienda.mx")));
  defaults->setObject("sNombre", Value(std::string("María José")));
  defaults->setObject("sID", Value(maria));
  onMain([] { showScene(instantiateMainScene(kNewTaskScene), kNewTaskScene); });
  auto* assign = qobject_cast<QPushButton*>(shown("btAsignar"));
  ASSERT_NE(assign, nullptr);
  ASSERT_TRUE(driver().runUntil(
      [&] {
        host_->sync(true);
        return assign->isEnabled();
      },
      kWait))
      << "btAsignar stays off";
  auto* title = qobject_cast<QLineEdit*>(shown("txtDescrip"));
  auto* details = qobject_cast<QPlainTextEdit*>(shown("txtDes"));
  ASSERT_TRUE(title && details);

  const std::string typed = "Revisión del estante número 5, ya está";
  person_->click(title, QPoint(10, title->height() / 2));
  ASSERT_NO_FATAL_FAILURE(person_->typeText(typed));
  EXPECT_EQ(title->text().toStdString(), typed);
  const std::string pasted = "Nota: número 5 revisado; pedir más güisqui";
  QApplication::clipboard()->setText(QString::fromStdString(pasted));
  person_->click(details, QPoint(10, 10));
  ASSERT_TRUE(person_->menu(details, "edit-paste"));
  settle();
  EXPECT_EQ(details->toPlainText().toStdString(), pasted);

  person_->clickMiddleOf(assign);
  Value stored;
  ASSERT_TRUE(driver().runUntil(
      [&] {
        stored = backend_->database().read(ns(), "/tasks/by-user/" + maria);
        return stored.isDictionary() && !stored.asDictionary().empty();
      },
      kWait))
      << "no task was written";
  const Dictionary& task = stored.asDictionary().begin()->second.asDictionary();
  ASSERT_TRUE(task.contains("Title") && task.contains("Details") && task.contains("Asigned"));
  EXPECT_EQ(task.find("Title")->asString(), typed);
  EXPECT_EQ(task.find("Details")->asString(), pasted);
  EXPECT_EQ(task.find("Asigned")->asString(), "María José");
}

// A password pasted with Ctrl+V and an address typed with AltGr signs in.
TEST_F(FormsUnderX, APastedPasswordSignsIn) {
  addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  onMain([] { showScene(instantiateMainScene(kLoginScene), kLoginScene); });
  auto* mail = qobject_cast<QLineEdit*>(shown("txtCorreo"));
  auto* password = qobject_cast<QLineEdit*>(shown("txtPass"));
  auto* login = shown("btLogin");
  ASSERT_TRUE(mail && password && login);
  person_->click(mail, QPoint(10, mail->height() / 2));
  ASSERT_NO_FATAL_FAILURE(person_->typeText("jefa@tienda.mx"));
  QApplication::clipboard()->setText(QString::fromUtf8(kPassword));
  person_->click(password, QPoint(10, password->height() / 2));
  person_->keys({"v"}, {"Control_L"});
  EXPECT_EQ(password->text().toStdString(), kPassword);
  person_->clickMiddleOf(login);
  ASSERT_TRUE(driver().runUntil(
      [] {
        auto user = VODAuth::auth()->currentUser();
        return user && user->email().value_or("") == "jefa@tienda.mx";
      },
      kWait))
      << "not signed in; shown: " << driver().dump();
}

} // namespace
} // namespace vod::app::testing
