// What a field shows is what the model keeps, whatever way a person edits it on a desktop: keys of
// a Spanish keyboard (its dead keys for the accents), the field's menu, the clipboard and the middle
// button's X selection, an input method's composing and committed text, the caret moved by keys and
// clicks, a selection typed over, undo. Each edit goes through a real X server (XTEST) and Qt's own
// routing to the window; then the model, the editor's picture and what the form sends must agree.
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/Controls.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/XDisplay.h"

#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string>

namespace vod::qtui {
namespace {

using namespace vod::uikit;
using testing::XInput;
using testing::XServer;

template <class T> std::shared_ptr<T> named(const char* name, Rect frame) {
  auto view = std::make_shared<T>(frame);
  view->setName(name);
  return view;
}

// A form with the three kinds of editor and a button that sends what the model holds.
class FormScene : public ViewController {
 public:
  std::shared_ptr<TextField> title;
  std::shared_ptr<TextField> secret;
  std::shared_ptr<TextView> details;
  std::shared_ptr<TextView> narrow;
  std::shared_ptr<Button> send;
  std::vector<std::string> sent; // title, secret, details at each press of "Guardar"

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    root->setBackgroundColor(Color::whiteColor());
    title = named<TextField>("txtTitulo", {{20, 80}, {335, 36}});
    secret = named<TextField>("txtPass", {{20, 130}, {335, 36}});
    secret->setSecureTextEntry(true);
    details = named<TextView>("txtDes", {{20, 180}, {335, 160}});
    // About 30 points of line, a few letters each.
    narrow = named<TextView>("txtAngosto", {{20, 350}, {50, 160}});
    send = named<Button>("btGuardar", {{20, 530}, {335, 44}});
    send->setTitle("Guardar");
    for (std::shared_ptr<View> v :
         {std::shared_ptr<View>(title), std::shared_ptr<View>(secret), std::shared_ptr<View>(details),
          std::shared_ptr<View>(narrow), std::shared_ptr<View>(send)})
      root->addSubview(v);
    setView(root);
    setTitle("Formulario");
  }
  void viewDidLoad() override {
    send->addTarget(
        [this] {
          sent = {title->text(), secret->text(), details->text()};
        },
        ControlEvent::TouchUpInside);
  }
};

class EditingUnderXTest : public WindowFixture {
 public:
  void SetUp() override {
    if (!XServer::shared().running()) GTEST_SKIP() << XServer::shared().whyNot();
    WindowFixture::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    scene = std::make_shared<FormScene>();
    show(scene);
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    input = std::make_unique<XInput>(XServer::shared().display());
    ASSERT_TRUE(input->open());
  }

  enum class Kind { OneLine, Secure, Details };
  Kind kindOf(QWidget* editor) const {
    if (editor->objectName() == "txtTitulo") return Kind::OneLine;
    if (editor->objectName() == "txtPass") return Kind::Secure;
    return Kind::Details;
  }
  QWidget* editor(Kind kind) {
    switch (kind) {
    case Kind::OneLine:
      return widget("txtTitulo");
    case Kind::Secure:
      return widget("txtPass");
    case Kind::Details:
      return widget("txtDes");
    }
    return nullptr;
  }
  std::string model(Kind kind) const {
    switch (kind) {
    case Kind::OneLine:
      return scene->title->text();
    case Kind::Secure:
      return scene->secret->text();
    case Kind::Details:
      return scene->details->text();
    }
    return "";
  }
  // What the editor shows, as text: a field's text; the details' lines joined (texts of one line
  // here).
  static std::string shown(QWidget* editor) {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) return line->text().toStdString();
    auto* text = qobject_cast<QPlainTextEdit*>(editor);
    std::string joined;
    for (const QString& line : editorLines(*text)) joined += line.toStdString();
    return joined;
  }
  void setModel(Kind kind, const std::string& text) {
    if (kind == Kind::OneLine) scene->title->setText(text);
    if (kind == Kind::Secure) scene->secret->setText(text);
    if (kind == Kind::Details) scene->details->setText(text);
    host->sync(true);
  }

