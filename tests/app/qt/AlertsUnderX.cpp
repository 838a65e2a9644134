// Every alert of the app as a person meets it in the real window: the app's own screens against the
// local backend in process, shown through the suite's X server (Qt's xcb platform). An alert is as
// tall as its title and message at its own width, up to what the window leaves: when they fit, both
// are wholly in sight with no scroll bar; when they do not, the texts scroll and their scroll range
// ends where the text ends (scrolled to the bottom, the text's last line is drawn at the bottom of
// the viewport, with no blank beyond it). Each alert lies wholly within the window. A PNG of each
// alert goes into the sandbox (and into $VOD_E2E_PICTURES when that names a folder).
#include "app/EditUserViewController.h"
#include "app/Scenes.h"
#include "backend/database/DatabaseService.h"
#include "platform/stores/UserDefaults.h"
#include "tests/app/qt/AppWindowUnderX.h"
#include "tests/app/qt/SpanishText.h"
#include "tests/app/qt/XPerson.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <typeinfo>

namespace vod::app::testing {
namespace {

using qtui::HostWindow;
using uikit::testing::onMain;

constexpr char kTask[] = "-Ntask00000000000001";
// "Finalizar Tarea" asked again after a word that is not YES.
constexpr char kRetry[] = "¿Esta seguro de haber finalizado la tarea? - Debe escribir YES";

// A case of answers to "Finalizar Tarea", each an `Answer` of its test's.
template <class Answer> struct FinishingCase {
  const char* name;
  std::vector<Answer> answers;
  bool done;         // the task ends finished
  const char* shown; // the alert's message left open, if any
};
constexpr char kComment[] = "-Ncomm00000000000001";

class AlertsUnderX : public AppWindowUnderX {
 protected:
  void SetUp() override {
    AppWindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    qtui::installQtTranslation(); // as the app does: Qt's own texts in Spanish, never the alerts'
  }

  // An administrator (Jefa) who owns a pending task for a seller (María), a comment on it, a level.
  void seed() {
    jefa_ = addUser("jefa@tienda.mx", "Jefa", 1, "Administrador");
    maria_ = addUser("maria@tienda.mx", "María", 10, "Vendedor");
    ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, "Inventario", "Contar cajas"));
    writeComment(kTask, kComment, "Listo");
    write("/levels/-Nlevel0000000000001", Dictionary{{"Level", Value("Gerente")},
                                                     {"LevelID", Value(5)},
                                                     {"ID", Value("-Nlevel0000000000001")},
                                                     {"TimeStamp", Value(1)}});
  }

  // Jefa signed in, with the hand-over keys the screens read, and no alert left from a case before.
  void prepare() {
    for (int i = 0; i < 10; ++i) {
      std::optional<uikit::testing::Driver::AlertInfo> left = driver().alert();
      if (!left || left->actions.empty()) break;
      auto cancel = std::find_if(left->actions.begin(), left->actions.end(), [](const auto& action) {
        return action.style == uikit::AlertAction::Style::Cancel || action.title == "Cancelar";
      });
      driver().tapAlert(cancel != left->actions.end() ? cancel->title : left->actions.front().title);
    }
    if (!VODAuth::auth()->currentUser()) {
      ASSERT_TRUE(signIn("jefa@tienda.mx"));
    }
    auto defaults = UserDefaults::standard();
    defaults->setObject("usuario", Value("jefa@tienda.mx"));
    defaults->setObject("taskid", Value(kTask));
    defaults->setObject("commid", Value(kComment));
    defaults->setObject("usrs", Value(maria_));
    defaults->setObject("myLevel", Value(int64_t(1)));
  }
  bool shown(const char* name) {
    auto view = driver().find(name);
    return view && !view->isHiddenInTree();
  }
  bool alertShown() { return driver().alert().has_value(); }
  // The task list's row of the task titled `title` selected, which brings up the row's alert.
  void selectTask(const std::string& title) {
    onMain([] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
    ASSERT_TRUE(driver().runUntil([&] { return driver().selectTab(0); }, kWait)) << driver().dump();
    auto index = [&]() -> int64_t {
      std::vector<uikit::testing::Driver::Row> rows = driver().rows("table");
      for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i]["txtTitulo"] == title) return int64_t(i);
      return -1;
    };
    ASSERT_TRUE(driver().runUntil([&] { return index() >= 0; }, kWait)) << driver().dump();
    settleLoads();
    ASSERT_TRUE(driver().selectRow("table", index()));
  }
  // The task finished in the backend (its "Status" 1, awaited) when `done`, else still open (0 once
  // the loads settle); and the alert then shown has the message `shown` (null: no alert).
  void expectFinishedAndShown(bool done, const char* shown) {
    const std::string finished = "/tasks/global/" + std::string(kTask) + "/Status";
    if (done) {
      EXPECT_TRUE(
          driver().runUntil([&] { return backend_->database().read(ns(), finished) == Value(1); }, kWait))
          << "the task is not finished: " << backend_->database().read(ns(), finished).description();
    } else {
      settleLoads();
      EXPECT_EQ(backend_->database().read(ns(), finished), Value(0));
    }
    std::optional<uikit::testing::Driver::AlertInfo> left = driver().alert();
    EXPECT_EQ(left ? left->message : "", shown ? shown : "");
  }
  // The dialog of the alert shown, once the X server has exposed it and made it the active window,
  // as a person meets it.
  void awaitActiveAlert(QDialog*& dialog) {
    host_->sync(true);
    dialog = host_->alertDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    settleLoads();
    ASSERT_TRUE(qtui::testing::XPerson::settle([&] { return QApplication::activeWindow() == dialog; }))
        << "the alert is not the active window";
  }

  void savePicture(const std::string& name) {
    host_->sync(true);
    std::vector<std::filesystem::path> folders{root_ / "alerts"};
    if (const char* kept = std::getenv("VOD_E2E_PICTURES"); kept && *kept) folders.emplace_back(kept);
    // The window as drawn, and what the X server shows around it (its windows as stacked there).
    const QRect around = host_->frameGeometry().adjusted(-20, -20, 20, 20);
    QImage screen = QGuiApplication::primaryScreen()
                        ->grabWindow(0, around.x(), around.y(), around.width(), around.height())
                        .toImage();
    for (const auto& folder : folders) {
      std::filesystem::create_directories(folder);
      ASSERT_TRUE(host_->savePng(QString::fromStdString((folder / ("alert-" + name + ".png")).string())));
      ASSERT_TRUE(screen.save(QString::fromStdString((folder / ("screen-alert-" + name + ".png")).string())));
    }
  }

  std::string jefa_, maria_;
};

