// The camera's file dialog as a person meets it on a desktop: a real X server of the suite's own
// (no window manager), keys and clicks through XTEST. A file the app refuses (no picture, too large,
// unreadable), chosen by typing its path and Return or by clicking the dialog's open button, is
// told in a message box that is the active window, in front, with the dialog closed meanwhile; a
// real click on its button dismisses it and only then the dialog comes back, with no box left over.
// A path typed and chosen leaves no completion list over the window: the next click reaches the
// app. The dialog speaks Spanish, as the rest of the window does, when Qt's Spanish texts are
// installed. The dialog and each box lie wholly within the window.
//
// And the app's photo screen under it: closed without a picture (its "Cancelar", Escape, or a
// window manager's close), the dialog leaves the screen drawn again at once, with no further input,
// and the next click acts.
#include "app/FotosViewController.h"
#include "app/PictureRefusal.h"
#include "app/Scenes.h"
#include "platform/stores/UserDefaults.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/ImagePicker.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/app/qt/AppWindowUnderX.h"
#include "tests/app/qt/PictureReceiver.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QCompleter>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace vod::qtui {
namespace {

using namespace vod::uikit;
using testing::PictureReceiver;
using testing::placedOverWindow;
using testing::withinWindow;
using testing::XPerson;
using testing::XServer;

// A screen with one button that counts its presses.
class Pane : public ViewController {
 public:
  std::shared_ptr<Button> button;
  int presses = 0;
  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    root->setBackgroundColor(Color::whiteColor());
    button = named<Button>("btContar", {{20, 300}, {335, 44}});
    button->setTitle("Contar");
    root->addSubview(button);
    setView(root);
    setTitle("Comentarios");
  }
  void viewDidLoad() override {
    button->addTarget([this] { ++presses; }, ControlEvent::TouchUpInside);
  }
};

class FileDialogUnderX : public testing::WindowUnderX {
 protected:
  void SetUp() override {
    WindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    translated_ = installQtTranslation();
    pane_ = std::make_shared<Pane>();
    ASSERT_NO_FATAL_FAILURE(showActive(pane_));
    folder_ = Sandbox::rootPath() / "fotos";
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    QImage picture(6, 4, QImage::Format_RGB888);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString((folder_ / "foto.png").string()), "PNG"));
    std::ofstream(folder_ / "notas.jpg") << "no es una foto";
    std::ofstream(folder_ / "enorme.png", std::ios::binary) << uikit::testing::pngHeaderClaiming(8193, 8193);
    // A pipe: no regular file, so it cannot be read as a picture.
    ASSERT_EQ(::mkfifo((folder_ / "tubo.png").c_str(), 0600), 0);
  }

  // The picker over the pane, asking the window's camera; the file dialog it opens, once active.
  QFileDialog* askForPicture() {
    auto picker = std::make_shared<ImagePickerController>();
    picker->setSourceType(ImagePickerController::SourceType::Camera);
    picker->setDelegate(receiver_);
    pane_->presentViewController(picker, true, nullptr);
    host->sync();
    source_ = std::dynamic_pointer_cast<FileDialogCameraSource>(picker->cameraSource());
    EXPECT_NE(source_, nullptr);
    return shownDialog();
  }
  // The camera's file dialog once it is shown and active, or nullptr.
  QFileDialog* shownDialog() {
    XPerson::settle([&] {
      return source_ && source_->dialog() && source_->dialog()->isVisible() &&
             QApplication::activeWindow() == source_->dialog();
    });
    if (!source_ || !source_->dialog() || !source_->dialog()->isVisible()) return nullptr;
    EXPECT_EQ(QApplication::activeWindow(), source_->dialog()) << "the file dialog is not the active window";
    EXPECT_TRUE(placedOverWindow(*source_->dialog(), *host));
    return qobject_cast<QFileDialog*>(source_->dialog());
  }
  static std::vector<QMessageBox*> shownBoxes() {
    std::vector<QMessageBox*> out;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) out.push_back(box);
    return out;
  }
  // Types `path` into the dialog's file name field key by key, then Return.
  void typePathAndReturn(QFileDialog* dialog, const std::string& path) {
    ASSERT_NO_FATAL_FAILURE(typePath(dialog, path));
    person->keys({"Return"});
  }
  void typePath(QFileDialog* dialog, const std::string& path) {
    auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(field, nullptr);
    person->click(field, QPoint(8, field->height() / 2));
    ASSERT_TRUE(XPerson::settle([&] { return field->hasFocus(); }));
    static const std::map<char, std::string> kNamed = {
        {'/', "slash"}, {'.', "period"}, {'-', "minus"}, {'_', "underscore"}, {' ', "space"}};
    for (char c : path) {
      auto named = kNamed.find(c);
      const std::string key = named != kNamed.end() ? named->second : std::string(1, c);
      ASSERT_TRUE(person->input().key(key)) << key;
      XPerson::settle([] { return true; }, 5);
    }
    ASSERT_TRUE(XPerson::settle([&] { return field->text().toStdString() == path; }))
        << field->text().toStdString();
  }

  // What the X server shows around the window now (its windows as stacked there, the dialogs and
  // boxes over it included), into the sandbox and $VOD_E2E_PICTURES when that names a folder.
  void saveScreen(const std::string& name) {
    const QRect around = host->frameGeometry().adjusted(-100, -100, 100, 100);
    QImage shown = QGuiApplication::primaryScreen()
                       ->grabWindow(0, around.x(), around.y(), around.width(), around.height())
                       .toImage();
    ASSERT_FALSE(shown.isNull());
    std::vector<std::filesystem::path> folders{Sandbox::rootPath() / "screens"};
    if (const char* kept = std::getenv("VOD_E2E_PICTURES"); kept && *kept) folders.emplace_back(kept);
    for (const auto& folder : folders) {
      std::filesystem::create_directories(folder);
      ASSERT_TRUE(shown.save(QString::fromStdString((folder / ("file-dialog-" + name + ".png")).string())));
    }
  }

  std::shared_ptr<Pane> pane_;
  std::shared_ptr<PictureReceiver> receiver_ = std::make_shared<PictureReceiver>();
  std::shared_ptr<FileDialogCameraSource> source_;
  std::filesystem::path folder_;
  bool translated_ = false;
};

