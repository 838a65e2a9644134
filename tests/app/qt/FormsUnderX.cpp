// The app's own forms filled in as a person does on a Spanish desktop, against the local backend in
// process: keys through a real X server (XTEST) with the Spanish layout's dead keys, Qt's compose
// input method, the field's menu and the clipboard. What the fields show is what the forms send
// and the backend keeps.
#include "app/Scenes.h"
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "backend/database/DatabaseService.h"
#include "platform/stores/UserDefaults.h"
#include "platform/uikit/Input.h"
#include "tests/app/qt/AppWindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <string>
#include <vector>

namespace vod::app::testing {
namespace {

using qtui::testing::XPerson;
using qtui::testing::XServer;
using uikit::testing::onMain;

class FormsUnderX : public AppWindowUnderX {
 protected:
  void SetUp() override {
    AppWindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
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
  // Whether `widget` is enabled before the wait runs out (the window synced as it goes).
  bool turnsEnabled(QWidget* widget) {
    return driver().runUntil(
        [&] {
          host_->sync(true);
          return widget->isEnabled();
        },
        kWait);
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
  ASSERT_TRUE(turnsEnabled(assign)) << "btAsignar stays off";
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

// A line break pasted with Ctrl+V into a one-line field of the app's forms (the login's and the
// sign-up's address, a task's title, a comment, a password) is the space the field shows: what the
// field shows, what its model holds and, for a title and a comment, what the form stores and
// lists, are one.
enum class OneLineField { LoginMail, SignUpMail, Title, Comment, Password };

struct PastedBreak {
  const char* pasted;
  const char* kept;
};
constexpr PastedBreak kPastedBreaks[] = {{"x\n", "x "}, {"a\r\nb", "a b"}, {"a\rb", "a b"}};
constexpr char kTask[] = "-Ntask00000000000001";

class PastedLineBreaks : public FormsUnderX, public ::testing::WithParamInterface<OneLineField> {
 protected:
  // The values of `key` in the records under `path` of the backend's database.
  std::vector<std::string> storedValues(const std::string& path, const char* key) {
    std::vector<std::string> out;
    Value stored = backend_->database().read(ns(), path);
    if (!stored.isDictionary()) return out;
    for (const auto& [id, record] : stored.asDictionary())
      if (record.isDictionary() && record.asDictionary().contains(key) &&
          record.asDictionary().find(key)->isString())
        out.push_back(record.asDictionary().find(key)->asString());
    return out;
  }
  // Whether a row of the table `table` shows `text` in its outlet `outlet`.
  bool listed(const char* table, const char* outlet, const std::string& text) {
    for (const auto& row : driver().rows(table)) {
      auto found = row.find(outlet);
      if (found != row.end() && found->second == text) return true;
    }
    return false;
  }
};

TEST_P(PastedLineBreaks, APastedLineBreakIsTheSpaceTheFieldShowsAndIsKeptSo) {
  const OneLineField which = GetParam();
  const std::string jefa = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  const std::string maria = addUser("maria@tienda.mx", "María José", 10, "Vendedor");
  std::string scene = kLoginScene;
  std::string name = which == OneLineField::Password ? "txtPass" : "txtCorreo";
  if (which == OneLineField::SignUpMail) scene = kSignUpScene;
  if (which == OneLineField::Title || which == OneLineField::Comment) {
    ASSERT_TRUE(signIn("jefa@tienda.mx"));
    if (which == OneLineField::Title) {
      scene = kNewTaskScene;
      name = "txtDescrip";
    } else {
      ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa, maria, "Inventario", "Contar cajas"));
      scene = kReviewScene;
      name = "txtComment";
    }
  }
  for (const PastedBreak& c : kPastedBreaks) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.pasted)));
    if (which == OneLineField::Title || which == OneLineField::Comment) {
      // What the forms are handed (the lists clear the assignee once a task is made).
      auto defaults = UserDefaults::standard();
      defaults->setObject("usuario", Value(std::string("jefa@tienda.mx")));
      defaults->setObject("sCorreo", Value(std::string("maria@tienda.mx")));
      defaults->setObject("sNombre", Value(std::string("María José")));
      defaults->setObject("sID", Value(maria));
      defaults->setObject("taskid", Value(std::string(kTask)));
      defaults->setObject("myLevel", Value(int64_t(1)));
    }
    onMain([&] { showScene(instantiateMainScene(scene), scene); });
    auto* field = qobject_cast<QLineEdit*>(shown(name));
    ASSERT_NE(field, nullptr) << driver().dump();
    auto model = std::dynamic_pointer_cast<uikit::TextField>(driver().find(name));
    ASSERT_TRUE(model);
    QApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
    // The form takes input once it is shown whole and loaded, and not while the app is busy (the
    // lists behind it load what the last round wrote): a click or key in such a moment is refused,
    // as a person's would be, and the person clicks and pastes again. What a paste that reached the
    // field made is what is checked; a refused one leaves the field empty.
    for (int attempt = 0; attempt < 5 && onMain([&] { return model->text().empty(); }); ++attempt) {
      ASSERT_TRUE(driver().runUntil([&] { return uikit::Input::accepts(*model); }, kWait)) << driver().dump();
      if (!field->hasFocus()) {
        person_->click(field, QPoint(10, field->height() / 2));
        XPerson::settle([&] { return field->hasFocus(); });
      }
      person_->keys({"v"}, {"Control_L"});
      settle();
    }
    EXPECT_EQ(field->text().toStdString(), c.kept) << "shown";
    EXPECT_EQ(onMain([&] { return model->text(); }), c.kept) << "kept";