// A key as a person presses it through the X server: a keysym name and the modifiers held.
struct Key {
  const char* name;
  std::vector<std::string> held;
};
const Key kTab{"Tab", {}};
const Key kShiftTab{"Tab", {"Shift_L"}};
const Key kReturn{"Return", {}};
const Key kEnter{"KP_Enter", {}}; // the keypad's
const Key kSpace{"space", {}};
const Key kShiftReturn{"Return", {"Shift_L"}};
const Key kEscape{"Escape", {}};

std::string keyNames(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& key : keys) {
    if (!out.empty()) out += ", ";
    for (const std::string& held : key.held) out += held.substr(0, held.find('_')) + "+";
    out += key.name;
  }
  return out;
}

// The buttons of `dialog` in the order Tab goes round them, from the widget that has the focus on.
std::vector<QPushButton*> buttonsInTabOrder(QWidget* dialog) {
  std::vector<QPushButton*> out;
  QWidget* start = QApplication::focusWidget();
  if (!start || start->window() != dialog) return out;
  QWidget* at = start;
  do {
    auto* button = qobject_cast<QPushButton*>(at);
    if (button && button->window() == dialog && button->isVisible() && button->isEnabled() &&
        (button->focusPolicy() & Qt::TabFocus))
      out.push_back(button);
    at = at->nextInFocusChain();
  } while (at != start);
  return out;
}

// What `widget` is, for a message: its class, and its text for a button.
std::string nameOf(QWidget* widget) {
  if (!widget) return "nothing";
  std::string out = widget->metaObject()->className();
  if (auto* button = qobject_cast<QPushButton*>(widget)) out += " \"" + button->text().toStdString() + "\"";
  return out;
}

// The options the style draws `button` with, as its paint event makes them.
QStyleOptionButton drawnOptions(QPushButton* button) {
  struct Options : QPushButton {
    using QPushButton::initStyleOption;
  };
  void (QPushButton::*make)(QStyleOptionButton*) const = &Options::initStyleOption;
  QStyleOptionButton options;
  (button->*make)(&options);
  return options;
}

// Whether the style draws `button` as the one Return presses: as its dialog's default button, or
// with its focus frame shown (it has the focus, and the keyboard moved it in its window).
bool drawnAsReturnTarget(QPushButton* button) {
  const QStyleOptionButton options = drawnOptions(button);
  return (options.features & QStyleOptionButton::DefaultButton) ||
         ((options.state & QStyle::State_HasFocus) && (options.state & QStyle::State_KeyboardFocusChange));
}

// The titles of `dialog`'s buttons drawn as the one Return presses.
std::vector<std::string> drawnAsReturnTarget(QWidget* dialog) {
  std::vector<std::string> out;
  for (QPushButton* button : dialog->findChildren<QPushButton*>())
    if (button->isVisible() && drawnAsReturnTarget(button)) out.push_back(button->text().toStdString());
  return out;
}

// The title of the button Return presses in `dialog` now: the focused button, else `fieldsButton`
// while the focus is in a field; nothing elsewhere.
std::vector<std::string> returnTarget(QWidget* dialog, const std::string& fieldsButton = "") {
  QWidget* at = QApplication::focusWidget();
  if (!at || at->window() != dialog) return {};
  if (auto* button = qobject_cast<QPushButton*>(at)) return {button->text().toStdString()};
  if (qobject_cast<QLineEdit*>(at) && !fieldsButton.empty()) return {fieldsButton};
  return {};
}

// Whether each button was drawn as the one Return presses when it was first painted.
class FirstPaints : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint)
      if (auto* button = qobject_cast<QPushButton*>(watched))
        marked.try_emplace(button, drawnAsReturnTarget(button));
    return QObject::eventFilter(watched, event);
  }
  std::map<QPushButton*, bool> marked;
};

// How many pixels differ between `a` and `b` (all of the larger where their sizes differ).
int differingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return std::max(a.width() * a.height(), b.width() * b.height());
  int out = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) ++out;
  return out;
}

// How a plain button of `button`'s size, text, icon, font, palette and style sheet draws itself,
// focused in no window: as a dialog's default button (`asDefault`), or as any other.
QImage plainLook(QPushButton* button, bool asDefault) {
  QPushButton plain(button->icon(), button->text());
  plain.setIconSize(button->iconSize());
  plain.setFont(button->font());
  plain.setPalette(button->palette());
  plain.setStyleSheet(button->styleSheet());
  plain.setAutoDefault(false);
  plain.setDefault(asDefault);
  plain.resize(button->size());
  return plain.grab().toImage();
}

// Whether the band of `image` between rows `top` and `bottom` holds any text's ink (a dark pixel).
bool inked(const QImage& image, int top, int bottom) {
  for (int y = std::max(0, top); y < std::min(image.height(), bottom); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).lightness() < 128) return true;
  return false;
}