// Each refused file, chosen by a typed path and Return or by the dialog's open button: the reason
// in front, the dialog back only once it is read.
TEST_F(FileDialogUnderX, ARefusedFileIsToldInFrontAndTheDialogComesBackAfterIt) {
  struct Case {
    const char* file;
    const char* told;
    bool listed; // the dialog lists it, and its open button takes it (it lists no pipe)
  };
  const Case cases[] = {
      {"notas.jpg", app::kNotAPicture, true},
      {"enorme.png", app::kPictureTooLarge, true},
      {"tubo.png", app::kPictureNotRead, false},
  };
  QFileDialog* dialog = askForPicture();
  ASSERT_NE(dialog, nullptr);
  for (bool typed : {true, false})
    for (const Case& c : cases) {
      if (!typed && !c.listed) continue;
      SCOPED_TRACE(std::string(c.file) + (typed ? " typed" : " clicked"));
      const std::string path = (folder_ / c.file).string();
      if (typed) {
        ASSERT_NO_FATAL_FAILURE(typePathAndReturn(dialog, path));
      } else {
        ASSERT_NO_FATAL_FAILURE(typePath(dialog, path));
        if (QApplication::activePopupWidget()) { // the completion list, over the buttons: put away
          person->keys({"Escape"});
          ASSERT_TRUE(XPerson::settle([] { return QApplication::activePopupWidget() == nullptr; }));
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        QPushButton* open = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(open, nullptr);
        ASSERT_TRUE(XPerson::settle([&] { return open->isEnabled(); })) << "the open button stays off";
        person->clickMiddleOf(open);
      }
      XPerson::settle([] {
        return QApplication::activeWindow() && qobject_cast<QMessageBox*>(QApplication::activeWindow());
      });
      std::vector<QMessageBox*> boxes = shownBoxes();
      ASSERT_EQ(boxes.size(), 1u) << "boxes shown";
      QMessageBox* box = boxes.front();
      EXPECT_EQ(box->text().toStdString(), c.told);
      EXPECT_TRUE(withinWindow(*box, *host)); // its button with it
      EXPECT_EQ(QApplication::activeWindow(), box) << "the message is not the active window";
      EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "a popup is left over the window";
      EXPECT_TRUE(!source_->dialog() || !source_->dialog()->isVisible())
          << "the file dialog is open over the message";
      EXPECT_EQ(receiver_->picked, nullptr);
      ASSERT_NO_FATAL_FAILURE(saveScreen(std::string("refused-") + c.file + (typed ? "-typed" : "-clicked")));
      // Its button takes a real click: the box goes and the dialog comes back.
      QAbstractButton* ok = box->buttons().value(0);
      ASSERT_NE(ok, nullptr);
      QPointer<QMessageBox> clicked = box;
      person->clickMiddleOf(ok);
      EXPECT_TRUE(XPerson::settle([&] { return !clicked || !clicked->isVisible(); })) << "OK took no click";
      dialog = shownDialog();
      ASSERT_NE(dialog, nullptr) << "the file dialog did not come back";
      EXPECT_TRUE(shownBoxes().empty()) << "a box is left";
    }
  // Escape closes the dialog: the request is cancelled.
  person->keys({"Escape"});
  EXPECT_TRUE(XPerson::settle([&] { return receiver_->cancels == 1; }));
  EXPECT_EQ(receiver_->picked, nullptr);
}

// Wherever the window is, partly off the screen past any edge or wholly on it (with no window
// manager, as here, a window goes where it is put): the file dialog, each refusal's box and an alert
// lie wholly within the screen's available area, and within the window while the window is wholly
// on the screen. Each box is in front, and takes the keys.
TEST_F(FileDialogUnderX, EveryBoxLiesOnTheScreenWhereverTheWindowIs) {
  const QRect screen = host->screen()->availableGeometry();
  struct Place {
    const char* name;
    QPoint at; // the window's top left corner
  };
  const Place places[] = {
      {"wholly on the screen", screen.topLeft() + QPoint(60, 40)},
      {"past the left and top edges", screen.topLeft() - QPoint(250, 300)},
      {"past the right edge", QPoint(screen.right() - 150, screen.top() + 40)},
      {"past the bottom edge", QPoint(screen.left() + 60, screen.bottom() - 200)},
  };
  int cancels = 0;
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    host->move(place.at);
    ASSERT_TRUE(XPerson::settle([&] { return host->frameGeometry().topLeft() == place.at; }))
        << "the window did not move";
    EXPECT_EQ(screen.contains(host->frameGeometry()), &place == &places[0]);
    QFileDialog* dialog = askForPicture(); // placed as every box (shownDialog)
    ASSERT_NE(dialog, nullptr);
    for (const char* file : {"notas.jpg", "enorme.png", "tubo.png"}) {
      SCOPED_TRACE(file);
      ASSERT_NO_FATAL_FAILURE(typePathAndReturn(dialog, (folder_ / file).string()));
      XPerson::settle([] { return qobject_cast<QMessageBox*>(QApplication::activeWindow()) != nullptr; });
      std::vector<QMessageBox*> boxes = shownBoxes();
      ASSERT_EQ(boxes.size(), 1u) << "boxes shown";
      EXPECT_TRUE(placedOverWindow(*boxes.front(), *host));
      EXPECT_EQ(QApplication::activeWindow(), boxes.front()) << "the box is not the active window";
      person->keys({"Return"}); // its button, the default
      dialog = shownDialog();
      ASSERT_NE(dialog, nullptr) << "the file dialog did not come back";
    }
    person->keys({"Escape"});
    ASSERT_TRUE(XPerson::settle([&] { return receiver_->cancels == cancels + 1; }));
    cancels = receiver_->cancels;

    auto alert = AlertController::alertControllerWithTitle("Foto", "\u00BFDesea guardar la foto?",
                                                           AlertController::Style::Alert);
    alert->addAction(AlertAction::actionWithTitle("Cancelar", AlertAction::Style::Cancel));
    alert->addAction(AlertAction::actionWithTitle("Guardar", AlertAction::Style::Default));
    pane_->presentViewController(alert, true, nullptr);
    host->sync();
    QDialog* shown = host->alertDialog();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
    XPerson::settle();
    EXPECT_TRUE(placedOverWindow(*shown, *host));
    ASSERT_TRUE(driver->tapAlert("Cancelar"));
    host->sync();
  }
}

