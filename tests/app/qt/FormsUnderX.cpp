// The app's own forms filled in as a person does on a Spanish desktop, against the local backend in
// process: keys through a real X server (XTEST) with the Spanish layout's dead keys, Qt's compose
// input method, the field's menu and the clipboard. What the fields show is what the forms send
// and the backend keeps.
#include "app/Scenes.h"
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "backend/database/DatabaseService.h"
#include "platform/stores/UserDefaults.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/Input.h"
#include "tests/app/qt/AppWindowUnderX.h"
#include "tests/app/qt/UndoOracle.h"
#include "tests/app/qt/XPerson.h"

#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <string>
#include <vector>

namespace vod::app::testing {
namespace {

using qtui::testing::XPerson;
using uikit::testing::onMain;

class FormsUnderX : public AppFormUnderX {
 protected:
  // The alert on top, once the window shows it.
  std::shared_ptr<uikit::AlertController> shownAlert() {
    std::shared_ptr<uikit::AlertController> alert;
    driver().runUntil(
        [&] {
          alert = std::dynamic_pointer_cast<uikit::AlertController>(driver().topController());
          host_->sync(true);
          return alert && host_->alertDialog() && host_->alertDialog()->isVisible();
        },
        kWait);
    return alert;
  }
  // "Finalizar" of a task's review (the review scene shown): the alert "Finalizar Tarea" that asks
  // for the word, once shown; its dialog's field and its model.
  std::shared_ptr<uikit::AlertController> openFinishAlert() {
    std::shared_ptr<uikit::AlertController> alert;
    QWidget* complete = shown("btcomplete");
    if (!complete) return nullptr;
    for (int attempt = 0; attempt < 5 && !alert; ++attempt) {
      if (!turnsEnabled(complete)) return nullptr;
      person_->clickMiddleOf(complete);
      settle();
      alert = std::dynamic_pointer_cast<uikit::AlertController>(driver().topController());
    }
    alert = shownAlert();
    return alert && !alert->textFields().empty() ? alert : nullptr;
  }
};

// A title typed with dead keys and details pasted with the field's menu are stored as shown.
TEST_F(FormsUnderX, ANewTaskTypedWithDeadKeysAndPastedDetailsIsKeptAsShown) {
  std::string maria;
  ASSERT_NO_FATAL_FAILURE(showNewTaskForMaria(maria));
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
  Dictionary task;
  ASSERT_NO_FATAL_FAILURE(awaitTaskOf(maria, task));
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

// A text pasted into a one-line field of the app's forms (the login's address and password, the
// sign-up's and the reset's address, a task's title, a comment, the "YES" of "Finalizar Tarea", a
// level's "Número") by Ctrl+V, the menu's "Pegar" or the middle button: the line breaks at its ends
// are dropped (a line copied from a document, a mail or a sheet carries its end), one inside it is
// the space the field shows. What the field shows, what its model holds and what the form does
// with it (stores, lists, sends, takes) are one.
enum class OneLineField { LoginMail, SignUpMail, Title, Comment, Password, ResetMail, Yes, Number };

struct PastedBreak {
  std::string pasted;
  std::string kept;
  bool whole; // kept is the field's value itself, which the form takes
};
// The shapes of the field's value `v` pasted with line breaks: with its line end ("\n", "\r\n"), after
// one, and after a word and a break ("\n", "\r\n", a lone "\r"), which is then a space.
std::vector<PastedBreak> pastedBreaksOf(const std::string& v) {
  return {{v + "\n", v, true},          {v + "\r\n", v, true},          {"\n" + v, v, true},
          {"a\n" + v, "a " + v, false}, {"a\r\n" + v, "a " + v, false}, {"a\r" + v, "a " + v, false}};
}
// The ways a text is pasted, taken in turn.
enum class PastePath { Keys, Menu, Middle };
constexpr const char* kPathNames[] = {"Ctrl+V", "Pegar", "middle button"};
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
  // Pastes `text` into `field` (its model `model`) the way `path` says. The form takes input once
  // it is shown whole and loaded, and not while the app is busy (the lists behind it load what the
  // last round wrote): a click or key in such a moment is refused, as a person's would be, and the
  // person clicks and pastes again. What a paste that reached the field made is what is checked; a
  // refused one leaves the field empty.
  void paste(QLineEdit* field, const std::shared_ptr<uikit::TextField>& model, const std::string& text,
             PastePath path) {
    const QString pasted = QString::fromStdString(text);
    for (int attempt = 0; attempt < 5 && onMain([&] { return model->text().empty(); }); ++attempt) {
      ASSERT_TRUE(driver().runUntil([&] { return uikit::Input::accepts(*model); }, kWait)) << driver().dump();
      if (path == PastePath::Middle) {
        QApplication::clipboard()->setText(pasted, QClipboard::Selection);
        person_->click(field, QPoint(10, field->height() / 2), 2);
      } else {
        QApplication::clipboard()->setText(pasted);
        if (!field->hasFocus()) {
          person_->click(field, QPoint(10, field->height() / 2));
          XPerson::settle([&] { return field->hasFocus(); });
        }
        if (path == PastePath::Keys)
          person_->keys({"v"}, {"Control_L"});
        else
          person_->menu(field, "edit-paste");
      }
      settle();
    }
  }
  // Waits for the tab bar's lists to take input (the form is done once it hands over to them).
  void waitForTheLists() {
    ASSERT_TRUE(driver().runUntil(
        [&] {
          return std::dynamic_pointer_cast<uikit::TabBarController>(
                     driver().window()->rootViewController()) &&
                 !uikit::Application::sharedApplication().isIgnoringInteractionEvents();
        },
        kWait))
        << driver().dump();
  }
};

TEST_P(PastedLineBreaks, APastedTextIsOneLineWithoutItsLineEndsAndIsTakenAsShown) {
  const OneLineField which = GetParam();
  const std::string jefa = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  const std::string maria = addUser("maria@tienda.mx", "María José", 10, "Vendedor");
  std::string scene = kLoginScene;
  std::string name = "txtCorreo";
  std::string value = "jefa@tienda.mx";
  switch (which) {
  case OneLineField::LoginMail:
    break;
  case OneLineField::Password:
    name = "txtPass";
    value = kPassword;
    break;
  case OneLineField::SignUpMail:
    scene = kSignUpScene;
    value = "nuevo@tienda.mx";
    break;
  case OneLineField::ResetMail:
    scene = kResetScene;
    name = "txtEmail";
    break;
  case OneLineField::Title:
    scene = kNewTaskScene;
    name = "txtDescrip";
    value = "Contar cajas";
    break;
  case OneLineField::Comment:
    scene = kReviewScene;
    name = "txtComment";
    value = "Revisado";
    break;
  case OneLineField::Yes:
    scene = kReviewScene;
    value = "YES";
    break;
  case OneLineField::Number:
    scene = kTabBarScene;
    name = "txtLevelID";
    value = "15";
    break;
  }
  const bool signedIn = which == OneLineField::Title || which == OneLineField::Comment ||
                        which == OneLineField::Yes || which == OneLineField::Number;
  if (signedIn) {
    ASSERT_TRUE(signIn("jefa@tienda.mx"));
  }
  const std::vector<PastedBreak> shapes = pastedBreaksOf(value);
  for (size_t shape = 0; shape < shapes.size(); ++shape) {
    const PastedBreak& c = shapes[shape];
    const PastePath path = PastePath((shape + size_t(which)) % 3);
    SCOPED_TRACE(::testing::PrintToString(c.pasted) + " by " + kPathNames[int(path)]);
    if (signedIn) {
      // What the forms are handed (the lists clear the assignee once a task is made).
      auto defaults = UserDefaults::standard();
      defaults->setObject("usuario", Value(std::string("jefa@tienda.mx")));
      defaults->setObject("sCorreo", Value(std::string("maria@tienda.mx")));
      defaults->setObject("sNombre", Value(std::string("María José")));
      defaults->setObject("sID", Value(maria));
      defaults->setObject("taskid", Value(std::string(kTask)));
      defaults->setObject("myLevel", Value(int64_t(1)));
    }
    // The reset form starts with the address last used (a reset sent keeps it): none here.
    if (which == OneLineField::ResetMail) UserDefaults::standard()->removeObject("usuario");
    if (which == OneLineField::Comment || which == OneLineField::Yes) {
      ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa, maria, "Inventario", "Contar cajas"));
    }
    onMain([&] { showScene(instantiateMainScene(scene), scene); });
    QLineEdit* field = nullptr;
    std::shared_ptr<uikit::TextField> model;
    std::shared_ptr<uikit::AlertController> alert;
    if (which == OneLineField::Number) {
      // The level editor of the tab "Extras", which an administrator sees.
      waitForTheLists();
      ASSERT_TRUE(driver().selectTab(3)) << driver().dump();
      ASSERT_TRUE(driver().runUntil([&] { return !driver().find("btAddEdit")->isHidden(); }, kWait))
          << driver().dump();
      onMain(
          [&] { std::dynamic_pointer_cast<uikit::TextField>(driver().find("txtLevel"))->setText("Jefe"); });
    }
    if (which == OneLineField::Yes) {
      // "Finalizar" of the task's review asks "Finalizar Tarea" for the word.
      alert = openFinishAlert();
      ASSERT_TRUE(alert) << driver().dump();
      model = alert->textFields().front();
      field = host_->alertDialog()->findChild<QLineEdit*>();
    } else {
      field = qobject_cast<QLineEdit*>(shown(name));
      model = std::dynamic_pointer_cast<uikit::TextField>(driver().find(name));
    }
    ASSERT_NE(field, nullptr) << driver().dump();
    ASSERT_TRUE(model);
    ASSERT_NO_FATAL_FAILURE(paste(field, model, c.pasted, path));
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
      waitForTheLists();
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
    } else if (which == OneLineField::ResetMail && c.whole) {
      // The address pasted is the one the mail goes to.
      person_->clickMiddleOf(shown("btEnviar"));
      alert = shownAlert();
      ASSERT_TRUE(alert) << driver().dump();
      EXPECT_EQ(alert->title() + " / " + alert->message(),
                "Completado / En pocos minutos recibira un correo");
      ASSERT_TRUE(driver().tapAlert("Cerrar")) << driver().dump();
    } else if (which == OneLineField::Yes) {
      // "Finalizar": the task is finished when the word is "YES", asked for again otherwise.
      auto* finish = host_->alertDialog()->findChild<QPushButton*>("alertAction0");
      ASSERT_NE(finish, nullptr);
      person_->clickMiddleOf(finish);
      if (c.whole) {
        ASSERT_TRUE(driver().runUntil(
            [&] {
              return backend_->database()
                         .read(ns(), "/onfinish/" + jefa + "/" + maria + "/" + kTask)
                         .isString() ||
                     backend_->database()
                         .read(ns(), "/onfinish/" + maria + "/" + jefa + "/" + kTask)
                         .isString();
            },
            kWait))
            << "not finished\n"
            << driver().dump();
        waitForTheLists();
      } else {
        alert = shownAlert();
        ASSERT_TRUE(alert) << driver().dump();
        EXPECT_EQ(alert->message(), "¿Esta seguro de haber finalizado la tarea? - Debe escribir YES");
        ASSERT_TRUE(driver().tapAlert("Cancel")) << driver().dump();
      }
    } else if (which == OneLineField::Number && c.whole) {
      // "Guardar" keeps the level under the number pasted.
      auto levelsNumbered15 = [&] {
        size_t count = 0;
        Value levels = backend_->database().read(ns(), "/levels");
        if (levels.isDictionary())
          for (const auto& [key, level] : levels.asDictionary())
            count += level.isDictionary() && level["LevelID"] == Value(int64_t(15)) ? 1 : 0;
        return count;
      };
      const size_t before = levelsNumbered15();
      person_->clickMiddleOf(shown("btAddEdit"));
      ASSERT_TRUE(driver().runUntil([&] { return levelsNumbered15() > before; }, kWait))
          << "no level 15 was written\n"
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
    for (const PastedBreak& c : shapes)
      EXPECT_TRUE(driver().runUntil([&] { return listed("table", "txtTitulo", c.kept); }, kWait))
          << c.kept << " not listed\n"
          << driver().dump();
  }
}

