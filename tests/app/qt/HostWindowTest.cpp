#include "app/qt/ParagraphLevels.h"
#include "app/qt/ViewWidgets.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Application.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QDateTimeEdit>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <fstream>

namespace vod::qtui {
namespace {

using namespace vod::uikit;
using uikit::testing::onMain;

// A login-like scene: two fields, a sign-in button that answers with an alert, a segmented control
// and a date picker; a tap on the background ends editing.
class LoginScene : public ViewController {
 public:
  std::vector<std::string> events;
  std::shared_ptr<TextField> mail;
  std::shared_ptr<TextField> password;
  std::shared_ptr<Button> signIn;
  std::shared_ptr<SegmentedControl> segments;
  std::shared_ptr<DatePicker> date;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    root->setBackgroundColor(Color::whiteColor());
    mail = named<TextField>("txtCorreo", {{20, 80}, {335, 36}});
    mail->setPlaceholder("Correo");
    password = named<TextField>("txtPass", {{20, 130}, {335, 36}});
    password->setSecureTextEntry(true);
    signIn = named<Button>("btLogin", {{20, 190}, {335, 44}});
    signIn->setTitle("Entrar");
    segments = std::make_shared<SegmentedControl>(std::vector<std::string>{"Todas", "Mias"},
                                                  Rect{{20, 250}, {335, 32}});
    segments->setName("controller");
    date = named<DatePicker>("datePicker", {{20, 300}, {335, 36}});
    for (std::shared_ptr<View> v :
         {std::shared_ptr<View>(mail), std::shared_ptr<View>(password), std::shared_ptr<View>(signIn),
          std::shared_ptr<View>(segments), std::shared_ptr<View>(date)})
      root->addSubview(v);
    setView(root);
    setTitle("Acceso");
  }
  void viewDidLoad() override {
    auto self = std::static_pointer_cast<LoginScene>(shared_from_this());
    signIn->addTarget(self, &LoginScene::logIn, ControlEvent::TouchUpInside);
    segments->addTarget([this] { events.push_back("segment"); }, ControlEvent::ValueChanged);
    date->addTarget([this] { events.push_back("date"); }, ControlEvent::ValueChanged);
  }
  void logIn() {
    events.push_back("logIn " + mail->text());
    auto alert = AlertController::alertControllerWithTitle("Login Error", "Usuario o clave incorrectos",
                                                           AlertController::Style::Alert);
    alert->addAction(AlertAction::actionWithTitle("Reintentar", AlertAction::Style::Default,
                                                  [this](AlertAction&) { events.push_back("retry"); }));
    alert->addAction(AlertAction::actionWithTitle("Cerrar", AlertAction::Style::Cancel,
                                                  [this](AlertAction&) { events.push_back("close"); }));
    presentViewController(alert, true, nullptr);
  }
};

class HostWindowTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    scene = onMain([] { return std::make_shared<LoginScene>(); });
    show(scene);
  }
  std::shared_ptr<LoginScene> scene;
};

TEST_F(HostWindowTest, TypedTextReachesTheModelKeyByKey) {
  auto* field = widget<QLineEdit>("txtCorreo");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(host->titleLabel()->text(), "Acceso");
  QTest::mouseClick(field, Qt::LeftButton);
  EXPECT_TRUE(scene->mail->isFirstResponder());
  QTest::keyClicks(field, "ana@tienda.mx!");
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_EQ(scene->mail->text(), "ana@tienda.mx");
  EXPECT_EQ(field->text(), "ana@tienda.mx");
  auto* password = widget<QLineEdit>("txtPass");
  QTest::keyClicks(password, "secreto");
  EXPECT_EQ(scene->password->text(), "secreto");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  savePicture("login-typed");
}