TEST_F(AlertsUnderX, EveryAlertShowsItsTextsWhollyOrScrollsToTheirEnd) {
  ASSERT_NO_FATAL_FAILURE(seed());
  struct Case {
    const char* name;
    std::string details;      // the task's details written first
    std::function<void()> up; // brings the alert up
    std::string title;        // as shown
    std::function<bool(const std::string&)> message;
    bool fits;
  };
  auto is = [](std::string expected) {
    return [expected](const std::string& message) { return message == expected; };
  };
  auto review = [this] { openRoot(kReviewScene, [&] { return shown("btcomplete"); }); };
  auto verMas = [this, review] {
    review();
    ASSERT_TRUE(driver().runUntil([&] { return shown("btMoreTask"); }, kWait)) << "no Ver más";
    ASSERT_TRUE(driver().tap("btMoreTask"));
  };
  const std::string shortDetails = spanishText(600);
  const std::string longDetails = spanishText(349128);
  const std::string word(300000, 'a');
  const std::vector<Case> cases{
      {"task-row", "Contar cajas",
       [this] {
         onMain([] { showScene(instantiateMainScene(kTabBarScene), kTabBarScene); });
         ASSERT_TRUE(driver().runUntil([&] { return driver().selectTab(0); }, kWait)) << driver().dump();
         ASSERT_TRUE(driver().runUntil([&] { return !driver().rows("table").empty(); }, kWait))
             << driver().dump();
         settleLoads();
         ASSERT_TRUE(driver().selectRow("table", 0));
       },
       "Inventario", is("¿Desea revisar esta tarea?"), true},
      {"finish", "Contar cajas",
       [this, review] {
         review();
         ASSERT_TRUE(driver().tap("btcomplete"));
       },
       "Finalizar Tarea", is("¿Esta seguro de haber finalizado la tarea?"), true},
      {"finish-retry", "Contar cajas",
       [this, review] {
         review();
         ASSERT_TRUE(driver().tap("btcomplete"));
         ASSERT_TRUE(driver().typeInAlert(0, "si"));
         ASSERT_TRUE(driver().tapAlert("Finalizar"));
       },
       "Finalizar Tarea", is("¿Esta seguro de haber finalizado la tarea? - Debe escribir YES"), true},
      {"level", "Contar cajas",
       [this] {
         openRoot(kEditUserScene, [&] { return !driver().rows("table").empty(); });
         ASSERT_TRUE(driver().selectRow("table", 0));
         ASSERT_TRUE(driver().tap("btCambiar"));
       },
       "Cambio de Nivel", is("¿Desea asignar el nivel de: Gerente a María?"), true},
      {"photo", "Contar cajas",
       [this] {
         UserDefaults::standard()->setObject("commid", Value("-Nnotacomment0000001"));
         openRoot(kFotosScene, [&] { return alertShown(); });
       },
       "Fotos", is("Este comentario no es de la tarea abierta: no se le pueden agregar fotos"), true},
      {"ver-mas-short", shortDetails, verMas, "Inventario", is(shortDetails), true},
      {"ver-mas-349128", longDetails, verMas, "Inventario", is(longDetails), false},
      {"ver-mas-word", word, verMas, "Inventario", is(word), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, "Inventario", c.details));
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(c.up());
    ASSERT_TRUE(driver().runUntil([&] { return alertShown(); }, kWait)) << "no alert\n" << driver().dump();
    std::optional<uikit::testing::Driver::AlertInfo> alert = driver().alert();
    EXPECT_EQ(alert->title, c.title);
    EXPECT_TRUE(c.message(alert->message)) << alert->message.substr(0, 200);
    host_->sync(true);
    QDialog* dialog = host_->alertDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    settleLoads();
    EXPECT_TRUE(qtui::testing::withinWindow(*dialog, *host_));
    auto* texts = dialog->findChild<QScrollArea*>("alertTexts");
    auto* title = dialog->findChild<QLabel*>("alertTitle");
    auto* message = dialog->findChild<QLabel*>("alertMessage");
    ASSERT_TRUE(texts && title && message);
    QWidget* viewport = texts->viewport();
    QScrollBar* bar = texts->verticalScrollBar();
    ASSERT_NO_FATAL_FAILURE(savePicture(c.name));
    EXPECT_LE(dialog->height(), HostWindow::kHeight);
    // Each text is given the height of all its lines at the width it has.
    for (QLabel* text : {title, message})
      EXPECT_GE(text->height(), text->heightForWidth(text->width())) << text->objectName().toStdString();
    // The actions read as the app gives them, untranslated ("Cancel" of "Finalizar Tarea" too).
    for (size_t i = 0; i < alert->actions.size(); ++i) {
      auto* button =
          dialog->findChild<QPushButton*>(QString::fromStdString("alertAction" + std::to_string(i)));
      ASSERT_NE(button, nullptr) << i;
      EXPECT_EQ(button->text().toStdString(), alert->actions[i].title);
    }
    const int lineHeight = QFontMetrics(message->font()).height();
    if (c.fits) {
      EXPECT_FALSE(bar->isVisible()) << "a scroll bar over texts that fit";
      EXPECT_EQ(bar->maximum(), 0);
      EXPECT_GE(title->mapTo(viewport, QPoint(0, 0)).y(), 0);
      const int end = message->mapTo(viewport, QPoint(0, message->height())).y();
      EXPECT_LE(end, viewport->height()) << "the message ends out of sight";
      EXPECT_TRUE(inked(viewport->grab().toImage(), end - lineHeight, end))
          << "the message's last line is blank";
    } else {
      EXPECT_TRUE(bar->isVisible()) << "texts taller than the window must scroll";
      bar->setValue(bar->maximum());
      QCoreApplication::processEvents();
      const int end = message->mapTo(viewport, QPoint(0, message->height())).y();
      EXPECT_EQ(end, viewport->height()) << "scrolled to the bottom, the text does not end at the viewport's";
      EXPECT_TRUE(inked(viewport->grab().toImage(), viewport->height() - lineHeight, viewport->height()))
          << "scrolled to the bottom, its last line is blank";
      ASSERT_NO_FATAL_FAILURE(savePicture(std::string(c.name) + "-end"));
    }
  }
}