// A picture's path typed with its completion list shown, then Return: the picture is taken, and no
// completion list is left over the window; the next click reaches the app.
TEST_F(FileDialogUnderX, ATypedPathLeavesNoCompletionListOverTheWindow) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    receiver_->picked = nullptr;
    QFileDialog* dialog = askForPicture();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NO_FATAL_FAILURE(typePathAndReturn(dialog, (folder_ / "foto.png").string()));
    ASSERT_TRUE(XPerson::settle([&] { return receiver_->picked != nullptr; })) << "the picture was not taken";
    host->sync();
    EXPECT_EQ(driver->topController(), pane_);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "a popup is left over the window";
    for (QWidget* widget : QApplication::topLevelWidgets())
      EXPECT_FALSE(widget->isVisible() && widget->windowType() == Qt::Popup)
          << widget->metaObject()->className() << " is left shown";
    const int before = pane_->presses;
    QWidget* button = widget("btContar");
    ASSERT_NE(button, nullptr);
    person->clickMiddleOf(button);
    EXPECT_TRUE(XPerson::settle([&] { return pane_->presses == before + 1; }))
        << "the click did not reach the app";
  }
}

// The dialog's own texts are Spanish when Qt's Spanish translation is installed.
TEST_F(FileDialogUnderX, TheDialogSpeaksSpanish) {
  if (!translated_)
    GTEST_SKIP()
        << "Qt's Spanish texts (qtbase_es.qm, Debian package qt6-translations-l10n) are not installed";
  QFileDialog* dialog = askForPicture();
  ASSERT_NE(dialog, nullptr);
  ASSERT_NO_FATAL_FAILURE(saveScreen("spanish"));
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text().remove('&').toStdString(), "Abrir");
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().remove('&').toStdString(), "Cancelar");
  for (const char* label : {"fileNameLabel", "lookInLabel"}) {
    auto* shown = dialog->findChild<QLabel*>(label);
    ASSERT_NE(shown, nullptr) << label;
    EXPECT_FALSE(shown->text().contains("File name") || shown->text().contains("Look in"))
        << shown->text().toStdString();
  }
  person->keys({"Escape"});
  EXPECT_TRUE(XPerson::settle([&] { return receiver_->cancels == 1; }));
}