TEST_F(HostWindowTest, ClickRunsTheButtonsActionAndTheAlertShowsAsADialog) {
  QTest::keyClicks(widget<QLineEdit>("txtCorreo"), "ana@tienda.mx");
  auto* button = widget<QPushButton>("btLogin");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Entrar");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(scene->events, std::vector<std::string>{"logIn ana@tienda.mx"});

  QDialog* dialog = host->alertDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->findChild<QLabel*>("alertTitle")->text(), "Login Error");
  EXPECT_EQ(dialog->findChild<QLabel*>("alertMessage")->text(), "Usuario o clave incorrectos");
  auto* first = dialog->findChild<QPushButton*>("alertAction0");
  auto* second = dialog->findChild<QPushButton*>("alertAction1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text(), "Reintentar");
  EXPECT_EQ(second->text(), "Cerrar");
  savePicture("login-error");

  // Under the alert the screen takes no input, though its widgets are still drawn.
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::keyClicks(widget<QLineEdit>("txtCorreo"), "x");
  EXPECT_EQ(scene->events.size(), 1u);
  EXPECT_EQ(scene->mail->text(), "ana@tienda.mx");

  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_EQ(scene->events.back(), "close");
  EXPECT_EQ(host->alertDialog(), nullptr);

  // Escape taps the cancel-style action, whatever its place.
  QTest::mouseClick(widget<QPushButton>("btLogin"), Qt::LeftButton);
  ASSERT_NE(host->alertDialog(), nullptr);
  QTest::keyClick(host->alertDialog(), Qt::Key_Escape);
  EXPECT_EQ(scene->events.back(), "close");
  EXPECT_EQ(host->alertDialog(), nullptr);
}

// An alert closed by its button is hidden, then deleted once the click is over. On a busy machine
// the window system may tell of the dialog's activation only after it was hidden, and the focus
// is then on one of its widgets as it is deleted: the focus leaves that widget as the widget goes,
// after the dialog's own parts, which must not be read then (the window crashed).
TEST_F(HostWindowTest, AnAlertDeletedWithTheFocusInItGoesQuietly) {
  QTest::mouseClick(widget<QPushButton>("btLogin"), Qt::LeftButton);
  QPointer<QDialog> dialog = host->alertDialog();
  ASSERT_TRUE(dialog);
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  auto* first = dialog->findChild<QPushButton*>("alertAction0");
  ASSERT_TRUE(first);
  ASSERT_EQ(QApplication::focusWidget(), first);
  EXPECT_TRUE(first->isDefault()) << "the button Return presses is drawn as the default one";
  dialog->hide();
  QApplication::setActiveWindow(dialog); // the activation told late
  ASSERT_TRUE(QApplication::focusWidget() && dialog->isAncestorOf(QApplication::focusWidget()));
  delete dialog.data();
  EXPECT_FALSE(dialog);
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

TEST_F(HostWindowTest, AlertFieldsTakeTyping) {
  auto alert =
      AlertController::alertControllerWithTitle("Nuevo", "Nombre del nivel", AlertController::Style::Alert);
  std::string typed;
  alert->addTextFieldWithConfigurationHandler([](TextField& field) { field.setPlaceholder("Nivel"); });
  alert->addAction(AlertAction::actionWithTitle(
      "Agregar", AlertAction::Style::Default, [&](AlertAction&) { typed = alert->textFields()[0]->text(); }));
  scene->presentViewController(alert, true, nullptr);
  host->sync();
  QDialog* dialog = host->alertDialog();
  ASSERT_NE(dialog, nullptr);
  auto* field = dialog->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->placeholderText(), "Nivel");
  QTest::keyClicks(field, "Gerente");
  EXPECT_EQ(alert->textFields()[0]->text(), "Gerente");
  savePicture("alert-field");
  QTest::mouseClick(dialog->findChild<QPushButton*>("alertAction0"), Qt::LeftButton);
  EXPECT_EQ(typed, "Gerente");
  EXPECT_EQ(host->alertDialog(), nullptr);
}

