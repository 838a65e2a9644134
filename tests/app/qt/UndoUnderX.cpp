// Undo takes back one step, as Qt's own editors take it: the same real X keys (XTEST, through Qt's
// xcb platform) go to a plain QLineEdit or QPlainTextEdit and to the kit's one-line field, password
// field and details field, and after every Ctrl+Z and every Ctrl+Y both show the same text, caret
// and selection, while the model holds what the field shows. A paste, a cut, a drop and a
// composition are each one step of their own. Where ours must differ from Qt's plain editor (a line
// break a one-line field takes as a space, a composition over a selection that Qt's text edit takes
// back in two steps), the states are stated.
#include "platform/uikit/Controls.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/UndoOracle.h"
#include "tests/app/qt/WindowUnderX.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <optional>
#include <string>
#include <vector>

namespace vod::qtui {
namespace {

using namespace vod::uikit;
using testing::UndoAct;

class UndoScene : public ViewController {
 public:
  std::shared_ptr<TextField> line;
  std::shared_ptr<TextField> secret;
  std::shared_ptr<TextView> details;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    root->setBackgroundColor(Color::whiteColor());
    line = named<TextField>("txtCampo", {{20, 80}, {335, 36}});
    secret = named<TextField>("txtClave", {{20, 130}, {335, 36}});
    secret->setSecureTextEntry(true);
    details = named<TextView>("txtDetalle", {{20, 180}, {335, 120}});
    for (std::shared_ptr<View> v :
         {std::shared_ptr<View>(line), std::shared_ptr<View>(secret), std::shared_ptr<View>(details)})
      root->addSubview(v);
    setView(root);
  }
};

enum class Field { OneLine, Password, Details };

struct UndoCase {
  const char* name;
  std::vector<UndoAct> acts;
  // A one-line field's texts after each undo and redo, where what it is given holds line breaks:
  // Qt's plain line edit keeps them, so that it is given the text as ours takes it (a drop at the
  // end: a paste there) and these texts are checked besides.
  std::optional<std::vector<std::string>> lineTexts;
  // Where the details field must differ from Qt's plain text edit (a paste and a composition are
  // each a step of their own there): the states it must show instead, one for each undo and redo.
  std::optional<std::vector<std::string>> details;
  bool oneLineOnly = false; // what it tries is a one-line field's own (a drop, a paste made one line)
  bool detailsOnly = false; // what it tries is the details field's own (lines, paragraph breaks)
};

using namespace testing;

std::string state(const std::string& act, const std::string& text, int caret, int anchor = -1) {
  return act + ": [" + text + "] caret " + std::to_string(caret) + " anchor " +
         std::to_string(anchor < 0 ? caret : anchor);
}

const std::vector<UndoCase>& undoCases() {
  using Texts = std::vector<std::string>;
  static const std::vector<UndoCase> cases = {
      {"PasteAfterTypingAtHomeAndEnd",
       {typed("uno"), keysOf({"Home"}), keysOf({"End"}), typed(" dos"), pasted("X"), undo(), undo(), undo(),
        redo(), redo(true), redo()},
       {},
       {}},
      // Qt's text edit joins a paste to the keys typed after it.
      {"TypingAfterAPaste",
       {typed("uno"), pasted("X"), typed("fin"), menuUndo(), undo(), undo(), redo(), menuRedo(), redo(true)},
       {},
       Texts{state("undo", "unoX", 4), state("undo", "uno", 3), state("undo", "", 0), state("redo", "uno", 3),
             state("redo", "unoX", 4), state("redo (Ctrl+Shift+Z)", "unoXfin", 7)}},
      {"ACutThenAPaste",
       {typed("uno dos"), keysOf({"Left", "Left", "Left"}, {"Shift_L"}), keysOf({"x"}, {"Control_L"}),
        pasted("tres"), undo(), undo(), undo(), redo(), redo(), redo()},
       {},
       {}},
      {"TypingRunsWithArrowsHomeAndEnd",
       {typed("ab"), keysOf({"Left"}), typed("X"), keysOf({"Right"}), typed("Y"), keysOf({"Home"}),
        typed("Z"), keysOf({"End"}), typed("W"), undo(), undo(), undo(), undo(), undo(), redo(), redo(),
        redo(), redo(true), redo()},
       {},
       {}},
      {"BackspaceAndDeleteRuns",
       {typed("uno dos"), keysOf({"BackSpace", "BackSpace"}), keysOf({"Home"}), keysOf({"Delete", "Delete"}),
        keysOf({"End"}), keysOf({"Left"}), keysOf({"BackSpace"}), keysOf({"Right"}), keysOf({"BackSpace"}),
        undo(), undo(), undo(), undo(), redo(), redo(), redo(), redo()},
       {},
       {}},
      {"TypingOverASelection",
       {typed("uno dos"), keysOf({"Left", "Left", "Left"}, {"Shift_L"}), typed("tres"), undo(), undo(),
        redo(), redo()},
       {},
       {}},
      {"LinesTypedWithReturn",
       {typed("uno dos"), keysOf({"Return"}), typed("tres cuatro"), undo(), undo(), undo(), redo(), redo(),
        redo()},
       {},
       {}},
      {"MiddleButtonPasteBetweenTyping",
       {typed("uno"), middlePasted("X"), typed("fin"), undo(), undo(), undo(), redo(), redo(), redo()},
       {},
       Texts{state("undo", "unoX", 4), state("undo", "uno", 3), state("undo", "", 0), state("redo", "uno", 3),
             state("redo", "unoX", 4), state("redo", "unoXfin", 7)}},
      // A composition over a selection is one step: Qt's line edit takes it back in one, its text
      // edit in two (the selection, then the text).
      {"ACompositionOverASelection",
       {typed("uno dos"), keysOf({"Left", "Left", "Left"}, {"Shift_L"}), composed("n"), undo(), undo(),
        redo(), redo()},
       {},
       Texts{state("undo", "uno dos", 7), state("undo", "", 0), state("redo", "uno dos", 7),
             state("redo", "uno n", 5)}},
      // A line break an input method commits is the space a one-line field shows, undone as the
      // commit is.
      {"ALineBreakCommittedByAnInputMethod",
       {typed("uno"), keysOf({"Left"}), keysOf({"Right"}), committed("\n"), typed("dos"), undo(), undo(),
        redo(), redo()},
       Texts{"uno", "", "uno", "uno dos"},
       {}},
      // A text of lines pasted into a one-line field: the breaks at its ends dropped, the one inside
      // a space; one step of its own.
      {"PastedLinesInOneLine",
       {typed("uno"), pasted("\nx\r\n"), typed("fin"), pasted("a\nb"), middlePasted("\r\ny\n"), undo(),
        undo(), undo(), undo(), undo(), redo(), redo(), redo(), redo(), redo()},
       Texts{"unoxfina b", "unoxfin", "unox", "uno", "", "uno", "unox", "unoxfin", "unoxfina b",
             "unoxfina by"},
       {},
       true},
      // The line and paragraph separators (U+2028, U+2029) are line breaks there too.
      {"SeparatorsPastedInOneLine",
       {typed("uno"), pasted("\xE2\x80\xA9x\xE2\x80\xA8y\xE2\x80\xA8"), committed("\xE2\x80\xA8"), typed("z"),
        undo(), undo(), redo(), redo()},
       Texts{"unox y", "uno", "unox y", "unox y z"},
       {},
       true},
      // A line pasted into a field a cut has just emptied is a step of its own: undo takes back the
      // paste, then the cut.
      {"ALinePastedIntoAFieldACutEmptied",
       {typed("uno dos"), keysOf({"a"}, {"Control_L"}), keysOf({"x"}, {"Control_L"}), pasted("x\n"), undo(),
        undo(), redo(), redo()},
       Texts{"", "uno dos", "", "x"},
       {},
       true},
      // A text of two lines dropped into a one-line field is one line, and one undo step.
      {"ATextOfTwoLinesDropped",
       {typed("uno"), dropped("Linea uno\nLinea dos\n"), typed("fin"), undo(), undo(), undo(), redo(), redo(),
        redo()},
       Texts{"unoLinea uno Linea dos", "uno", "", "uno", "unoLinea uno Linea dos",
             "unoLinea uno Linea dosfin"},
       {},
       true},
      // Every step is kept: 150 lines typed with Return (300 steps) are all undone, and redone.
      {"ManyLinesTypedWithReturn",
       {keysTimes({"a", "Return"}, 150), undo(), undo(320), redo(), redo(false, 320)},
       {},
       {},
       false,
       true},
      // Backspace over a paragraph separator ends the run of erasing as over "\n": the text after
      // it, the break and the text before it are three steps.
      {"BackspaceOverAParagraphSeparator",
       {pasted("uno\xE2\x80\xA9"
               "dos"),
        keysOf({"BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace"}), undo(), undo(), undo(),
        redo(), redo(), redo()},
       {},
       {},
       false,
       true},
      // Words erased with Ctrl+Backspace and Ctrl+Delete, and a line's end erased with Ctrl+K, are
      // each a step of their own, about a line break as within a line; a line separator is a space
      // between two words of its paragraph to them.
      {"WordsAndLineEndsErased",
       {pasted("uno dos\ntres cuatro cinco"), keysOf({"BackSpace"}, {"Control_L"}),
        keysOf({"BackSpace"}, {"Control_L"}), keysOf({"Home"}), keysOf({"Delete"}, {"Control_L"}),
        keysOf({"BackSpace"}, {"Control_L"}), keysOf({"Up"}), keysOf({"k"}, {"Control_L"}), undo(), undo(),
        undo(), undo(), undo(), redo(), redo(), redo(), redo(), redo()},
       {},
       {},
       false,
       true},
      {"WordsAndLineEndsErasedAboutALineSeparator",
       {pasted("uno dos\xE2\x80\xA8tres cuatro\xE2\x80\xA8"
               "cinco\nseis"),
        keysOf({"Up", "Up", "Home"}), keysOf({"BackSpace"}, {"Control_L"}), keysOf({"Delete"}, {"Control_L"}),
        keysOf({"k"}, {"Control_L"}), undo(), undo(), undo(), redo(), redo(), redo()},
       {},
       {},
       false,
       true},
      {"BackspaceOverALineEnd",
       {pasted("uno\ndos"), keysOf({"BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace"}), undo(),
        undo(), undo(), redo(), redo(), redo()},
       {},
       {},
       false,
       true},
  };
  return cases;
}

// The bytes of the line break at `at` ("\r\n", "\n", "\r", U+2028, U+2029), else 0.
size_t lineBreakAt(const std::string& text, size_t at) {
  if (text.compare(at, 2, "\r\n") == 0) return 2;
  if (text[at] == '\r' || text[at] == '\n') return 1;
  if (text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0) return 3;
  return 0;
}
// A line break as a one-line field takes it (uikit::TextField): a space.
std::string oneLine(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t bytes = lineBreakAt(text, at);
    out += bytes ? ' ' : text[at];
    at += bytes ? bytes : 1;
  }
  return out;
}
// A text pasted or dropped into a one-line field, as it takes it: the line breaks at its ends
// dropped.
std::string pastedLine(std::string text) {
  while (!text.empty() && lineBreakAt(text, 0)) text.erase(0, lineBreakAt(text, 0));
  for (size_t end = text.size(); end > 0;) {
    size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    if (lineBreakAt(text, at) != end - at) break; // the last character is no line break
    text.erase(at);
    end = at;
  }
  return oneLine(text);
}
// What Qt's plain line edit is given for `acts`: the texts as ours takes them, a drop at the end a
// paste there.
std::vector<UndoAct> asOneLine(std::vector<UndoAct> acts) {
  for (UndoAct& act : acts) {
    if (act.kind == UndoAct::Paste || act.kind == UndoAct::Middle) act.text = pastedLine(act.text);
    if (act.kind == UndoAct::Drop) act = pasted(pastedLine(act.text));
    if (act.kind == UndoAct::Compose || act.kind == UndoAct::Commit) act.text = oneLine(act.text);
  }
  return acts;
}
// The text of a state ("undo: [text] caret..").
std::string textOf(const std::string& state) {
  const size_t begin = state.find('[') + 1;
  return state.substr(begin, state.rfind(']') - begin);
}