// The app's photo screen with its camera's file dialog, against the local backend in process: an
// administrator's task, a comment on it, and the screen of that comment's photos.
class FotosUnderX : public app::testing::AppWindowUnderX {
 protected:
  void SetUp() override {
    AppWindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    installQtTranslation(); // as the app does: "Cancelar"
    signInToComment(kTask, kComment);
    if (HasFailure()) return;
    person_ = std::make_unique<XPerson>(XServer::shared().display());
    ASSERT_TRUE(person_->ready());
  }

  // The photo screen as the root, its camera button enabled, the window following it.
  void openFotos() {
    uikit::testing::onMain([&] { driver().setRoot(app::instantiateMainScene(app::kFotosScene)); });
    ASSERT_TRUE(driver().runUntil(
        [&] {
          auto button = std::dynamic_pointer_cast<Control>(driver().find("btFotos"));
          return button && button->isEnabled() &&
                 !uikit::Application::sharedApplication().isIgnoringInteractionEvents();
        },
        app::testing::kWait))
        << driver().dump();
    host_->sync(true);
  }
  bool onFotos() {
    return std::dynamic_pointer_cast<app::FotosViewController>(driver().topController()) != nullptr;
  }

  // Runs Qt's event loop as the app runs it (waiting for events between their batches) for `ms`,
  // with no input.
  static void runEventLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }

  // Whether the X server shows anything but one colour in `widget`'s area (the text of a button or
  // a title drawn there): what a person sees, not what the widget holds.
  static bool drawn(QWidget* widget) {
    const QRect area(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    const QImage shown = QGuiApplication::primaryScreen()
                             ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                             .toImage();
    if (shown.isNull()) return false;
    const QColor first = shown.pixelColor(0, 0);
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x) {
        const QColor here = shown.pixelColor(x, y);
        if (std::abs(here.red() - first.red()) + std::abs(here.green() - first.green()) +
                std::abs(here.blue() - first.blue()) >
            90)
          return true;
      }
    return false;
  }

  static constexpr char kTask[] = "-Ntask00000000000001";
  static constexpr char kComment[] = "-Ncomm00000000000001";
  std::unique_ptr<XPerson> person_;
};