// The login's address and password pasted, each with the line end it was copied with (Ctrl+V of
// "\n", "Pegar" of "\r\n"), sign in.
TEST_F(FormsUnderX, AnAddressAndAPasswordPastedWithTheirLineEndsSignIn) {
  addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  onMain([] { showScene(instantiateMainScene(kLoginScene), kLoginScene); });
  auto* mail = qobject_cast<QLineEdit*>(shown("txtCorreo"));
  auto* password = qobject_cast<QLineEdit*>(shown("txtPass"));
  auto* login = shown("btLogin");
  ASSERT_TRUE(mail && password && login);
  QApplication::clipboard()->setText("jefa@tienda.mx\n");
  person_->click(mail, QPoint(10, mail->height() / 2));
  person_->keys({"v"}, {"Control_L"});
  QApplication::clipboard()->setText(QString::fromUtf8(kPassword) + "\r\n");
  person_->click(password, QPoint(10, password->height() / 2));
  ASSERT_TRUE(person_->menu(password, "edit-paste"));
  EXPECT_EQ(mail->text().toStdString(), "jefa@tienda.mx");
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

// Undo in the login's address and in the YES of "Finalizar Tarea" takes back one step, as Qt's own
// line edit does: the same real keys go to a plain QLineEdit beside the field, and after each
// Ctrl+Z and Ctrl+Y both show the same text, caret and selection (UndoOracle.h).
TEST_F(FormsUnderX, UndoInTheLoginAddressAndTheYesFieldIsQtsOwn) {
  using namespace qtui::testing;
  const std::string jefa = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
  const std::string maria = addUser("maria@tienda.mx", "María José", 10, "Vendedor");
  struct Sequence {
    const char* name;
    std::vector<UndoAct> acts;
    const char* redone; // the text once all is redone
  };
  const std::vector<Sequence> sequences = {
      {"a paste after typing at Home and End",
       {typed("uno"), keysOf({"Home"}), keysOf({"End"}), typed(" dos"), pasted("X"), undo(), undo(), redo(),
        redo()},
       "uno dosX"},
      {"typing after a paste",
       {typed("uno"), pasted("X"), typed("fin"), undo(), undo(), redo(true), redo()},
       "unoXfin"},
      {"a cut then a paste",
       {typed("uno dos"), keysOf({"Left", "Left", "Left"}, {"Shift_L"}), keysOf({"x"}, {"Control_L"}),
        pasted("tres"), undo(), undo(), redo(), redo()},
       "uno tres"},
  };
  for (const char* where : {"login", "YES"}) {
    for (const auto& [name, acts, redone] : sequences) {
      SCOPED_TRACE(std::string(where) + ": " + name);
      QLineEdit* field = nullptr;
      QWidget* beside = host_.get();
      std::shared_ptr<uikit::TextField> model;
      if (std::string(where) == "login") {
        UserDefaults::standard()->removeObject("usuario");
        onMain([] { showScene(instantiateMainScene(kLoginScene), kLoginScene); });
        field = qobject_cast<QLineEdit*>(shown("txtCorreo"));
        model = std::dynamic_pointer_cast<uikit::TextField>(driver().find("txtCorreo"));
        ASSERT_TRUE(driver().runUntil([&] { return uikit::Input::accepts(*model); }, kWait));
      } else {
        ASSERT_TRUE(signIn("jefa@tienda.mx"));
        auto defaults = UserDefaults::standard();
        defaults->setObject("usuario", Value(std::string("jefa@tienda.mx")));
        defaults->setObject("taskid", Value(std::string(kTask)));
        defaults->setObject("myLevel", Value(int64_t(1)));
        ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa, maria, "Inventario", "Contar cajas"));
        onMain([] { showScene(instantiateMainScene(kReviewScene), kReviewScene); });
        auto alert = openFinishAlert();
        ASSERT_TRUE(alert) << driver().dump();
        model = alert->textFields().front();
        beside = host_->alertDialog(); // the window's own input waits while the alert is up
        field = beside->findChild<QLineEdit*>();
      }
      ASSERT_TRUE(field && model);
      auto* plain = new QLineEdit(beside);
      plain->setGeometry(0, 0, 200, 28);
      plain->show();
      plain->raise();
      const std::vector<std::string> expected = doActs(*person_, plain, acts, {}, true);
      delete plain;
      const std::vector<std::string> got = doActs(*person_, field, acts, [&](const std::string& act) {
        settle();
        EXPECT_EQ(onMain([&] { return model->text(); }), field->text().toStdString()) << "after " << act;
      });
      EXPECT_EQ(got, expected);
      EXPECT_EQ(field->text().toStdString(), redone);
      if (std::string(where) == "YES") {
        ASSERT_TRUE(driver().tapAlert("Cancel")) << driver().dump();
        VODAuth::auth()->signOut();
      }
    }
  }
}