  // Lets Qt take what the X server delivers, for `wait` at least and until `done`.
  static bool settle(
      const std::function<bool()>& done = [] { return true; }, int wait = 60) {
    QTest::qWait(wait);
    return QTest::qWaitFor(done, 5000);
  }
  QPoint onScreen(QWidget* widget, QPoint at) const { return widget->mapToGlobal(at); }
  void click(QWidget* widget, QPoint at, int button = 1, int count = 1) {
    QPoint global = onScreen(widget, at);
    input->click(global.x(), global.y(), button, count);
    settle();
  }
  // A click at the start of the editor's first line.
  void clickAtStart(QWidget* editor) { click(editor, startOf(editor)); }
  static QPoint startOf(QWidget* editor) {
    return qobject_cast<QLineEdit*>(editor) ? QPoint(2, 18) : QPoint(6, 10);
  }
  // Keys one at a time, as a person types them: Qt queues a plain key's event but hands the text
  // an input method composed at once, so keys sent in one burst could arrive out of order.
  void keys(std::initializer_list<const char*> names, std::vector<std::string> held = {}) {
    for (const char* name : names) {
      ASSERT_TRUE(input->key(name, held)) << name;
      settle([] { return true; }, 25);
    }
    settle();
  }
  void typeText(std::string_view text) {
    for (char c : text) {
      ASSERT_TRUE(input->type(std::string_view(&c, 1))) << c;
      settle([] { return true; }, 25);
    }
    settle();
  }
  // Opens the editor's menu with the right button and clicks its entry `action`; false when the
  // entry is not enabled (the menu is then closed with Escape).
  bool menu(QWidget* editor, const char* action) {
    click(editor, QPoint(40, 12), 3);
    if (!QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 5000)) return false;
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!popup) return false;
    QAction* entry = nullptr;
    for (QAction* candidate : popup->actions())
      if (candidate->objectName() == action) entry = candidate;
    if (!entry || !entry->isEnabled()) {
      input->key("Escape");
      settle([] { return QApplication::activePopupWidget() == nullptr; });
      return false;
    }
    click(popup, popup->actionGeometry(entry).center());
    return settle([] { return QApplication::activePopupWidget() == nullptr; });
  }
  // Presses "Guardar" with the mouse: what the form sends.
  std::vector<std::string> send() {
    scene->sent.clear();
    auto* button = widget("btGuardar");
    click(button, button->rect().center());
    settle([&] { return !scene->sent.empty(); });
    return scene->sent;
  }

  std::shared_ptr<FormScene> scene;
  std::unique_ptr<XInput> input;
};

struct EditCase {
  const char* name;
  // The person's edit of a field holding "leche 10" whose caret is at its end; returns the text the
  // field must then hold and show, for a one-line, secure and details editor.
  std::function<void(EditingUnderXTest&, QWidget*)> edit;
  std::string expected;
  // Where a password field differs: it lets nothing be cut or copied, and its undo empties it.
  std::optional<std::string> expectedSecure;
};

class EditTable : public EditingUnderXTest, public ::testing::WithParamInterface<int> {};