class UndoUnderX : public testing::WindowUnderX, public ::testing::WithParamInterface<int> {
 public:
  void SetUp() override {
    WindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scene = std::make_shared<UndoScene>();
    ASSERT_NO_FATAL_FAILURE(showActive(scene));
  }
  std::shared_ptr<UndoScene> scene;
};

TEST_P(UndoUnderX, EachUndoAndRedoIsTheStepQtsOwnEditorTakes) {
  const UndoCase& c = undoCases()[size_t(GetParam()) % undoCases().size()];
  const Field field = Field(GetParam() / int(undoCases().size()));
  SCOPED_TRACE(c.name);
  const bool details = field == Field::Details;
  QWidget* ours = widget(field == Field::OneLine    ? "txtCampo"
                         : field == Field::Password ? "txtClave"
                                                    : "txtDetalle");
  ASSERT_NE(ours, nullptr);
  auto modelText = [&] {
    return field == Field::OneLine    ? scene->line->text()
           : field == Field::Password ? scene->secret->text()
                                      : scene->details->text();
  };
  // Qt's own editor of the same kind, in the window below the scene's fields.
  QWidget* plain = nullptr;
  if (details) {
    plain = new QPlainTextEdit(host.get());
    plain->setGeometry(20, 600, 335, 120);
  } else {
    auto* line = new QLineEdit(host.get());
    if (field == Field::Password) line->setEchoMode(QLineEdit::Password);
    line->setGeometry(20, 600, 335, 36);
    plain = line;
  }
  plain->show();

  const std::vector<std::string> expected =
      details && c.details ? *c.details
                           : doActs(*person, plain, details ? c.acts : asOneLine(c.acts), {}, true);
  const std::vector<std::string> shown = doActs(*person, ours, c.acts, [&](const std::string& act) {
    host->sync(true);
    const std::string text = details ? qobject_cast<QPlainTextEdit*>(ours)->toPlainText().toStdString()
                                     : qobject_cast<QLineEdit*>(ours)->text().toStdString();
    std::string model = modelText();
    if (details) { // a line or paragraph separator is the end of a block there, as "\n"
      for (const char* separator : {"\xE2\x80\xA8", "\xE2\x80\xA9"})
        for (size_t at; (at = model.find(separator)) != std::string::npos;) model.replace(at, 3, "\n");
    }
    EXPECT_EQ(model, text) << "after " << act;
  });
  if (!details && c.lineTexts) {
    std::vector<std::string> texts;
    for (const std::string& state : shown) texts.push_back(textOf(state));
    // A password's undo empties it (and its redo brings back what the undo took), as Qt's own does.
    if (field == Field::OneLine) {
      EXPECT_EQ(texts, *c.lineTexts);
    }
  }
  EXPECT_EQ(shown, expected);
}

std::string undoCaseName(const ::testing::TestParamInfo<int>& info) {
  static const char* kFields[] = {"OneLine", "Password", "Details"};
  return std::string(kFields[info.param / int(undoCases().size())]) + "_" +
         undoCases()[size_t(info.param) % undoCases().size()].name;
}

// Each case in each field, but a one-line field's own in the details field.
std::vector<int> undoParams() {
  std::vector<int> params;
  for (int i = 0; i < int(3 * undoCases().size()); ++i)
    if (Field(i / int(undoCases().size())) == Field::Details
            ? !undoCases()[size_t(i) % undoCases().size()].oneLineOnly
            : !undoCases()[size_t(i) % undoCases().size()].detailsOnly)
      params.push_back(i);
  return params;
}

INSTANTIATE_TEST_SUITE_P(Fields, UndoUnderX, ::testing::ValuesIn(undoParams()), undoCaseName);

} // namespace
} // namespace vod::qtui