// Escape and the window manager's close button (WM_DELETE_WINDOW) close each of the app's alerts as
// the action that only closes it does ("Cancelar", "Cerrar", the cancel-style "Cancel" of
// "Finalizar Tarea"): no other action's handler runs, and the screen is left as a real click on
// that action leaves it.
TEST_F(AlertsUnderX, EscapeAndTheCloseButtonCloseEveryAlertAsItsCancelDoes) {
  ASSERT_NO_FATAL_FAILURE(seed());
  constexpr char kAssigned[] = "-Ntask00000000000002"; // María's, for Jefa
  ASSERT_NO_FATAL_FAILURE(writeTask(kAssigned, maria_, jefa_, "Pedido", "Traer cajas", 0, "Jefa"));
  auto person = std::make_unique<qtui::testing::XPerson>(qtui::testing::XServer::shared().display());
  ASSERT_TRUE(person->ready());

  auto signedOut = [this](const char* scene) {
    if (VODAuth::auth()->currentUser()) VODAuth::auth()->signOut();
    UserDefaults::standard()->removeObject("usuario"); // the forms start empty
    showLogin();
    if (scene) onMain([&] { showScene(instantiateMainScene(scene), scene); });
    ASSERT_TRUE(driver().runUntil([&] { return driver().topController() != nullptr; }, kWait));
    settleLoads();
  };
  struct Case {
    const char* name;
    std::function<void()> up; // brings the alert up
    std::string title;        // as shown
    std::string closing;      // the action that closes it
  };
  const std::vector<Case> cases{
      {"the row's alert", [&] { selectTask("Inventario"); }, "Inventario", "Cancelar"},
      {"the user's alert", [&] { selectTask("Pedido"); }, "Pedido", "Cancelar"},
      {"deleting a task",
       [&] {
         selectTask("Inventario");
         ASSERT_TRUE(driver().runUntil([&] { return alertShown(); }, kWait));
         ASSERT_TRUE(driver().tapAlert("Eliminar"));
       },
       "Eliminar Tarea: Inventario", "Cancelar"},
      {"a level",
       [this] {
         openRoot(kEditUserScene, [&] { return !driver().rows("table").empty(); });
         ASSERT_TRUE(driver().selectRow("table", 0));
         ASSERT_TRUE(driver().tap("btCambiar"));
       },
       "Cambio de Nivel", "Cancelar"},
      {"the photos' notice",
       [this] {
         UserDefaults::standard()->setObject("commid", Value("-Nnotacomment0000001"));
         openRoot(kFotosScene, [&] { return alertShown(); });
       },
       "Fotos", "Cerrar"},
      {"finishing a task",
       [this] {
         openRoot(kReviewScene, [&] { return shown("btcomplete"); });
         ASSERT_TRUE(driver().tap("btcomplete"));
       },
       "Finalizar Tarea", "Cancel"},
      {"a wrong password",
       [&] {
         signedOut(nullptr);
         ASSERT_TRUE(driver().type("txtCorreo", "jefa@tienda.mx"));
         ASSERT_TRUE(driver().type("txtPass", "equivocada"));
         ASSERT_TRUE(driver().tap("btLogin"));
       },
       "Login Error", "Cerrar"},
      {"a sign-up refused",
       [&] {
         signedOut(kSignUpScene);
         ASSERT_TRUE(driver().type("txtNombre", "Jefa"));
         ASSERT_TRUE(driver().type("txtCorreo", "jefa@tienda.mx"));
         ASSERT_TRUE(driver().type("txtPass", "secreta12"));
         ASSERT_TRUE(driver().tap("btRegistrar"));
       },
       "Error", "Cerrar"},
      {"a reset without an address",
       [&] {
         signedOut(kResetScene);
         ASSERT_TRUE(driver().tap("btEnviar"));
       },
       "Ingrese su correo", "Cerrar"},
      {"a reset refused",
       [&] {
         signedOut(kResetScene);
         ASSERT_TRUE(driver().type("txtEmail", "nadie@tienda.mx"));
         ASSERT_TRUE(driver().tap("btEnviar"));
       },
       "Error", "Cerrar"},
  };
  // What a person sees once the alert is closed: the screen on top, the window's title, the alert
  // shown if any (another one a handler brought up, or the same one left open).
  struct Screen {
    std::string controller;
    std::string title;
    std::string alert;
    bool operator==(const Screen&) const = default;
  };
  auto screenNow = [&] {
    settleLoads();
    std::shared_ptr<uikit::ViewController> top = driver().topController();
    std::optional<uikit::testing::Driver::AlertInfo> alert = driver().alert();
    return Screen{top ? typeid(*top).name() : "", host_->titleLabel()->text().toStdString(),
                  alert ? alert->title + " / " + alert->message : ""};
  };
  enum class Close { Click, Escape, CloseButton };
  for (const Case& c : cases) {
    std::optional<Screen> cancelled;
    for (Close close : {Close::Click, Close::Escape, Close::CloseButton}) {
      SCOPED_TRACE(std::string(c.name) + (close == Close::Click    ? ", clicked"
                                          : close == Close::Escape ? ", Escape"
                                                                   : ", the close button"));
      ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, "Inventario", "Contar cajas"));
      ASSERT_NO_FATAL_FAILURE(prepare());
      ASSERT_NO_FATAL_FAILURE(c.up());
      ASSERT_TRUE(driver().runUntil([&] { return alertShown(); }, kWait)) << "no alert\n" << driver().dump();
      ASSERT_EQ(driver().alert()->title, c.title);
      QDialog* dialog = nullptr;
      ASSERT_NO_FATAL_FAILURE(awaitActiveAlert(dialog));
      QPointer<QDialog> open = dialog;
      switch (close) {
      case Close::Click: {
        QPushButton* button = nullptr;
        for (auto* candidate : dialog->findChildren<QPushButton*>())
          if (candidate->text().toStdString() == c.closing) button = candidate;
        ASSERT_NE(button, nullptr) << c.closing;
        person->clickMiddleOf(button);
        break;
      }
      case Close::Escape:
        person->keys({"Escape"});
        break;
      case Close::CloseButton:
        ASSERT_TRUE(person->input().closeWindow(dialog->winId()));
        break;
      }
      qtui::testing::XPerson::settle([&] { return !open || !open->isVisible(); });
      const Screen after = screenNow();
      if (close == Close::Click) {
        EXPECT_EQ(after.alert, "") << "the alert stays";
        cancelled = after;
      } else {
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(after.alert, "") << "the alert stays";
        EXPECT_TRUE(after == *cancelled)
            << after.controller << " \"" << after.title << "\" " << after.alert << "\nwhere \"" << c.closing
            << "\" leaves " << cancelled->controller << " \"" << cancelled->title << "\"";
      }
    }
  }
}

// "Finalizar Tarea" as a person answers it at once: the alert opens with the focus in its field, as
// a desktop's input dialog does, so that "YES" typed as it opens lands there; Return in the field
// taps "Finalizar" as a click does, a wrong word brings the retry ("... - Debe escribir YES"), whose
// field has the focus too, and Escape still cancels. Real keys and clicks through the suite's X
// server; the task is finished only where the backend holds its "Status" 1.
TEST_F(AlertsUnderX, FinishingATaskTakesWhatIsTypedAtOnceAndReturn) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto person = std::make_unique<qtui::testing::XPerson>(qtui::testing::XServer::shared().display());
  ASSERT_TRUE(person->ready());
  // One answer: the word typed at once, then how it is given.
  enum class Give { Click, Return, Escape };
  struct Answer {
    const char* word;
    Give give;
  };
  using Case = FinishingCase<Answer>;
  const char* retry = kRetry;
  const std::vector<Case> cases{
      {"YES, then Finalizar", {{"YES", Give::Click}}, true, nullptr},
      {"YES, then Return", {{"YES", Give::Return}}, true, nullptr},
      {"a wrong word, then Return", {{"si", Give::Return}}, false, retry},
      {"the retry, YES, then Return", {{"si", Give::Return}, {"YES", Give::Return}}, true, nullptr},
      {"the retry, YES, then Finalizar", {{"no", Give::Click}, {"YES", Give::Click}}, true, nullptr},
      {"YES, then Escape", {{"YES", Give::Escape}}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, "Inventario", "Contar cajas"));
    ASSERT_NO_FATAL_FAILURE(prepare());
    openRoot(kReviewScene, [&] { return shown("btcomplete"); });
    ASSERT_TRUE(driver().tap("btcomplete"));
    for (const Answer& answer : c.answers) {
      ASSERT_TRUE(driver().runUntil([&] { return alertShown(); }, kWait)) << "no alert\n" << driver().dump();
      QDialog* dialog = nullptr;
      ASSERT_NO_FATAL_FAILURE(awaitActiveAlert(dialog));
      auto* field = dialog->findChild<QLineEdit*>();
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(QApplication::focusWidget(), field) << "the field has no focus as the alert opens";
      ASSERT_NO_FATAL_FAILURE(person->typeText(answer.word));
      qtui::testing::XPerson::settle();
      EXPECT_EQ(driver().alert()->fields.at(0).text, answer.word) << "what was typed went elsewhere";
      QPointer<QDialog> open = dialog;
      switch (answer.give) {
      case Give::Click: {
        QPushButton* button = nullptr;
        for (auto* candidate : dialog->findChildren<QPushButton*>())
          if (candidate->text() == "Finalizar") button = candidate;
        ASSERT_NE(button, nullptr);
        person->clickMiddleOf(button);
        break;
      }
      case Give::Return:
        person->keys({"Return"});
        break;
      case Give::Escape:
        person->keys({"Escape"});
        break;
      }
      qtui::testing::XPerson::settle([&] { return !open || !open->isVisible(); });
      EXPECT_TRUE(!open || !open->isVisible()) << "the alert stays";
    }
    expectFinishedAndShown(c.done, c.shown);
  }
}