const std::vector<EditCase>& editCases() {
  static const std::vector<EditCase> cases = {
      {"MenuPaste",
       [](EditingUnderXTest& t, QWidget* e) {
         QApplication::clipboard()->setText("yogur 40");
         ASSERT_TRUE(t.menu(e, "select-all"));
         ASSERT_TRUE(t.menu(e, "edit-paste"));
       },
       "yogur 40", std::nullopt},
      {"MenuCut",
       [](EditingUnderXTest& t, QWidget* e) {
         ASSERT_TRUE(t.menu(e, "select-all"));
         bool cut = t.menu(e, "edit-cut");
         EXPECT_EQ(cut, qobject_cast<QLineEdit*>(e) == nullptr ||
                            qobject_cast<QLineEdit*>(e)->echoMode() == QLineEdit::Normal);
         if (cut) {
           EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "leche 10");
         }
       },
       "", "leche 10"},
      {"MenuDeleteAfterSelectAllThenAKey",
       [](EditingUnderXTest& t, QWidget* e) {
         ASSERT_TRUE(t.menu(e, "select-all"));
         ASSERT_TRUE(t.menu(e, "edit-delete"));
         t.keys({"x"});
       },
       "x", std::nullopt},
      {"CtrlV",
       [](EditingUnderXTest& t, QWidget*) {
         QApplication::clipboard()->setText(" yogur");
         t.keys({"v"}, {"Control_L"});
       },
       "leche 10 yogur", std::nullopt},
      {"MiddleClickPastesTheSelection",
       [](EditingUnderXTest& t, QWidget* e) {
         ASSERT_TRUE(QApplication::clipboard()->supportsSelection());
         QApplication::clipboard()->setText("yogur ", QClipboard::Selection);
         t.click(e, t.startOf(e), 2);
       },
       "yogur leche 10", std::nullopt},
      {"InputMethodComposesThenCommits",
       [](EditingUnderXTest& t, QWidget* e) {
         QInputMethodEvent composing("n", {});
         QCoreApplication::sendEvent(QGuiApplication::focusObject(), &composing);
         t.settle();
         EXPECT_EQ(t.model(t.kindOf(e)), "leche 10") << "composing text is not yet typed";
         QInputMethodEvent committed;
         committed.setCommitString("ñ");
         QCoreApplication::sendEvent(QGuiApplication::focusObject(), &committed);
         t.settle();
       },
       "leche 10ñ", std::nullopt},
      {"DeadKeysOfASpanishKeyboard",
       [](EditingUnderXTest& t, QWidget*) {
         // ´ then e gives é; ¨ (Shift and the same key) then u gives ü; ñ has its own key.
         t.keys({"space", "dead_acute", "e", "dead_diaeresis", "u", "ntilde", "dead_acute", "A"});
       },
       "leche 10 éüñÁ", std::nullopt},
      {"AClickInTheTextThenTyping",
       [](EditingUnderXTest& t, QWidget* e) {
         t.clickAtStart(e);
         t.keys({"X"});
       },
       "Xleche 10", std::nullopt},
      {"LeftAndHomeThenTyping",
       [](EditingUnderXTest& t, QWidget*) {
         t.keys({"Home", "Y", "End", "Left", "Left", "Z"});
       },
       "Yleche Z10", std::nullopt},
      {"Delete",
       [](EditingUnderXTest& t, QWidget*) {
         t.keys({"Home", "Delete", "Delete"});
       },
       "che 10", std::nullopt},
      {"ASelectionTypedOver",
       [](EditingUnderXTest& t, QWidget*) {
         t.keys({"Home"});
         t.keys({"Right", "Right", "Right", "Right", "Right"}, {"Shift_L"});
         t.typeText("queso");
       },
       "queso 10", std::nullopt},
      {"Undo",
       [](EditingUnderXTest& t, QWidget*) {
         t.typeText(" kg");
         t.keys({"z"}, {"Control_L"});
       },
       "leche 10", ""},
      {"MenuUndoAfterAPaste",
       [](EditingUnderXTest& t, QWidget* e) {
         QApplication::clipboard()->setText(" yogur");
         t.keys({"v"}, {"Control_L"});
         ASSERT_TRUE(t.menu(e, "edit-undo"));
       },
       "leche 10", ""},
  };
  return cases;
}

// Each case in each kind of editor, starting from "leche 10" with the caret at its end: the model
// holds what the editor shows, and "Guardar" sends it.
TEST_P(EditTable, TheModelHoldsWhatTheEditorShowsAndTheFormSendsIt) {
  const EditCase& c = editCases()[size_t(GetParam()) % editCases().size()];
  const Kind kind = Kind(GetParam() / int(editCases().size()));
  SCOPED_TRACE(c.name);
  QWidget* e = editor(kind);
  ASSERT_NE(e, nullptr);
  setModel(kind, "leche 10");
  click(e, QPoint(e->width() - 8, qobject_cast<QLineEdit*>(e) ? 18 : 10)); // focus, the caret at the end
  keys({"End"}, {"Control_L"});
  ASSERT_EQ(shown(e), "leche 10");
  c.edit(*this, e);
  if (HasFatalFailure()) return;
  const std::string expected = kind == Kind::Secure && c.expectedSecure ? *c.expectedSecure : c.expected;
  EXPECT_TRUE(settle([&] { return model(kind) == expected; })) << model(kind);
  EXPECT_EQ(shown(e), model(kind));
  if (auto* text = qobject_cast<QPlainTextEdit*>(e)) {
    EXPECT_EQ(editorLines(*text), kitLinesOf(*text, model(kind)));
  }
  std::vector<std::string> sent = send();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[size_t(kind)], expected);
}

std::string editCaseName(const ::testing::TestParamInfo<int>& info) {
  static const char* kKinds[] = {"OneLine", "Secure", "Details"};
  return std::string(kKinds[info.param / int(editCases().size())]) + "_" +
         editCases()[size_t(info.param) % editCases().size()].name;
}

INSTANTIATE_TEST_SUITE_P(Editors, EditTable, ::testing::Range(0, int(3 * editCases().size())), editCaseName);

} // namespace
} // namespace vod::qtui