// Escape and the close button take an alert's closing action, as a desktop's message box picks its
// escape button: its cancel-style action, wherever it stands; else its one action without a handler
// (which only closes the alert); else the action of an alert of one action. An alert with none of
// these offers no close button and ignores both. Each action's style, place and title stay.
TEST_F(HostWindowTest, EscapeAndTheCloseButtonTakeTheAlertsClosingAction) {
  using Style = AlertAction::Style;
  struct Action {
    const char* title;
    Style style;
    bool handled;
  };
  struct Case {
    const char* name;
    std::vector<Action> actions;
    const char* closing; // the action taken, or nullptr: none
  };
  const Case cases[] = {
      {"a cancel-style action, after a handled one",
       {{"Reintentar", Style::Default, true}, {"Cerrar", Style::Cancel, true}},
       "Cerrar"},
      {"a cancel-style action before one without a handler",
       {{"Cancel", Style::Cancel, false}, {"Cerrar", Style::Default, false}},
       "Cancel"},
      {"one action without a handler, between handled ones",
       {{"Eliminar", Style::Destructive, true},
        {"Cancelar", Style::Default, false},
        {"Revisar", Style::Default, true}},
       "Cancelar"},
      {"one action without a handler, first",
       {{"Cancelar", Style::Default, false}, {"Guardar", Style::Default, true}},
       "Cancelar"},
      {"one action, handled", {{"Cerrar", Style::Default, true}}, "Cerrar"},
      {"one action, without a handler", {{"Cerrar", Style::Default, false}}, "Cerrar"},
      {"two actions, handled",
       {{"Agregar", Style::Default, true}, {"Borrar", Style::Destructive, true}},
       nullptr},
      {"two actions without a handler, and a handled one",
       {{"No", Style::Default, false}, {"Luego", Style::Default, false}, {"Si", Style::Default, true}},
       nullptr},
  };
  enum class Close { Escape, CloseButton };
  for (const Case& c : cases)
    for (Close close : {Close::Escape, Close::CloseButton}) {
      SCOPED_TRACE(std::string(c.name) + (close == Close::Escape ? ", Escape" : ", the close button"));
      std::vector<std::string> ran;
      auto alert =
          AlertController::alertControllerWithTitle("Aviso", "Mensaje", AlertController::Style::Alert);
      for (const Action& action : c.actions) {
        AlertAction::Handler handler;
        if (action.handled)
          handler = [&ran, title = std::string(action.title)](AlertAction&) { ran.push_back(title); };
        alert->addAction(AlertAction::actionWithTitle(action.title, action.style, std::move(handler)));
      }
      scene->presentViewController(alert, true, nullptr);
      host->sync();
      QDialog* dialog = host->alertDialog();
      ASSERT_NE(dialog, nullptr);
      ASSERT_TRUE(dialog->isVisible());
      for (size_t i = 0; i < c.actions.size(); ++i) {
        auto* button =
            dialog->findChild<QPushButton*>(QString::fromStdString("alertAction" + std::to_string(i)));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), c.actions[i].title);
        EXPECT_EQ(alert->actions()[i]->style(), c.actions[i].style);
      }
      EXPECT_EQ(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint), c.closing != nullptr)
          << "the close button is offered otherwise";
      if (close == Close::Escape)
        QTest::keyClick(dialog, Qt::Key_Escape);
      else
        dialog->close(); // what the window system's close request does
      host->sync();
      const Action* closing = nullptr;
      for (const Action& action : c.actions)
        if (c.closing && action.title == std::string(c.closing)) closing = &action;
      if (closing) {
        EXPECT_EQ(scene->presentedViewController(), nullptr) << "the alert stays";
        EXPECT_EQ(host->alertDialog(), nullptr);
        EXPECT_EQ(ran,
                  closing->handled ? std::vector<std::string>{closing->title} : std::vector<std::string>{});
      } else {
        EXPECT_EQ(scene->presentedViewController(), alert) << "the alert went";
        EXPECT_EQ(host->alertDialog(), dialog);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(ran.empty());
        ASSERT_TRUE(driver->tapAlert(c.actions.front().title));
        host->sync();
      }
      ASSERT_EQ(host->alertDialog(), nullptr);
    }
}