// The file dialog closed without a picture, each way a person closes it: the photo screen is drawn
// again at once (its title, its buttons, its list), with no further input, and the next click acts
// on the first try.
TEST_F(FotosUnderX, ClosingTheFileDialogWithoutAPictureShowsTheScreenAtOnce) {
  enum class Close { CancelButton, Escape, WindowManager };
  struct Case {
    const char* name;
    Close close;
  };
  const Case cases[] = {
      {"Cancelar", Close::CancelButton},
      {"Escape", Close::Escape},
      {"the window manager's close", Close::WindowManager},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openFotos());
    ASSERT_TRUE(onFotos());
    // Where "Regresar" is, as a person sees it before opening the dialog.
    QWidget* back = host_->widgetNamed("btCancelar");
    ASSERT_NE(back, nullptr);
    const QPoint regresar = back->mapToGlobal(back->rect().center());
    // A real click on "Foto" opens the file dialog, active, over the screen.
    QWidget* camera = host_->widgetNamed("btFotos");
    ASSERT_NE(camera, nullptr);
    person_->clickMiddleOf(camera);
    auto source = std::dynamic_pointer_cast<FileDialogCameraSource>(CameraSource::shared());
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(XPerson::settle([&] {
      return source->dialog() && source->dialog()->isVisible() &&
             QApplication::activeWindow() == source->dialog();
    })) << "the file dialog did not open";
    auto* dialog = qobject_cast<QFileDialog*>(source->dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(withinWindow(*dialog, *host_));
    QPointer<QFileDialog> closed = dialog;
    switch (c.close) {
    case Close::CancelButton: {
      auto* buttons = dialog->findChild<QDialogButtonBox*>();
      ASSERT_NE(buttons, nullptr);
      QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
      ASSERT_NE(cancel, nullptr);
      person_->clickMiddleOf(cancel);
      break;
    }
    case Close::Escape:
      person_->keys({"Escape"});
      break;
    case Close::WindowManager:
      ASSERT_TRUE(person_->input().closeWindow(dialog->winId()));
      XPerson::settle();
      break;
    }
    ASSERT_TRUE(XPerson::settle([&] { return !closed || !closed->isVisible(); })) << "the dialog stays";
    // Half a second of the event loop, as the app runs it, with no input.
    runEventLoop(500);
    EXPECT_EQ(host_->titleLabel()->text().toStdString(), "Fotos");
    EXPECT_TRUE(drawn(host_->titleLabel())) << "the title is not drawn";
    for (const char* name : {"btCancelar", "btFotos", "table"}) {
      QWidget* shown = host_->widgetNamed(name);
      EXPECT_NE(shown, nullptr) << name << " has no widget";
      if (!shown) continue;
      EXPECT_TRUE(shown->isVisible()) << name;
      // The comment has no photos: its list is shown, with no rows to draw.
      if (std::string(name) != "table") {
        EXPECT_TRUE(drawn(shown)) << name << " is not drawn";
      }
    }
    // One click where "Regresar" is leaves the screen.
    person_->input().click(regresar.x(), regresar.y());
    EXPECT_TRUE(XPerson::settle([&] { return !onFotos(); })) << "the click on Regresar was lost";
  }
}

} // namespace
} // namespace vod::qtui
