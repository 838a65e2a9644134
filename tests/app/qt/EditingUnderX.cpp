// What a field shows is what the model keeps, whatever way a person edits it on a desktop: keys of
// a Spanish keyboard (its dead keys for the accents), the field's menu, the clipboard and the middle
// button's X selection, an input method's composing and committed text, the caret moved by keys and
// clicks, a selection typed over, undo. Each edit goes through a real X server (XTEST) and Qt's own
// routing to the window; then the model, the editor's picture and what the form sends must agree.
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/Controls.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>

namespace vod::qtui {
namespace {

using namespace vod::uikit;
using testing::XPerson;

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

class EditingUnderXTest : public testing::WindowUnderX {
 public:
  void SetUp() override {
    WindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scene = std::make_shared<FormScene>();
    ASSERT_NO_FATAL_FAILURE(showActive(scene));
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

  // Presses "Guardar" with the mouse: what the form sends.
  std::vector<std::string> send() {
    scene->sent.clear();
    auto* button = widget("btGuardar");
    click(button, button->rect().center());
    settle([&] { return !scene->sent.empty(); });
    return scene->sent;
  }

  std::shared_ptr<FormScene> scene;
  // The person's ways, as the cases call them.
  static bool settle(
      const std::function<bool()>& done = [] { return true; }, int wait = 60) {
    return XPerson::settle(done, wait);
  }
  void click(QWidget* widget, QPoint at, int button = 1, int count = 1) {
    person->click(widget, at, button, count);
  }
  void keys(std::initializer_list<const char*> names, const std::vector<std::string>& held = {}) {
    person->keys(names, held);
  }
  void typeText(std::string_view text) { person->typeText(text); }
  bool menu(QWidget* editor, const char* action) { return person->menu(editor, action); }
  // A click at the start of the editor's first line.
  void clickAtStart(QWidget* editor) { click(editor, startOf(editor)); }
  static QPoint startOf(QWidget* editor) {
    return qobject_cast<QLineEdit*>(editor) ? QPoint(2, 18) : QPoint(6, 10);
  }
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
      {"APastedLineBreakIsUndoneAsThePasteIs",
       [](EditingUnderXTest& t, QWidget* e) {
         QApplication::clipboard()->setText(" kg\n");
         t.keys({"v"}, {"Control_L"});
         const std::string pasted =
             t.kindOf(e) == EditingUnderXTest::Kind::Details ? "leche 10 kg\n" : "leche 10 kg";
         EXPECT_TRUE(t.settle([&] { return t.model(t.kindOf(e)) == pasted; })) << t.model(t.kindOf(e));
         t.keys({"z"}, {"Control_L"});
       },
       "leche 10", ""},
      {"CtrlYRedoes",
       [](EditingUnderXTest& t, QWidget*) {
         t.typeText(" kg");
         t.keys({"z"}, {"Control_L"});
         t.keys({"y"}, {"Control_L"});
       },
       "leche 10 kg", ""},
      {"CtrlXCutsWhatTheMenuCuts",
       [](EditingUnderXTest& t, QWidget* e) {
         QApplication::clipboard()->setText("antes");
         t.keys({"a"}, {"Control_L"});
         t.keys({"x"}, {"Control_L"});
         const bool secure = t.kindOf(e) == EditingUnderXTest::Kind::Secure;
         EXPECT_EQ(QApplication::clipboard()->text().toStdString(), secure ? "antes" : "leche 10");
       },
       "", "leche 10"},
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

// The details editor breaks a paragraph into the kit's lines; its keys and clicks act on the text,
// not on those lines: a backspace at the start of a line the kit broke deletes the character before
// it, Delete at the end of one the character after it, a click or a selection that runs over a
// break is in the text where it is drawn.
TEST_F(EditingUnderXTest, TheDetailsEditorEditsTheTextAcrossTheLinesItBreaksItInto) {
  auto* editor = qobject_cast<QPlainTextEdit*>(widget("txtDes"));
  ASSERT_NE(editor, nullptr);
  std::string text;
  for (int i = 0; i < 6; ++i) text += "palabras de la nota numero " + std::to_string(i) + " ";
  text += "\nfin de la nota";
  setModel(Kind::Details, text);
  // The text's byte where the editor's position `position` is (one byte a character here).
  auto byteAt = [&](int position) {
    QTextBlock block = editor->document()->findBlock(position);
    const double width =
        std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
    uikit::WrappedText wrapped = uikit::wrapTextWith(scene->details->text(), width, 0, labelTextFont());
    return wrapped.lines[size_t(block.blockNumber())].begin + size_t(position - block.position());
  };
  auto lineStart = [&](int line) { return editor->document()->findBlockByNumber(line).position(); };
  auto pointOf = [&](int position) {
    QTextCursor at(editor->document());
    at.setPosition(position);
    return editor->viewport()->mapTo(editor, editor->cursorRect(at).center());
  };
  ASSERT_GE(editor->document()->blockCount(), 4) << "a paragraph in several lines";
  auto check = [&](const std::string& expected, const char* step) {
    EXPECT_TRUE(settle([&] { return scene->details->text() == expected; }))
        << step << ": " << scene->details->text();
    EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text())) << step;
  };