TEST_F(HostWindowTest, ClicksWhileTouchesAreIgnoredChangeNothing) {
  uikit::Application::sharedApplication().beginIgnoringInteractionEvents();
  QTest::mouseClick(widget<QPushButton>("btLogin"), Qt::LeftButton);
  QTest::keyClicks(widget<QLineEdit>("txtCorreo"), "ana");
  auto* segments = widget("controller");
  ASSERT_NE(segments, nullptr);
  auto* segment = segments->findChild<QPushButton*>("controller.1");
  ASSERT_NE(segment, nullptr);
  QTest::mouseClick(segment, Qt::LeftButton);
  EXPECT_TRUE(scene->events.empty());
  EXPECT_EQ(scene->mail->text(), "");
  EXPECT_EQ(widget<QLineEdit>("txtCorreo")->text(), "");
  EXPECT_FALSE(segment->isChecked());
  EXPECT_EQ(scene->segments->selectedSegmentIndex(), -1);
  EXPECT_EQ(host->alertDialog(), nullptr);
  savePicture("login-ignoring");

  uikit::Application::sharedApplication().endIgnoringInteractionEvents();
  QTest::mouseClick(segment, Qt::LeftButton);
  EXPECT_EQ(scene->segments->selectedSegmentIndex(), 1);
  EXPECT_TRUE(segment->isChecked());
  EXPECT_EQ(scene->events, std::vector<std::string>{"segment"});
}

TEST_F(HostWindowTest, DatePickerOffersACalendarAndSendsTheChosenDate) {
  auto* picker = widget<QDateTimeEdit>("datePicker");
  ASSERT_NE(picker, nullptr);
  EXPECT_TRUE(picker->calendarPopup());
  QDateTime chosen = QDateTime::fromSecsSinceEpoch(1767225600);
  picker->setDateTime(chosen); // what the calendar does when a day is picked
  EXPECT_EQ(scene->date->date(), DatePicker::Clock::from_time_t(1767225600));
  EXPECT_EQ(scene->events, std::vector<std::string>{"date"});
  // A change of the model shows without sending an action back.
  scene->date->setDate(DatePicker::Clock::from_time_t(1767312000));
  host->sync();
  EXPECT_EQ(picker->dateTime().toSecsSinceEpoch(), 1767312000);
  EXPECT_EQ(scene->events.size(), 1u);
}

// Work the main queue does on its own (a reply arriving, a timer) reaches the window through Qt's
// event loop: the notifier on the run loop's descriptor runs it and the window follows.
TEST_F(HostWindowTest, MainQueueWorkRunsInsideQtsLoopAndTheWindowFollows) {
  DispatchQueue::main()->async([this] { scene->mail->setText("desde la cola"); });
  DispatchQueue::main()->after(std::chrono::milliseconds(5), [this] { scene->signIn->setTitle("Entrando"); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return widget<QPushButton>("btLogin")->text() == "Entrando"; }, 10000));
  EXPECT_EQ(host->widgetNamed("txtCorreo") ? static_cast<QLineEdit*>(host->widgetNamed("txtCorreo"))->text()
                                           : QString(),
            "desde la cola");
  // A hidden view leaves the window; shown again, it comes back.
  auto* before = host->widgetNamed("btLogin");
  EXPECT_NE(before, nullptr);
  DispatchQueue::main()->async([this] { scene->signIn->setHidden(true); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return host->widgetNamed("btLogin") == nullptr; }, 10000));
  scene->signIn->setHidden(false);
  EXPECT_NE(widget<QPushButton>("btLogin"), nullptr);
}