// A text of two lines dropped into a task's "Título" is one line, and one undo step: Ctrl+Z takes it
// back, Ctrl+Y brings it again (the drop itself in process: a drop event on the field).
TEST_F(FormsUnderX, ATextOfTwoLinesDroppedIntoTheTitleIsOneLineAndOneUndoStep) {
  using namespace qtui::testing;
  std::string maria;
  ASSERT_NO_FATAL_FAILURE(showNewTaskForMaria(maria));
  auto* title = qobject_cast<QLineEdit*>(shown("txtDescrip"));
  auto model = std::dynamic_pointer_cast<uikit::TextField>(driver().find("txtDescrip"));
  ASSERT_TRUE(title && model);
  ASSERT_TRUE(driver().runUntil([&] { return uikit::Input::accepts(*model); }, kWait));
  const std::vector<std::string> states =
      doActs(*person_, title, {typed("Revisar"), dropped("\nContar cajas\nde la bodega\r\n"), undo(), redo()},
             [&](const std::string& act) {
               settle();
               EXPECT_EQ(onMain([&] { return model->text(); }), title->text().toStdString())
                   << "after " << act;
             });
  EXPECT_EQ(states,
            (std::vector<std::string>{"undo: [Revisar] caret 7 anchor 7",
                                      "redo: [RevisarContar cajas de la bodega] caret 32 anchor 32"}));
}

std::string oneLineFieldName(const ::testing::TestParamInfo<OneLineField>& info) {
  static const char* kNames[] = {"LoginMail", "SignUpMail", "Title",    "Comment",
                                 "Password",  "ResetMail",  "YesField", "LevelNumber"};
  return kNames[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Fields, PastedLineBreaks,
                         ::testing::Values(OneLineField::LoginMail, OneLineField::SignUpMail,
                                           OneLineField::Title, OneLineField::Comment, OneLineField::Password,
                                           OneLineField::ResetMail, OneLineField::Yes, OneLineField::Number),
                         oneLineFieldName);

} // namespace
} // namespace vod::app::testing