    if (which == OneLineField::Title) {
      auto* details = shown("txtDes");
      ASSERT_NE(details, nullptr);
      auto detailsModel = std::dynamic_pointer_cast<uikit::TextView>(driver().find("txtDes"));
      onMain([&] { detailsModel->setText("Contar cajas"); });
      QWidget* assign = shown("btAsignar");
      ASSERT_TRUE(turnsEnabled(assign)) << "btAsignar stays off";
      const size_t before = storedValues("/tasks/by-user/" + maria, "Title").size();
      person_->clickMiddleOf(assign);
      std::vector<std::string> titles;
      ASSERT_TRUE(driver().runUntil(
          [&] {
            titles = storedValues("/tasks/by-user/" + maria, "Title");
            return titles.size() > before;
          },
          kWait))
          << "no task was written\n"
          << driver().dump();
      EXPECT_NE(std::find(titles.begin(), titles.end(), c.kept), titles.end()) << "stored";
      // The form is done once it hands over to the lists.
      ASSERT_TRUE(driver().runUntil(
          [&] {
            return std::dynamic_pointer_cast<uikit::TabBarController>(
                       driver().window()->rootViewController()) &&
                   !uikit::Application::sharedApplication().isIgnoringInteractionEvents();
          },
          kWait))
          << driver().dump();
    } else if (which == OneLineField::Comment) {
      QWidget* add = shown("btAdd");
      ASSERT_NE(add, nullptr);
      person_->clickMiddleOf(add);
      std::vector<std::string> comments;
      ASSERT_TRUE(driver().runUntil(
          [&] {
            comments = storedValues(std::string("/comments/") + kTask, "Comment");
            return std::find(comments.begin(), comments.end(), c.kept) != comments.end();
          },
          kWait))
          << "not stored as shown";
      EXPECT_TRUE(driver().runUntil([&] { return listed("table", "txtComm", c.kept); }, kWait))
          << "not listed as shown\n"
          << driver().dump();
    }
  }
  if (which == OneLineField::Title) {
    // The pending list of the one the tasks are for lists each title as it was shown.
    VODAuth::auth()->signOut();
    ASSERT_TRUE(signIn("maria@tienda.mx"));
    auto defaults = UserDefaults::standard();
    defaults->setObject("usuario", Value(std::string("maria@tienda.mx")));
    defaults->setObject("myLevel", Value(int64_t(10)));
    onMain([] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
    for (const PastedBreak& c : kPastedBreaks)
      EXPECT_TRUE(driver().runUntil([&] { return listed("table", "txtTitulo", c.kept); }, kWait))
          << c.kept << " not listed\n"
          << driver().dump();
  }
}

std::string oneLineFieldName(const ::testing::TestParamInfo<OneLineField>& info) {
  static const char* kNames[] = {"LoginMail", "SignUpMail", "Title", "Comment", "Password"};
  return kNames[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Fields, PastedLineBreaks,
                         ::testing::Values(OneLineField::LoginMail, OneLineField::SignUpMail,
                                           OneLineField::Title, OneLineField::Comment,
                                           OneLineField::Password),
                         oneLineFieldName);

} // namespace
} // namespace vod::app::testing