// The border the app sets on a field is what the window draws round it: the red of a field that is
// empty or wrong, the light frame of a filled one. Each edge's middle pixel has the colour set.
TEST_F(HostWindowTest, AFieldsBorderIsDrawnInTheColourTheAppSet) {
  auto details = onMain([&] {
    auto view = named<TextView>("txtDes", {{20, 350}, {335, 80}});
    scene->view()->addSubview(view);
    return view;
  });
  struct Case {
    const char* name;
    Color color;
  };
  for (const Case& c :
       {Case{"txtCorreo", Color::redColor()}, Case{"txtDes", Color::redColor()},
        Case{"txtCorreo", Color{0.9, 0.9, 0.9, 1.0}}, Case{"txtDes", Color{0.9, 0.9, 0.9, 1.0}}}) {
    SCOPED_TRACE(std::string(c.name) + " " + toQColor(c.color).name().toStdString());
    std::shared_ptr<View> view =
        c.name == std::string("txtDes") ? std::shared_ptr<View>(details) : scene->mail;
    onMain([&] {
      view->layer().setBorderWidth(1.0);
      view->layer().setCornerRadius(5.0);
      view->layer().setBorderColor(c.color);
    });
    QWidget* shown = widget(c.name);
    ASSERT_NE(shown, nullptr);
    QImage drawn = shown->grab().toImage();
    ASSERT_FALSE(drawn.isNull());
    const int w = drawn.width(), h = drawn.height();
    const QColor expected = toQColor(c.color);
    for (QPoint edge : {QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1)})
      EXPECT_EQ(drawn.pixelColor(edge).name().toStdString(), expected.name().toStdString())
          << "at " << edge.x() << "," << edge.y();
  }
  savePicture("borders");
}

// An alert whose title and message are paragraphs of 5 MiB each (too long for both to keep their
// levels whole), scrolled to where they meet: each paint of the alert's window that draws both
// texts (the end of the title and the start of the message) after the first resolves neither
// again, within the bound on what is kept (the two texts share it as one paint's).
TEST_F(HostWindowTest, AnAlertsLongTitleAndMessageWhereTheyMeetAreResolvedOnceForAllItsPaints) {
  const std::string phrase = "Caja 5: cobro 12 (recibo) del turno, ";
  std::string title = "n\u00FAmero ";                // left to right
  std::string message = "\u05E9\u05DC\u05D5\u05DD "; // right to left
  while (title.size() < (size_t(5) << 20)) title += phrase;
  while (message.size() < (size_t(5) << 20)) message += phrase;
  onMain([&] {
    auto alert = AlertController::alertControllerWithTitle(title, message, AlertController::Style::Alert);
    alert->addAction(AlertAction::actionWithTitle("Cerrar", AlertAction::Style::Cancel));
    scene->presentViewController(alert, true, nullptr);
  });
  host->sync();
  QDialog* dialog = host->alertDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  auto* texts = dialog->findChild<QScrollArea*>("alertTexts");
  auto* titleText = dialog->findChild<QLabel*>("alertTitle");
  auto* messageText = dialog->findChild<QLabel*>("alertMessage");
  ASSERT_TRUE(texts && titleText && messageText);
  texts->verticalScrollBar()->setValue(titleText->height() - texts->viewport()->height() / 2);
  QApplication::processEvents();
  ASSERT_FALSE(titleText->visibleRegion().isEmpty());
  ASSERT_FALSE(messageText->visibleRegion().isEmpty());
  const auto paint = [&] { // both texts in one paint of the alert's window
    titleText->update();
    messageText->update();
    QApplication::processEvents();
  };
  paint();
  const size_t resolved = ParagraphLevels::resolvedLongParagraphs();
  for (int again = 0; again < 3; ++again) {
    paint();
    EXPECT_EQ(ParagraphLevels::resolvedLongParagraphs(), resolved) << "a later paint resolved a text again";
    EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
  }
}

} // namespace
} // namespace vod::qtui