// Return and Enter on a focused button of "Finalizar Tarea" press that button, as they press the
// focused button of a plain QInputDialog given the same real keys through the suite's X server:
// after the word typed, Tab and Shift+Tab go round the field, "Finalizar" and "Cancel" as they go
// round the plain dialog's field, OK and Cancel, and Return, Enter or Space then press the button
// focused, as OK accepts and Cancel cancels; Return in the field still taps "Finalizar", and Escape
// still cancels wherever the focus is. "Finalizar" pressed with YES finishes the task (the backend
// holds its "Status" 1), with another word brings the retry; "Cancel" leaves "Status" 0. Before
// each key, in both dialogs, the one button drawn as the default is the one Return presses: the
// focused button, or "Finalizar" (OK) while the field has the focus.
TEST_F(AlertsUnderX, ReturnOnAFocusedButtonPressesItAsInAPlainInputDialog) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto person = std::make_unique<qtui::testing::XPerson>(qtui::testing::XServer::shared().display());
  ASSERT_TRUE(person->ready());
  // One answer to the alert: the word typed at once, then the keys. Where the focus is before the
  // last key ("field", "Finalizar", "Cancel"), and what the keys did: "Finalizar" pressed (as the
  // plain dialog's OK accepts), "Cancel" (as it cancels), or nothing ("").
  struct Answer {
    const char* word;
    std::vector<Key> keys;
    const char* focused;
    const char* pressed;
  };
  using Case = FinishingCase<Answer>;
  const char* retry = kRetry;
  const std::vector<Case> cases{
      {"Tab to Finalizar, Return", {{"YES", {kTab, kReturn}, "Finalizar", "Finalizar"}}, true, nullptr},
      {"Tab to Finalizar, Enter", {{"YES", {kTab, kEnter}, "Finalizar", "Finalizar"}}, true, nullptr},
      {"Tab to Finalizar, Space", {{"YES", {kTab, kSpace}, "Finalizar", "Finalizar"}}, true, nullptr},
      {"a wrong word, Tab to Finalizar, Return",
       {{"si", {kTab, kReturn}, "Finalizar", "Finalizar"}},
       false,
       retry},
      {"Tab to Cancel, Return", {{"YES", {kTab, kTab, kReturn}, "Cancel", "Cancel"}}, false, nullptr},
      {"Tab to Cancel, Enter", {{"YES", {kTab, kTab, kEnter}, "Cancel", "Cancel"}}, false, nullptr},
      {"Tab to Cancel, Space", {{"YES", {kTab, kTab, kSpace}, "Cancel", "Cancel"}}, false, nullptr},
      {"Shift+Tab to Cancel, Return", {{"YES", {kShiftTab, kReturn}, "Cancel", "Cancel"}}, false, nullptr},
      {"Shift+Tab to Finalizar, Return",
       {{"YES", {kShiftTab, kShiftTab, kReturn}, "Finalizar", "Finalizar"}},
       true,
       nullptr},
      {"Tab round to the field, Return",
       {{"YES", {kTab, kTab, kTab, kReturn}, "field", "Finalizar"}},
       true,
       nullptr},
      {"Shift+Tab round to the field, Return",
       {{"YES", {kShiftTab, kShiftTab, kShiftTab, kReturn}, "field", "Finalizar"}},
       true,
       nullptr},
      {"Return in the field", {{"YES", {kReturn}, "field", "Finalizar"}}, true, nullptr},
      {"Tab to Finalizar, Escape", {{"YES", {kTab, kEscape}, "Finalizar", "Cancel"}}, false, nullptr},
      {"Tab to Cancel with a wrong word, Return",
       {{"no", {kTab, kTab, kReturn}, "Cancel", "Cancel"}},
       false,
       nullptr},
      {"the retry: Tab to Finalizar, Return",
       {{"si", {kReturn}, "field", "Finalizar"}, {"YES", {kTab, kReturn}, "Finalizar", "Finalizar"}},
       true,
       nullptr},
      {"the retry: Shift+Tab to Cancel, Enter",
       {{"si", {kTab, kReturn}, "Finalizar", "Finalizar"}, {"YES", {kShiftTab, kEnter}, "Cancel", "Cancel"}},
       false,
       nullptr},
  };
  // What the keys did in a dialog: where the focus went before each key but the last, what was
  // pressed, and whether the dialog closed.
  struct Outcome {
    std::vector<std::string> trail;
    std::string pressed;
    bool closed = false;
    bool operator==(const Outcome&) const = default;
  };
  auto text = [](const Outcome& outcome) {
    std::string out = "focus";
    for (const std::string& at : outcome.trail) out += " " + at;
    return out + "; pressed \"" + outcome.pressed + "\"" + (outcome.closed ? ", closed" : ", open");
  };
  // The keys of `answer` in a plain QInputDialog over the window, its OK named as "Finalizar".
  auto plain = [&](const Answer& answer) {
    Outcome out;
    auto* dialog = new QInputDialog(host_.get());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Finalizar Tarea");
    dialog->setLabelText("Escriba YES");
    QPointer<QInputDialog> open = dialog;
    std::optional<int> result;
    QObject::connect(dialog, &QDialog::finished, [&result](int code) { result = code; });
    auto focused = [&]() -> std::string {
      QWidget* at = QApplication::focusWidget();
      if (qobject_cast<QLineEdit*>(at)) return "field";
      if (auto* button = qobject_cast<QPushButton*>(at))
        if (auto* box = qobject_cast<QDialogButtonBox*>(button->parentWidget()))
          switch (box->standardButton(button)) {
          case QDialogButtonBox::Ok:
            return "Finalizar";
          case QDialogButtonBox::Cancel:
            return "Cancel";
          default:
            break;
          }
      return nameOf(at);
    };
    dialog->open();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_TRUE(qtui::testing::XPerson::settle([&] { return QApplication::activeWindow() == dialog; }));
    person->typeText(answer.word);
    const std::string ok =
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->text().toStdString();
    for (size_t i = 0; i < answer.keys.size(); ++i) {
      if (open) {
        EXPECT_EQ(drawnAsReturnTarget(open), returnTarget(open, ok)) << "the plain dialog, before key " << i;
      }
      person->key(answer.keys[i].name, answer.keys[i].held);
      qtui::testing::XPerson::settle();
      if (i + 1 < answer.keys.size()) out.trail.push_back(open ? focused() : "closed");
    }
    qtui::testing::XPerson::settle([&] { return !open || !open->isVisible(); });
    out.closed = !open || !open->isVisible();
    if (result) out.pressed = *result == QDialog::Accepted ? "Finalizar" : "Cancel";
    if (open) open->reject();
    qtui::testing::XPerson::settle([&] { return !open; });
    return out;
  };
  auto screenNow = [&] {
    std::shared_ptr<uikit::ViewController> top = driver().topController();
    return std::string(top ? typeid(*top).name() : "");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, "Inventario", "Contar cajas"));
    ASSERT_NO_FATAL_FAILURE(prepare());
    host_->sync(true);
    // The plain dialog first, each answer in a dialog of its own, while no alert is open.
    std::vector<Outcome> desktop;
    for (const Answer& answer : c.answers) desktop.push_back(plain(answer));
    openRoot(kReviewScene, [&] { return shown("btcomplete"); });
    const std::string review = screenNow();
    ASSERT_TRUE(driver().tap("btcomplete"));
    for (size_t round = 0; round < c.answers.size(); ++round) {
      const Answer& answer = c.answers[round];
      SCOPED_TRACE(std::string(answer.word) + ", " + keyNames(answer.keys));
      ASSERT_TRUE(driver().runUntil([&] { return alertShown(); }, kWait)) << "no alert\n" << driver().dump();
      QDialog* dialog = nullptr;
      ASSERT_NO_FATAL_FAILURE(awaitActiveAlert(dialog));
      ASSERT_EQ(QApplication::focusWidget(), dialog->findChild<QLineEdit*>()) << "the field has no focus";
      ASSERT_NO_FATAL_FAILURE(person->typeText(answer.word));
      QPointer<QDialog> open = dialog;
      Outcome ours;
      for (size_t i = 0; i < answer.keys.size(); ++i) {
        if (open) {
          EXPECT_EQ(drawnAsReturnTarget(open), returnTarget(open, "Finalizar")) << "before key " << i;
        }
        ASSERT_NO_FATAL_FAILURE(person->key(answer.keys[i].name, answer.keys[i].held));
        qtui::testing::XPerson::settle();
        if (i + 1 == answer.keys.size()) break;
        QWidget* at = QApplication::focusWidget();
        ours.trail.push_back(!open                          ? "closed"
                             : qobject_cast<QLineEdit*>(at) ? "field"
                             : qobject_cast<QPushButton*>(at)
                                 ? static_cast<QPushButton*>(at)->text().toStdString()
                                 : nameOf(at));
      }
      qtui::testing::XPerson::settle([&] { return !open || !open->isVisible(); });
      ours.closed = !open || !open->isVisible();
      settleLoads();
      // "Finalizar" leaves the task's screen (the task finished) or brings the retry; "Cancel" closes
      // the alert, back on the task's screen.
      std::optional<uikit::testing::Driver::AlertInfo> after = driver().alert();
      if (ours.closed && after && after->message == retry)
        ours.pressed = "Finalizar";
      else if (ours.closed && !after)
        ours.pressed = screenNow() == review ? "Cancel" : "Finalizar";
      EXPECT_EQ(answer.keys.size() > 1 ? ours.trail.back() : "field", answer.focused) << text(ours);
      EXPECT_EQ(ours.pressed, answer.pressed) << text(ours);
      EXPECT_TRUE(ours.closed) << "the alert stays";
      EXPECT_TRUE(ours == desktop[round])
          << "ours: " << text(ours) << "\nthe plain input dialog's: " << text(desktop[round]);
    }
    expectFinishedAndShown(c.done, c.shown);
  }
}