  // A click at the start of the second line, then the backspace: the space before it goes.
  click(editor, pointOf(lineStart(1)) - QPoint(2, 0));
  size_t at = byteAt(editor->textCursor().position());
  ASSERT_GT(at, 0u);
  std::string expected = scene->details->text();
  expected.erase(at - 1, 1);
  keys({"BackSpace"});
  check(expected, "backspace at a line's start");

  // End of the (new) first line, then Delete: the first letter of the next goes.
  click(editor, pointOf(lineStart(0)));
  keys({"End"});
  at = byteAt(editor->textCursor().position());
  expected = scene->details->text();
  expected.erase(at, 1);
  keys({"Delete"});
  check(expected, "delete at a line's end");

  // A click inside the third line, then a letter typed there.
  click(editor, pointOf(lineStart(2) + 5));
  at = byteAt(editor->textCursor().position());
  expected = scene->details->text();
  expected.insert(at, "X");
  keys({"X"});
  check(expected, "a letter typed where the click put the caret");

  // A selection from there down to the next line, typed over.
  const size_t from = byteAt(editor->textCursor().position());
  keys({"Down"}, {"Shift_L"});
  const size_t to = byteAt(editor->textCursor().position());
  ASSERT_GT(to, from);
  expected = scene->details->text();
  expected.replace(from, to - from, "Y");
  keys({"Y"});
  check(expected, "a selection over a line's end typed over");

  // Undo twice: the selection typed over comes back, then the letter goes.
  keys({"z"}, {"Control_L"});
  keys({"z"}, {"Control_L"});
  std::string undone = scene->details->text();
  EXPECT_EQ(undone.find('X'), std::string::npos) << undone;
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, undone));
  std::vector<std::string> sent = send();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], undone);
}

// A word selected in the details editor and dragged out of it by the mouse onto a one-line editor
// beside it is moved there, as from Qt's plain text edit: gone from the text (one undo step, which
// brings it back) and in the other editor.
TEST_F(EditingUnderXTest, AWordDraggedOutOfTheDetailsEditorIsMoved) {
  auto* ours = qobject_cast<QPlainTextEdit*>(widget("txtDes"));
  ASSERT_NE(ours, nullptr);
  setModel(Kind::Details, "uno dos tres");
  auto* plain = new QPlainTextEdit(host.get());
  plain->setGeometry(20, 600, 335, 100);
  plain->setPlainText("uno dos tres");
  plain->show();
  // Drags the selected "dos" of `editor` onto a new one-line editor beside it; returns that one.
  auto dragOut = [&](QPlainTextEdit* editor) {
    auto* target = new QLineEdit(host.get());
    target->setGeometry(editor->geometry().right() - 150, editor->geometry().bottom() + 10, 140, 30);
    target->show();
    XPerson::settle();
    QTextCursor word(editor->document());
    word.setPosition(4);
    word.setPosition(7, QTextCursor::KeepAnchor);
    editor->setTextCursor(word);
    QTextCursor middle(editor->document());
    middle.setPosition(5);
    const QPoint from = editor->viewport()->mapToGlobal(editor->cursorRect(middle).center());
    const QPoint to = target->mapToGlobal(target->rect().center());
    // The drag runs in Qt's own loop once it starts: the rest of the moves and the release come
    // from timers while it runs.
    person->input().moveTo(from.x(), from.y());
    XPerson::settle();
    person->input().button(1, true);
    XPerson::settle();
    QTimer::singleShot(300, [&] { person->input().moveTo(to.x() - 10, to.y()); });
    QTimer::singleShot(600, [&] { person->input().moveTo(to.x(), to.y()); });
    QTimer::singleShot(900, [&] { person->input().button(1, false); });
    for (int step = 1; step <= 4; ++step) person->input().moveTo(from.x() + 6 * step, from.y() + step);
    XPerson::settle([&] { return !target->text().isEmpty(); }, 1200);
    return target;
  };
  QLineEdit* plainTarget = dragOut(plain);
  ASSERT_EQ(plainTarget->text(), "dos") << "the plain editor's drag was not dropped";
  ASSERT_EQ(plain->toPlainText(), "uno  tres") << "the plain editor moves a dragged text";
  QLineEdit* ourTarget = dragOut(ours);
  EXPECT_EQ(ourTarget->text(), "dos");
  EXPECT_TRUE(settle([&] { return scene->details->text() == plain->toPlainText().toStdString(); }))
      << scene->details->text();
  EXPECT_EQ(shown(ours), scene->details->text());
  keys({"z"}, {"Control_L"});
  EXPECT_TRUE(settle([&] { return scene->details->text() == "uno dos tres"; })) << scene->details->text();
}

std::string editCaseName(const ::testing::TestParamInfo<int>& info) {
  static const char* kKinds[] = {"OneLine", "Secure", "Details"};
  return std::string(kKinds[info.param / int(editCases().size())]) + "_" +
         editCases()[size_t(info.param) % editCases().size()].name;
}

INSTANTIATE_TEST_SUITE_P(Editors, EditTable, ::testing::Range(0, int(3 * editCases().size())), editCaseName);

} // namespace
} // namespace vod::qtui