// Return and Enter on a focused button of an alert without fields ("Cambio de Nivel": "Cancelar",
// "Guardar") press that button, as they press the focused button of a plain QMessageBox given the
// same real keys through the suite's X server: the alert opens with the focus on its first button,
// as the box on its first; Tab and Shift+Tab go round the buttons alike, and Return, Enter or Space
// press the one focused and close the alert. Buttons are compared by their place in that round
// (the box orders its buttons by their roles, the alert as the app added them). "Guardar" pressed
// gives María the level in the backend; "Cancelar" leaves hers. Before each key, in both dialogs,
// the one button drawn as the default is the one focused, which Return presses.
TEST_F(AlertsUnderX, ReturnOnAFocusedButtonPressesItAsInAPlainMessageBox) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto person = std::make_unique<qtui::testing::XPerson>(qtui::testing::XServer::shared().display());
  ASSERT_TRUE(person->ready());
  const std::string level = "/us3r1nf0/" + maria_ + "/TypeID";
  struct Case {
    std::vector<Key> keys;
    int pressed; // the button focused before the last key, which that key presses: its place in the
                 // round Tab makes, from the button focused at open (0)
  };
  const std::vector<Case> cases{
      {{kReturn}, 0},
      {{kEnter}, 0},
      {{kSpace}, 0},
      {{kTab, kReturn}, 1},
      {{kTab, kEnter}, 1},
      {{kTab, kSpace}, 1},
      {{kTab, kTab, kReturn}, 0},
      {{kShiftTab, kReturn}, 1},
      {{kTab, kShiftReturn}, 1},
      {{kShiftTab, kShiftTab, kEnter}, 0},
      {{kTab, kShiftTab, kReturn}, 0},
  };
  // What the keys did in a dialog: the places the focus went before each key but the last (-1 off
  // the buttons, -2 the dialog closed), the place of the button pressed (-1 none), and whether the
  // dialog closed.
  struct Outcome {
    std::vector<int> trail;
    int pressed = -1;
    bool closed = false;
    bool operator==(const Outcome&) const = default;
  };
  auto text = [](const Outcome& outcome) {
    std::string out = "focus";
    for (int at : outcome.trail) out += " " + std::to_string(at);
    return out + "; pressed " + std::to_string(outcome.pressed) + (outcome.closed ? ", closed" : ", open");
  };
  auto placeOf = [](const std::vector<QPushButton*>& buttons, QObject* button) {
    auto found = std::find(buttons.begin(), buttons.end(), button);
    return found == buttons.end() ? -1 : int(found - buttons.begin());
  };
  // The keys in `dialog`, shown and active, whose buttons set `clicked` to the one clicked.
  auto answer = [&](QDialog* dialog, const std::vector<Key>& keys, QPushButton*& clicked) {
    Outcome out;
    const std::vector<QPushButton*> buttons = buttonsInTabOrder(dialog);
    EXPECT_EQ(buttons.size(), 2u) << "not two buttons in the round Tab makes";
    QPointer<QDialog> open = dialog;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (open) {
        EXPECT_EQ(drawnAsReturnTarget(open), returnTarget(open)) << "before key " << i;
      }
      person->key(keys[i].name, keys[i].held);
      qtui::testing::XPerson::settle();
      if (i + 1 < keys.size()) out.trail.push_back(open ? placeOf(buttons, QApplication::focusWidget()) : -2);
    }
    qtui::testing::XPerson::settle([&] { return !open || !open->isVisible(); });
    out.closed = !open || !open->isVisible();
    out.pressed = clicked ? placeOf(buttons, clicked) : -1;
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(keyNames(c.keys));
    ASSERT_NO_FATAL_FAILURE(write(level, Value(10)));
    ASSERT_NO_FATAL_FAILURE(prepare());
    host_->sync(true);
    // A plain message box over the window, with a button that cancels and one that accepts.
    Outcome desktop;
    {
      auto* box = new QMessageBox(QMessageBox::NoIcon, "Cambio de Nivel", "¿Desea asignar el nivel?",
                                  QMessageBox::Cancel | QMessageBox::Save, host_.get());
      box->setAttribute(Qt::WA_DeleteOnClose);
      QPointer<QMessageBox> open = box;
      QPushButton* clicked = nullptr;
      for (QPushButton* button : box->findChildren<QPushButton*>())
        QObject::connect(button, &QPushButton::clicked, [&clicked, button] { clicked = button; });
      box->open();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
      ASSERT_TRUE(qtui::testing::XPerson::settle([&] { return QApplication::activeWindow() == box; }));
      desktop = answer(box, c.keys, clicked);
      if (open) open->reject();
      qtui::testing::XPerson::settle([&] { return !open; });
    }
    EXPECT_EQ(desktop.trail.empty() ? 0 : desktop.trail.back(), c.pressed)
        << "the plain box: " << text(desktop);
    EXPECT_EQ(desktop.pressed, c.pressed) << "the plain box: " << text(desktop);
    EXPECT_TRUE(desktop.closed) << "the plain box: " << text(desktop);
    // The alert, over the level picked for María.
    openRoot(kEditUserScene, [&] { return !driver().rows("table").empty(); });
    ASSERT_TRUE(driver().selectRow("table", 0));
    ASSERT_TRUE(driver().tap("btCambiar"));
    ASSERT_TRUE(driver().runUntil([&] { return alertShown(); }, kWait)) << "no alert\n" << driver().dump();
    ASSERT_EQ(driver().alert()->title, "Cambio de Nivel");
    QDialog* dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(awaitActiveAlert(dialog));
    EXPECT_EQ(QApplication::focusWidget(), dialog->findChild<QPushButton*>("alertAction0"))
        << "the alert opens with the focus on " << nameOf(QApplication::focusWidget())
        << ", not its first button";
    QPushButton* clicked = nullptr;
    std::string pressedTitle;
    std::vector<QMetaObject::Connection> watching;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
      watching.push_back(QObject::connect(button, &QPushButton::clicked, [&clicked, &pressedTitle, button] {
        clicked = button;
        pressedTitle = button->text().toStdString();
      }));
    QPointer<QDialog> open = dialog;
    Outcome ours = answer(dialog, c.keys, clicked);
    for (const QMetaObject::Connection& connection : watching) QObject::disconnect(connection);
    EXPECT_TRUE(ours == desktop) << "ours: " << text(ours) << "\nthe plain message box's: " << text(desktop);
    EXPECT_FALSE(alertShown()) << "the alert stays";
    // What the button pressed did, in the backend.
    if (pressedTitle == "Guardar") {
      EXPECT_TRUE(
          driver().runUntil([&] { return backend_->database().read(ns(), level) == Value(5); }, kWait))
          << "María's level is not saved: " << backend_->database().read(ns(), level).description();
    } else {
      settleLoads();
      EXPECT_EQ(backend_->database().read(ns(), level), Value(10)) << "pressed \"" << pressedTitle << "\"";
    }
  }
}

// The button Return presses is drawn as a plain dialog draws its default button from the moment an
// alert opens, in every alert: the task owner's row alert ("Eliminar", focused), "Cambio de Nivel"
// ("Cancelar", focused), an alert of one button ("Cerrar") and "Finalizar Tarea" ("Finalizar", while
// its field has the focus), already at the buttons' first paint; and Tab and Shift+Tab, real keys
// through the suite's X server, move the mark with the focus. An alert whose text scrolls opens
// with the focus on that text, where Return presses nothing, and marks no button until Tab reaches
// one. The mark is told as the style draws it (the button's style options: the default button's
// frame, or a focus frame shown) and in the button's pixels: the marked one is not drawn as a plain
// button of its size and text draws itself outside a dialog's default role, every other one is, and
// once the dialog is active the marked one is drawn as that plain button made a dialog's default. A
// plain QMessageBox and QInputDialog over the window, given the same keys, are measured alike: Qt
// draws their Return button so from the start (Save, focused; OK, while the field has the focus)
// and moves the mark with the focus.
TEST_F(AlertsUnderX, TheButtonReturnPressesIsDrawnAsTheDefaultFromTheStart) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto person = std::make_unique<qtui::testing::XPerson>(qtui::testing::XServer::shared().display());
  ASSERT_TRUE(person->ready());
  // The title of the button Return presses: "" none; unset in a plain dialog, where only the mark
  // is checked to be on Qt's own choice.
  using Target = std::optional<std::string>;
  const Target qts;
  // A key, and the button Return presses after it.
  struct Step {
    Key key;
    Target target;
  };
  struct Case {
    const char* name;
    // Brings the dialog up, shown and active, and tells the button Return presses while a field has
    // the focus ("" where none).
    std::function<void(QDialog*&, std::string&)> up;
    Target opens; // the button Return presses as it opens
    std::vector<Step> steps;
  };
  auto alert = [this](std::function<void()> bring, std::string title, std::string fieldsButton) {
    return [this, bring, title, fieldsButton](QDialog*& dialog, std::string& returns) {
      ASSERT_NO_FATAL_FAILURE(bring());
      ASSERT_TRUE(driver().runUntil([&] { return alertShown(); }, kWait)) << "no alert\n" << driver().dump();
      ASSERT_EQ(driver().alert()->title, title);
      ASSERT_NO_FATAL_FAILURE(awaitActiveAlert(dialog));
      returns = fieldsButton;
    };
  };
  auto plain = [this](QDialog* made, QDialog*& dialog) {
    made->setAttribute(Qt::WA_DeleteOnClose);
    made->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(made));
    ASSERT_TRUE(qtui::testing::XPerson::settle([&] { return QApplication::activeWindow() == made; }));
    dialog = made;
  };
  const std::vector<Case> cases{
      {"a plain message box",
       [&](QDialog*& dialog, std::string&) {
         plain(new QMessageBox(QMessageBox::NoIcon, "Cambio de Nivel", "¿Desea asignar el nivel?",
                               QMessageBox::Cancel | QMessageBox::Save, host_.get()),
               dialog);
       },
       qts,
       {{kTab, qts}, {kTab, qts}, {kShiftTab, qts}}},
      {"a plain input dialog",
       [&](QDialog*& dialog, std::string& returns) {
         auto* input = new QInputDialog(host_.get());
         input->setLabelText("Escriba YES");
         ASSERT_NO_FATAL_FAILURE(plain(input, dialog));
         returns = input->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->text().toStdString();
       },
       qts,
       {{kTab, qts}, {kTab, qts}, {kTab, qts}, {kShiftTab, qts}}},
      {"the owner's row alert",
       alert([this] { selectTask("Inventario"); }, "Inventario", ""),
       "Eliminar",
       {{kTab, "Cancelar"}, {kTab, "Revisar"}, {kTab, "Eliminar"}, {kShiftTab, "Revisar"}}},
      {"a level",
       alert(
           [this] {
             openRoot(kEditUserScene, [&] { return !driver().rows("table").empty(); });
             ASSERT_TRUE(driver().selectRow("table", 0));
             ASSERT_TRUE(driver().tap("btCambiar"));
           },
           "Cambio de Nivel", ""),
       "Cancelar",
       {{kTab, "Guardar"}, {kTab, "Cancelar"}, {kShiftTab, "Guardar"}}},
      {"an alert of one button",
       alert(
           [this] {
             UserDefaults::standard()->setObject("commid", Value("-Nnotacomment0000001"));
             openRoot(kFotosScene, [&] { return alertShown(); });
           },
           "Fotos", ""),
       "Cerrar",
       {{kTab, "Cerrar"}, {kShiftTab, "Cerrar"}}},
      {"finishing a task",
       alert(
           [this] {
             openRoot(kReviewScene, [&] { return shown("btcomplete"); });
             ASSERT_TRUE(driver().tap("btcomplete"));
           },
           "Finalizar Tarea", "Finalizar"),
       "Finalizar",
       {{kTab, "Finalizar"}, {kTab, "Cancel"}, {kTab, "Finalizar"}, {kShiftTab, "Cancel"}}},
      {"a text that scrolls",
       alert(
           [this] {
             ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, "Inventario", spanishText(20000)));
             openRoot(kReviewScene, [&] { return shown("btMoreTask"); });
             ASSERT_TRUE(driver().tap("btMoreTask"));
           },
           "Inventario", ""),
       "",
       {{kTab, "Cerrar"}, {kTab, ""}, {kShiftTab, "Cerrar"}}},
  };
  // The mark in `dialog` now: drawn on the button Return presses, `expected` where given, and on no
  // other; in its pixels too, as a default one right after the dialog opens.
  auto expectMark = [](QDialog* dialog, const std::string& returns, const Target& expected, bool opening) {
    const std::vector<std::string> target = returnTarget(dialog, returns);
    if (expected) {
      EXPECT_EQ(target, expected->empty() ? std::vector<std::string>{} : std::vector<std::string>{*expected})
          << "the focus is on " << nameOf(QApplication::focusWidget());
    } else {
      EXPECT_EQ(target.size(), 1u) << "Return presses no button in Qt's dialog";
    }
    EXPECT_EQ(drawnAsReturnTarget(dialog), target) << "the buttons drawn as the one Return presses";
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
      if (!button->isVisible()) continue;
      SCOPED_TRACE(button->text().toStdString());
      const QImage drawn = button->grab().toImage();
      if (!target.empty() && button->text().toStdString() == target.front()) {
        EXPECT_GT(differingPixels(drawn, plainLook(button, false)), 0) << "drawn as any other button";
        if (opening) {
          EXPECT_EQ(differingPixels(drawn, plainLook(button, true)), 0) << "not drawn as a default button";
        }
      } else {
        EXPECT_EQ(differingPixels(drawn, plainLook(button, false)), 0) << "not drawn as any other button";
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(writeTask(kTask, jefa_, maria_, "Inventario", "Contar cajas"));
    ASSERT_NO_FATAL_FAILURE(prepare());
    host_->sync(true);
    // The pointer away from the window, where an earlier click left it: a button under it is drawn
    // as hovered.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint away =
        host_->frameGeometry().contains(screen.bottomRight()) ? screen.topLeft() : screen.bottomRight();
    person->input().moveTo(away.x(), away.y());
    qtui::testing::XPerson::settle();
    QDialog* dialog = nullptr;
    std::string returns;
    FirstPaints firstPaints;
    QCoreApplication::instance()->installEventFilter(&firstPaints);
    ASSERT_NO_FATAL_FAILURE(c.up(dialog, returns));
    QCoreApplication::instance()->removeEventFilter(&firstPaints);
    if (c.opens) {
      std::vector<std::string> marked;
      for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (firstPaints.marked.count(button) && firstPaints.marked[button])
          marked.push_back(button->text().toStdString());
      EXPECT_EQ(marked, c.opens->empty() ? std::vector<std::string>{} : std::vector<std::string>{*c.opens})
          << "the buttons drawn as the one Return presses the first time they are painted";
    }
    QPointer<QDialog> open = dialog;
    {
      SCOPED_TRACE("as it opens");
      ASSERT_NO_FATAL_FAILURE(expectMark(dialog, returns, c.opens, true));
    }
    std::vector<Key> keys;
    for (const Step& step : c.steps) {
      keys.push_back(step.key);
      SCOPED_TRACE(keyNames(keys));
      ASSERT_NO_FATAL_FAILURE(person->key(step.key.name, step.key.held));
      qtui::testing::XPerson::settle();
      ASSERT_TRUE(open) << "the dialog closed";
      ASSERT_NO_FATAL_FAILURE(expectMark(dialog, returns, step.target, false));
    }
    ASSERT_NO_FATAL_FAILURE(person->key(kEscape.name, kEscape.held));
    qtui::testing::XPerson::settle([&] { return !open || !open->isVisible(); });
    EXPECT_TRUE(!open || !open->isVisible()) << "Escape leaves it open";
  }
}

} // namespace
} // namespace vod::app::testing
