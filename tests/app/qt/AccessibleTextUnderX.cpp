// What an assistive tool (a screen reader, a dictation, an on-screen keyboard) reads, edits and hears
// in the details field through Qt's accessibility interface (QAccessibleTextInterface,
// QAccessibleEditableTextInterface, the events Qt's accessibility hands to the platform), beside a
// plain QPlainTextEdit at the same width given the same text, calls and keys: the field's text and
// its places, never its drawn lines. Its text, count and places are the plain editor's; a whole
// text read and written back, text copied and cut across a wrapped line, and edits at places counted
// in the text leave the model holding what the plain editor holds; characters, words, sentences and
// paragraphs are the plain editor's; a line is a drawn line of the field, told in places of the
// text; a character's rectangle is on the line that draws it; a typed letter, a Backspace, a caret
// key and a tool's insertion are told as the plain editor tells them, a new width as nothing. On the
// new-task form against the local backend: a tool's text written where the field holds nothing is
// kept; Ctrl+A, a triple click, the app's text, a tool's value, a tool's edits at the caret and
// before a selection, undo and redo are told as the plain editor tells them; the task stored holds
// the plain editor's text. Under the suites' own X server, with real keys and clicks.
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/AppWindowUnderX.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vod::qtui::accessibletext {
namespace {

using namespace vod::uikit;

// An event as a tool hears it: its kind, where (the change's place, the caret, or the selection's
// ends) and what text came or went (removed: its length; Qt's plain editor tells spaces for it).
struct Heard {
  QAccessible::Event type;
  QObject* object;
  int at;
  int to; // a selection's other end
  QString inserted;
  int removed;
  QString removedText;
};
// The same event, the plain editor's (`b`) told of its document: a block's end it inserted is
// U+2029 there, where its text reads "\n" as the field's does.
bool sameTelling(const Heard& a, const Heard& b) {
  return a.type == b.type && a.at == b.at && a.to == b.to &&
         a.inserted == QString(b.inserted).replace(QChar::ParagraphSeparator, QChar('\n')) &&
         a.removed == b.removed;
}
std::string describe(const Heard& heard) {
  std::string kind;
  switch (heard.type) {
  case QAccessible::TextInserted:
    kind = "inserted";
    break;
  case QAccessible::TextRemoved:
    kind = "removed";
    break;
  case QAccessible::TextUpdated:
    kind = "updated";
    break;
  case QAccessible::TextCaretMoved:
    kind = "caret";
    break;
  case QAccessible::TextSelectionChanged:
    kind = "selection";
    break;
  default:
    kind = "other";
  }
  return kind + "@" + std::to_string(heard.at) + (heard.to >= 0 ? ".." + std::to_string(heard.to) : "") +
         (heard.inserted.isEmpty() ? "" : " +\"" + heard.inserted.toStdString() + "\"") +
         (heard.removed > 0 ? " -" + std::to_string(heard.removed) : "");
}
std::string describe(const std::vector<Heard>& heard) {
  std::string out;
  for (const Heard& h : heard) out += describe(h) + "; ";
  return out;
}

// The text events handed on to the platform's accessibility (what a tool hears), while recording.
std::vector<Heard>* heard = nullptr;
QAccessible::UpdateHandler beforeRecorder = nullptr;

void recordUpdate(QAccessibleEvent* event) {
  if (heard) {
    Heard h{event->type(), event->object(), -1, -1, {}, 0, {}};
    switch (event->type()) {
    case QAccessible::TextInserted: {
      auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
      h.at = e->changePosition();
      h.inserted = e->textInserted();
      break;
    }
    case QAccessible::TextRemoved: {
      auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
      h.at = e->changePosition();
      h.removed = int(e->textRemoved().size());
      h.removedText = e->textRemoved();
      break;
    }
    case QAccessible::TextUpdated: {
      auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
      h.at = e->changePosition();
      h.inserted = e->textInserted();
      h.removed = int(e->textRemoved().size());
      h.removedText = e->textRemoved();
      break;
    }
    case QAccessible::TextCaretMoved:
      h.at = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
      break;
    case QAccessible::TextSelectionChanged: {
      auto* e = static_cast<QAccessibleTextSelectionEvent*>(event);
      h.at = e->selectionStart();
      h.to = e->selectionEnd();
      break;
    }
    default:
      h.type = QAccessible::InvalidEvent;
    }
    if (h.type != QAccessible::InvalidEvent) heard->push_back(h);
  }
  if (beforeRecorder) {
    beforeRecorder(event);
    return;
  }
  QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
  if (QPlatformAccessibility* accessibility = platform ? platform->accessibility() : nullptr)
    accessibility->notifyAccessibilityUpdate(event);
}

// Installed as the program starts, before any details field is made: the field's watch of Qt's
// accessibility events, installed with the first one, hands on to it what reaches the platform.
const bool recorderInstalled = [] {
  beforeRecorder = QAccessible::installUpdateHandler(recordUpdate);
  return true;
}();

// The events `ours` and those `theirs` told while `act` ran, once Qt took what it sent and `sync`
// let the window follow.
std::pair<std::vector<Heard>, std::vector<Heard>>
heardOf(QObject* ours, QObject* theirs, const std::function<void()>& act, const std::function<void()>& sync) {
  std::vector<Heard> all;
  heard = &all;
  act();
  testing::XPerson::settle();
  sync();
  heard = nullptr;
  std::pair<std::vector<Heard>, std::vector<Heard>> split;
  for (const Heard& h : all) {
    if (h.object == ours) split.first.push_back(h);
    if (h.object == theirs) split.second.push_back(h);
  }
  return split;
}

QAccessibleTextInterface* textOf(QWidget* editor) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(editor);
  return accessible ? accessible->textInterface() : nullptr;
}
QAccessibleEditableTextInterface* editableOf(QWidget* editor) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(editor);
  return accessible ? accessible->editableTextInterface() : nullptr;
}
QString wholeText(QAccessibleTextInterface& text) {
  return text.text(0, text.characterCount());
}

// A paragraph of 256 characters that the field wraps over several lines, and a short one after it.
const std::string kParagraph =
    "Cierre: al terminar el turno, por favor, y contar los billetes y las monedas de la caja, anotar el "
    "total en la planilla del día y guardar el sobre de recibos con los cheques del día en la caja fuerte, "
    "antes de salir. Mañana se revisa todo con el encargado.";
const std::string kText = kParagraph + "\nSegunda línea corta.";

// The details field's editor and Qt's plain editor beside it, a tool listening, and the accessible
// interfaces the tool reads and edits each through.
struct BesideThePlainEditor {
  // A tool is listening: Qt tells accessibility events.
  void listen() {
    ASSERT_TRUE(recorderInstalled);
    QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
    accessibility = platform ? platform->accessibility() : nullptr;
    ASSERT_TRUE(accessibility) << "no platform accessibility";
    accessibility->setActive(true);
  }
  void stopListening() {
    heard = nullptr;
    if (accessibility) accessibility->setActive(false);
  }
  // The interfaces of `editor` and `plain`, once both are made.
  void reachInterfaces() {
    ours = textOf(editor);
    theirs = textOf(plain.get());
    oursEditable = editableOf(editor);
    theirsEditable = editableOf(plain.get());
    ASSERT_TRUE(ours && theirs && oursEditable && theirsEditable) << "no accessibility interface";
  }

  QPlatformAccessibility* accessibility = nullptr;
  QPlainTextEdit* editor = nullptr;
  std::unique_ptr<QPlainTextEdit> plain;
  QAccessibleTextInterface* ours = nullptr;
  QAccessibleTextInterface* theirs = nullptr;
  QAccessibleEditableTextInterface* oursEditable = nullptr;
  QAccessibleEditableTextInterface* theirsEditable = nullptr;
};

class AccessibleTextUnderX : public testing::WindowUnderX, public BesideThePlainEditor {
 protected:
  void SetUp() override {
    WindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(listen());
    scene = std::make_shared<testing::DetailsScene>(Rect{{20, 80}, {335, 160}});
    ASSERT_NO_FATAL_FAILURE(showActive(scene));
    editor = widget<QPlainTextEdit>("txtDes");
    ASSERT_TRUE(editor);
    plain = testing::hiddenPlainLike(*editor);
    testing::matchTextWidth(*plain, *editor);
    ASSERT_NO_FATAL_FAILURE(reachInterfaces());
  }
  void TearDown() override {
    stopListening();
    WindowUnderX::TearDown();
  }

  // Both editors given `text`, the field focused, both carets at place `caret` of the text.
  void start(const std::string& text, int caret = 0) {
    scene->details->setText(text);
    host->sync(true);
    plain->setPlainText(QString::fromStdString(text));
    person->click(editor, QPoint(editor->width() / 2, 10));
    ours->setCursorPosition(caret);
    theirs->setCursorPosition(caret);
    testing::XPerson::settle();
  }
  double lineWidth() const {
    return std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
  }
  std::vector<TextLine> kitLines(const std::string& text) const {
    return wrapTextWith(text, lineWidth(), 0, labelTextFont()).lines;
  }
  // The place of the text where line `index` of the kit's lines of `text` starts.
  int lineStart(const std::string& text, size_t index) const {
    return int(QString::fromUtf8(text.data(), qsizetype(kitLines(text)[index].begin)).size());
  }
  // The document position of ours that shows place `place` of the text.
  int oursPosition(int place) const {
    const std::string text = scene->details->text();
    const std::vector<TextLine> lines = kitLines(text);
    size_t index = 0;
    while (index + 1 < lines.size() && lineStart(text, index + 1) <= place) ++index;
    return editor->document()->findBlockByNumber(int(index)).position() + place - lineStart(text, index);
  }
  static QTextCursor cursorAt(QPlainTextEdit& edit, int position) {
    QTextCursor cursor(edit.document());
    cursor.setPosition(position);
    return cursor;
  }
  // The model's text and the plain editor's are the same (its text as a tool reads it, where a line
  // separator stays one).
  void expectSameText() {
    const std::string expected = wholeText(*theirs).toStdString();
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == expected; }))
        << "the model holds [" << scene->details->text() << "], the plain editor [" << expected << "]";
    EXPECT_EQ(wholeText(*ours).toStdString(), wholeText(*theirs).toStdString()) << "the text a tool reads";
  }
  // The events each editor told while `act` ran.
  std::pair<std::vector<Heard>, std::vector<Heard>> heardWhile(const std::function<void()>& act) {
    return heardOf(editor, plain.get(), act, [this] { host->sync(true); });
  }

  std::shared_ptr<testing::DetailsScene> scene;
};

// The text a tool reads, its count of places and the field's value are the plain editor's.
TEST_F(AccessibleTextUnderX, TheTextAndItsCountAreThePlainEditors) {
  start(kText);
  ASSERT_GE(kitLines(kParagraph).size(), 4u) << "the paragraph fits fewer lines";
  EXPECT_EQ(ours->characterCount(), theirs->characterCount());
  EXPECT_EQ(ours->characterCount(), int(QString::fromStdString(kText).size()));
  EXPECT_EQ(wholeText(*ours).toStdString(), wholeText(*theirs).toStdString());
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(editor);
  EXPECT_EQ(accessible->text(QAccessible::Value).toStdString(), kText);
  EXPECT_TRUE(accessible->state().multiLine && accessible->state().editable);
}

// A dictation's or a spelling tool's round trip: the whole text read, a word changed (or none), and
// written back over the whole (as AT-SPI's SetTextContents does); then a key typed. The model holds
// the plain editor's text: the paragraph whole.
TEST_F(AccessibleTextUnderX, ATextReadWholeAndWrittenBackIsThePlainEditors) {
  struct Trip {
    const char* name;
    std::function<QString(QString)> change;
  };
  const std::vector<Trip> trips = {
      {"a word changed", [](QString text) { return text.replace("billetes", "papeles"); }},
      {"unchanged", [](QString text) { return text; }},
  };
  for (const Trip& trip : trips) {
    SCOPED_TRACE(trip.name);
    start(kText);
    const QString read = wholeText(*ours);
    const QString written = trip.change(read);
    oursEditable->replaceText(0, ours->characterCount(), written);
    theirsEditable->replaceText(0, theirs->characterCount(), trip.change(wholeText(*theirs)));
    testing::XPerson::settle();
    ASSERT_NO_FATAL_FAILURE(expectSameText());
    EXPECT_EQ(scene->details->text().find('\n'), kParagraph.size() + (written.size() - read.size()))
        << "a line break inside the paragraph";
    person->keys({"End"}, {"Control_L"});
    QTest::keyClick(plain.get(), Qt::Key_End, Qt::ControlModifier);
    ASSERT_NO_FATAL_FAILURE(person->typeText("x"));
    QTest::keyClicks(plain.get(), "x");
    ASSERT_NO_FATAL_FAILURE(expectSameText());
    EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
  }
}

// Places a tool counts in text it wrote itself: after "Cierre: ", a dictated sentence inserted at
// the caret, then a word of that sentence replaced at its index there; then a word found in the
// text read replaced at its place. The model holds what the plain editor holds.
TEST_F(AccessibleTextUnderX, PlacesCountedInTheTextEditWhereThePlainEditorEdits) {
  start(kText, int(QString("Cierre: ").size()));
  const QString sentence = QString::fromUtf8("Se pagó con tarjeta y efectivo del turno. ");
  const int at = ours->cursorPosition();
  EXPECT_EQ(at, theirs->cursorPosition());
  oursEditable->insertText(at, sentence);
  theirsEditable->insertText(theirs->cursorPosition(), sentence);
  testing::XPerson::settle();
  ASSERT_NO_FATAL_FAILURE(expectSameText());
  const int word = at + int(sentence.indexOf("efectivo"));
  oursEditable->replaceText(word, word + 8, "monedas");
  theirsEditable->replaceText(word, word + 8, "monedas");
  testing::XPerson::settle();
  ASSERT_NO_FATAL_FAILURE(expectSameText());
  EXPECT_NE(scene->details->text().find("con tarjeta y monedas del turno"), std::string::npos);
  const int cheques = int(wholeText(*ours).indexOf("cheques"));
  ASSERT_GE(cheques, 0);
  oursEditable->replaceText(cheques, cheques + 7, "vales");
  theirsEditable->replaceText(cheques, cheques + 7, "vales");
  testing::XPerson::settle();
  ASSERT_NO_FATAL_FAILURE(expectSameText());
  EXPECT_EQ(ours->cursorPosition(), theirs->cursorPosition());
  ASSERT_NO_FATAL_FAILURE(person->typeText("z"));
  QTest::keyClicks(plain.get(), "z");
  ASSERT_NO_FATAL_FAILURE(expectSameText());
}

// The value a tool sets is the text as the plain editor's setPlainText makes it: its line breaks
// typed ones, the caret at the start, nothing to undo.
TEST_F(AccessibleTextUnderX, AValueSetIsSetAsThePlainEditorSetsIt) {
  start(kText, 40);
  ASSERT_NO_FATAL_FAILURE(person->typeText("abc"));
  QTest::keyClicks(plain.get(), "abc");
  const QString value =
      QString::fromUtf8("uno\r\ndos\rtres\u2029cuatro\u2028cinco ") + QString::fromStdString(kParagraph);
  QAccessible::queryAccessibleInterface(editor)->setText(QAccessible::Value, value);
  QAccessible::queryAccessibleInterface(plain.get())->setText(QAccessible::Value, value);
  testing::XPerson::settle();
  ASSERT_NO_FATAL_FAILURE(expectSameText());
  EXPECT_EQ(ours->cursorPosition(), theirs->cursorPosition());
  person->keys({"z"}, {"Control_L"});
  QTest::keyClick(plain.get(), Qt::Key_Z, Qt::ControlModifier);
  ASSERT_NO_FATAL_FAILURE(expectSameText());
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
}

// Through edits of every kind (a tool's, keys, undo), over characters of one, two and three bytes
// and of two code units, each place of the text holds what it holds in the plain editor.
TEST_F(AccessibleTextUnderX, EachPlaceHoldsThePlainEditorsTextThroughEdits) {
  std::string text = kText;
  text.replace(text.find("billetes"), 8, "billetes \U0001F600\U0001F4B0");
  text.replace(text.find("caja,"), 4, "caja \u05E9\u05DC\u05D5\u05DD");
  start(text, 30);
  const int wrap = lineStart(text, 1);
  struct Step {
    const char* name;
    std::function<void()> ours, theirs;
  };
  // A call of a tool's, given to both editors.
  using Call = std::function<void(QAccessibleEditableTextInterface&)>;
  auto both = [this](Call call) {
    return std::pair<std::function<void()>, std::function<void()>>([this, call] { call(*oursEditable); },
                                                                   [this, call] { call(*theirsEditable); });
  };
  const auto emoji = both([wrap](auto& e) { e.insertText(wrap - 2, QString::fromUtf8("\U0001F4A1 ")); });
  const auto across = both([wrap](auto& e) { e.deleteText(wrap - 6, wrap + 5); });
  const auto breaks = both([](auto& e) { e.replaceText(3, 9, "a\r\nb\u2029c"); });
  const std::vector<Step> steps = {
      {"an emoji before a wrap", emoji.first, emoji.second},
      {"a deletion across a wrap", across.first, across.second},
      {"line breaks", breaks.first, breaks.second},
      {"typed", [this] { person->typeText("\u00F1andu \u00BFsi"); },
       [this] {
         // Each character a key press with its text (QTest's clicks take ASCII only).
         for (QChar c : QString::fromUtf8("\u00F1andu \u00BFsi")) {
           QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
           QApplication::sendEvent(plain.get(), &press);
         }
       }},
      {"Backspace", [this] { person->keys({"BackSpace"}); },
       [this] { QTest::keyClick(plain.get(), Qt::Key_Backspace); }},
      {"undo", [this] { person->keys({"z"}, {"Control_L"}); },
       [this] { QTest::keyClick(plain.get(), Qt::Key_Z, Qt::ControlModifier); }},
      {"undo", [this] { person->keys({"z"}, {"Control_L"}); },
       [this] { QTest::keyClick(plain.get(), Qt::Key_Z, Qt::ControlModifier); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.ours();
    step.theirs();
    testing::XPerson::settle();
    host->sync(true);
    ASSERT_NO_FATAL_FAILURE(expectSameText());
    const int count = theirs->characterCount();
    ASSERT_EQ(ours->characterCount(), count);
    EXPECT_EQ(ours->cursorPosition(), theirs->cursorPosition());
    for (int offset = 0; offset <= count; ++offset)
      ASSERT_EQ(ours->text(offset, offset + 3).toStdU16String(),
                theirs->text(offset, offset + 3).toStdU16String())
          << "at " << offset;
  }
}

// A tool's copy of a range across a wrapped line reads the text (no line break where the field
// wrapped), and its cut pasted back in place leaves the text as it was, as in the plain editor.
TEST_F(AccessibleTextUnderX, CopyAndCutAcrossAWrapReadTheText) {
  start(kText);
  const std::vector<TextLine> lines = kitLines(kText);
  ASSERT_GE(lines.size(), 3u);
  for (size_t line = 1; line + 1 < lines.size() && !lines[line - 1].lineBreak; ++line) {
    SCOPED_TRACE("wrap " + std::to_string(line));
    const int wrap = lineStart(kText, line);
    const int from = wrap - 9;
    const int to = wrap + 11;
    const QString copied = ours->text(from, to);
    EXPECT_EQ(copied.toStdString(), theirs->text(from, to).toStdString());
    EXPECT_FALSE(copied.contains('\n'));
    oursEditable->deleteText(from, to);
    theirsEditable->deleteText(from, to);
    testing::XPerson::settle();
    ASSERT_NO_FATAL_FAILURE(expectSameText());
    oursEditable->insertText(from, copied);
    theirsEditable->insertText(from, copied);
    testing::XPerson::settle();
    ASSERT_NO_FATAL_FAILURE(expectSameText());
    EXPECT_EQ(scene->details->text(), kText);
  }
}

// A paragraph of some 24,000 characters, two sentences longer than the part about a place that a
// boundary is first looked for in, with a few long words.
std::string longParagraph() {
  std::string text;
  for (int i = 0; text.size() < 24000; ++i)
    text += "frase " + std::to_string(i) + (i % 7 == 0 ? " palabralarguisimasinespacios" : "") +
            (i == 300 ? " con algunas palabras y otra cosa. Y " : " con algunas palabras, y otra cosa ");
  return text + "fin.\nfin";
}

// At every place of the text, the character, the word, the sentence and the paragraph a tool reads
// there, before it and after it are the plain editor's: a text of sentences over wrapped lines, one
// right to left, one with a line separator, one of several short paragraphs, and a long paragraph
// (at places across it).
TEST_F(AccessibleTextUnderX, CharactersWordsSentencesAndParagraphsAreThePlainEditors) {
  const std::vector<std::string> texts = {
      kText,
      "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD. \u05DE\u05D4 \u05E9\u05DC\u05D5\u05DE\u05DA? "
      "\u05D4\u05DB\u05DC \u05D1\u05E1\u05D3\u05E8 \u05D2\u05DE\u05D5\u05E8 \u05D5\u05D8\u05D5\u05D1, "
      "\u05EA\u05D5\u05D3\u05D4 \u05E8\u05D1\u05D4 \u05DC\u05DB\u05DD \u05E2\u05DC \u05D4\u05DB\u05DC. "
      "\u05D1\u05E1\u05D3\u05E8.\nfin",
      "Primera parte del texto, larga como para pasar de una línea\u2028segunda parte tras el separador. "
      "Otra frase más aquí, ¿verdad? ¡Claro que sí! Fin.",
      "uno.\n\ndos tres. cuatro\ncinco, seis; siete\n",
      longParagraph(),
  };
  const std::vector<std::pair<QAccessible::TextBoundaryType, const char*>> types = {
      {QAccessible::CharBoundary, "char"},
      {QAccessible::WordBoundary, "word"},
      {QAccessible::SentenceBoundary, "sentence"},
      {QAccessible::ParagraphBoundary, "paragraph"},
  };
  for (size_t t = 0; t < texts.size(); ++t) {
    SCOPED_TRACE("text " + std::to_string(t));
    start(texts[t]);
    const int count = theirs->characterCount();
    ASSERT_EQ(ours->characterCount(), count);
    // In the long paragraph, a place every 97 and the last ones.
    const int step = count > 2000 ? 97 : 1;
    for (const auto& [type, name] : types) {
      for (int offset = 0; offset <= count; offset += offset + 10 >= count ? 1 : step) {
        using Read =
            QString (QAccessibleTextInterface::*)(int, QAccessible::TextBoundaryType, int*, int*) const;
        const std::vector<std::pair<Read, const char*>> reads = {
            {&QAccessibleTextInterface::textAtOffset, "at"},
            {&QAccessibleTextInterface::textBeforeOffset, "before"},
            {&QAccessibleTextInterface::textAfterOffset, "after"},
        };
        for (const auto& [read, where] : reads) {
          int oursStart = -1, oursEnd = -1, theirsStart = -1, theirsEnd = -1;
          const QString oursText = (ours->*read)(offset, type, &oursStart, &oursEnd);
          const QString theirsText = (theirs->*read)(offset, type, &theirsStart, &theirsEnd);
          ASSERT_TRUE(oursStart == theirsStart && oursEnd == theirsEnd && oursText == theirsText)
              << name << " " << where << " " << offset << ": ours " << oursStart << ".." << oursEnd << " ["
              << oursText.toStdString() << "], the plain editor's " << theirsStart << ".." << theirsEnd
              << " [" << theirsText.toStdString() << "]";
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectSameText());
  }
}

// A line a tool reads is a line the field draws, told in places of the text: from its start to its
// end, before the space that ends a wrapped line as Qt's cursor ends one. Where the plain editor
// draws the same line, it is the plain editor's line.
TEST_F(AccessibleTextUnderX, ALineIsADrawnLineInPlacesOfTheText) {
  const std::string text = kText + "\n\n" + kParagraph;
  start(text);
  const std::vector<TextLine> lines = kitLines(text);
  const QString whole = QString::fromStdString(text);
  int matched = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    const int begin = lineStart(text, i);
    const int length =
        int(QString::fromUtf8(text.data() + lines[i].begin, qsizetype(lines[i].end - lines[i].begin)).size());
    const bool wrapped = !lines[i].lineBreak && i + 1 < lines.size();
    const int end = begin + length - (wrapped && length > 0 && whole[begin + length - 1].isSpace() ? 1 : 0);
    // The plain editor's line that starts there, where it draws one.
    QTextCursor there(plain->document());
    there.setPosition(begin);
    const QTextLayout* layout = there.block().layout();
    const QTextLine theirLine = layout->lineForTextPosition(begin - there.block().position());
    const bool same = theirLine.isValid() && theirLine.textStart() == begin - there.block().position() &&
                      theirLine.textLength() == length;
    for (int offset = begin; offset < begin + std::max(1, length); ++offset) {
      int start = -1, stop = -1;
      const QString read = ours->textAtOffset(offset, QAccessible::LineBoundary, &start, &stop);
      ASSERT_EQ(std::make_pair(start, stop), std::make_pair(begin, end)) << "at " << offset;
      EXPECT_EQ(read.toStdString(), whole.mid(begin, end - begin).toStdString());
      if (same) {
        int theirStart = -1, theirStop = -1;
        theirs->textAtOffset(offset, QAccessible::LineBoundary, &theirStart, &theirStop);
        EXPECT_EQ(std::make_pair(start, stop), std::make_pair(theirStart, theirStop)) << "at " << offset;
      }
    }
    if (same) ++matched;
  }
  EXPECT_GT(matched, 0) << "the plain editor draws none of the lines";
  ASSERT_NO_FATAL_FAILURE(expectSameText());
}

// The rectangle of each character is on the line the field draws it in, where the field draws it.
TEST_F(AccessibleTextUnderX, ACharactersRectangleIsOnTheLineThatDrawsIt) {
  start(kText);
  const std::vector<TextLine> lines = kitLines(kText);
  for (size_t i = 0; i < lines.size(); ++i) {
    const int begin = lineStart(kText, i);
    const int length = int(
        QString::fromUtf8(kText.data() + lines[i].begin, qsizetype(lines[i].end - lines[i].begin)).size());
    const QTextBlock block = editor->document()->findBlockByNumber(int(i));
    ASSERT_TRUE(block.isValid());
    for (int offset = begin; offset < begin + length; ++offset) {
      const QRect rect = ours->characterRect(offset);
      QTextCursor cursor(editor->document());
      cursor.setPosition(block.position() + offset - begin);
      const QRect caret(editor->viewport()->mapToGlobal(editor->cursorRect(cursor).topLeft()),
                        editor->cursorRect(cursor).size());
      ASSERT_FALSE(rect.isEmpty()) << "line " << i << " place " << offset;
      EXPECT_TRUE(caret.top() <= rect.center().y() && rect.center().y() <= caret.bottom())
          << "line " << i << " place " << offset << ": drawn at y " << caret.top() << ".." << caret.bottom()
          << ", told at " << rect.center().y();
      EXPECT_NEAR(rect.left(), caret.left(), 2) << "line " << i << " place " << offset;
      EXPECT_EQ(ours->offsetAtPoint(rect.center()), offset) << "line " << i;
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectSameText());
}

// What a tool hears of a key or of its own edit: the events the plain editor tells, in places of
// the text (a removal's text the characters removed, where Qt's plain editor tells as many spaces);
// of End, one caret move to the end of the drawn line, as the plain editor tells one to the end of
// its own; of a new width, nothing.
TEST_F(AccessibleTextUnderX, EachChangeIsToldAsThePlainEditorTellsIt) {
  struct Case {
    const char* name;
    int caret; // the place both carets start at
    std::function<void()> ours;
    std::function<void()> theirs;
    bool sameAsThePlainEditor = true; // else: one caret move each, ours to where its caret went
  };
  const int wrap = lineStart(kText, 1);
  const int kParagraphUnits = int(QString::fromStdString(kParagraph).size());
  const int middle = lineStart(kText, 2) - 7;
  auto key = [this](const char* name, Qt::Key qtKey, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    return std::pair<std::function<void()>, std::function<void()>>(
        [this, name, modifiers] {
          if (modifiers & Qt::ShiftModifier)
            person->keys({name}, {"Shift_L"});
          else
            person->keys({name});
        },
        [this, qtKey, modifiers] { QTest::keyClick(plain.get(), qtKey, modifiers); });
  };
  const auto end = key("End", Qt::Key_End);
  const auto right = key("Right", Qt::Key_Right);
  const auto left = key("Left", Qt::Key_Left);
  const auto backspace = key("BackSpace", Qt::Key_Backspace);
  const auto selectRight = key("Right", Qt::Key_Right, Qt::ShiftModifier);
  const auto del = key("Delete", Qt::Key_Delete);
  const auto enter = key("Return", Qt::Key_Return);
  const std::vector<Case> cases = {
      {"a typed letter", middle, [this] { person->typeText("a"); },
       [this] { QTest::keyClicks(plain.get(), "a"); }},
      {"Backspace", middle, backspace.first, backspace.second},
      {"Right across a wrap", wrap - 1, right.first, right.second},
      {"Left across a wrap", wrap + 1, left.first, left.second},
      {"Shift+Right", middle, selectRight.first, selectRight.second},
      {"End", wrap + 3, end.first, end.second, false},
      {"a tool's insertion at the caret", middle,
       [this, middle] { oursEditable->insertText(middle, "hola "); },
       [this, middle] { theirsEditable->insertText(middle, "hola "); }},
      {"a tool's replacement before the caret", middle, [this] { oursEditable->replaceText(8, 10, "en el"); },
       [this] { theirsEditable->replaceText(8, 10, "en el"); }},
      {"a letter typed over a selection", middle,
       [this, middle] {
         ours->setSelection(0, middle - 5, middle);
         person->typeText("b");
       },
       [this, middle] {
         theirs->setSelection(0, middle - 5, middle);
         QTest::keyClicks(plain.get(), "b");
       }},
      {"Delete", middle, del.first, del.second},
      {"Return", middle, enter.first, enter.second},
      {"a tool's deletion across a wrap", middle,
       [this, wrap] { oursEditable->deleteText(wrap - 3, wrap + 3); },
       [this, wrap] { theirsEditable->deleteText(wrap - 3, wrap + 3); }},
      {"a tool's selection", middle, [this, wrap] { ours->setSelection(0, wrap - 3, wrap + 3); },
       [this, wrap] { theirs->setSelection(0, wrap - 3, wrap + 3); }},
      {"a click", wrap,
       [this, middle] {
         person->click(editor->viewport(),
                       editor->cursorRect(cursorAt(*editor, oursPosition(middle))).center());
       },
       [this, middle] {
         QTest::mouseClick(plain->viewport(), Qt::LeftButton, {},
                           plain->cursorRect(cursorAt(*plain, middle)).center());
       },
       false},
      {"Shift+End at the end of a paragraph", kParagraphUnits, [this] { person->keys({"End"}, {"Shift_L"}); },
       [this] { QTest::keyClick(plain.get(), Qt::Key_End, Qt::ShiftModifier); }},
      {"a new width", middle, [this] { editor->resize(editor->width() - 60, editor->height()); }, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(kText, c.caret);
    const QString before = wholeText(*ours);
    const auto [oursHeard, theirsHeard] = heardWhile([&] {
      c.ours();
      c.theirs();
    });
    if (c.sameAsThePlainEditor) {
      EXPECT_TRUE(oursHeard.size() == theirsHeard.size() &&
                  std::equal(oursHeard.begin(), oursHeard.end(), theirsHeard.begin(), sameTelling))
          << "ours: " << describe(oursHeard) << "\nthe plain editor's: " << describe(theirsHeard);
    } else {
      // The same kinds of events, the caret's at the field's caret.
      ASSERT_EQ(oursHeard.size(), theirsHeard.size())
          << "ours: " << describe(oursHeard) << "\nthe plain editor's: " << describe(theirsHeard);
      ASSERT_GE(oursHeard.size(), 1u);
      for (size_t i = 0; i < oursHeard.size(); ++i) {
        EXPECT_EQ(oursHeard[i].type, theirsHeard[i].type) << i;
        if (oursHeard[i].type == QAccessible::TextCaretMoved) {
          EXPECT_EQ(oursHeard[i].at, ours->cursorPosition());
        }
      }
      EXPECT_EQ(oursHeard[0].type, QAccessible::TextCaretMoved);
    }
    for (const Heard& h : oursHeard) {
      if (h.removed > 0) {
        EXPECT_EQ(h.removedText.toStdString(), before.mid(h.at, h.removed).toStdString())
            << "the text removed";
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectSameText());
  }
}

// The new-task form with the local backend in process, a tool listening, the title "Cierre de caja"
// typed and the details field focused; Qt's plain editor in a window of its own beside the app's, of
// the field's font and as wide for its text, for the mouse to click too.
class ToolOnTheNewTaskForm : public app::testing::AppFormUnderX, public BesideThePlainEditor {
 public:
  // For the tables of cases.
  using AppFormUnderX::driver;
  using AppFormUnderX::host_;
  using AppFormUnderX::person_;
  using AppFormUnderX::settle;

 protected:
  void SetUp() override {
    AppFormUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(listen());
    ASSERT_NO_FATAL_FAILURE(showNewTaskForMaria(maria));
    auto* title = qobject_cast<QLineEdit*>(shown("txtDescrip"));
    editor = qobject_cast<QPlainTextEdit*>(shown("txtDes"));
    ASSERT_TRUE(title && editor);
    person_->click(title, QPoint(10, title->height() / 2));
    ASSERT_NO_FATAL_FAILURE(person_->typeText("Cierre de caja"));
    person_->click(editor, QPoint(10, 10));
    plain = std::make_unique<QPlainTextEdit>();
    plain->setFont(editor->font());
    plain->move(host_->frameGeometry().right() + 20, host_->geometry().top());
    plain->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(plain.get()));
    testing::matchTextWidth(*plain, *editor);
    ASSERT_NO_FATAL_FAILURE(reachInterfaces());
  }
  void TearDown() override {
    stopListening();
    plain.reset();
    AppFormUnderX::TearDown();
  }

 public:
  // A call of a tool's, given to both editors.
  void toBoth(const std::function<void(QAccessibleTextInterface&, QAccessibleEditableTextInterface&)>& call) {
    call(*ours, *oursEditable);
    call(*theirs, *theirsEditable);
    settle();
  }
  // Keys typed into both editors: into the field by the X server, into the plain editor by Qt.
  void typeIntoBoth(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(person_->typeText(text));
    QTest::keyClicks(plain.get(), QString::fromStdString(text));
    settle();
  }
  // The events each editor told while `act` ran.
  std::pair<std::vector<Heard>, std::vector<Heard>> heardWhile(const std::function<void()>& act) {
    return heardOf(editor, plain.get(), act, [this] { settle(); });
  }
  // The end of each case: the field holds what the plain editor holds (as the tool reads it and
  // in the model); "Asignar" then stores it.
  void assignAndCompare() {
    const std::string expected = wholeText(*theirs).toStdString();
    EXPECT_EQ(wholeText(*ours).toStdString(), expected) << "the text the tool reads";
    auto model = std::dynamic_pointer_cast<TextView>(driver().find("txtDes"));
    ASSERT_TRUE(model);
    EXPECT_EQ(uikit::testing::onMain([&] { return model->text(); }), expected) << "the field's model";
    auto* assign = shown("btAsignar");
    ASSERT_TRUE(assign && turnsEnabled(assign));
    person_->clickMiddleOf(assign);
    Dictionary task;
    ASSERT_NO_FATAL_FAILURE(awaitTaskOf(maria, task));
    ASSERT_TRUE(task.contains("Details") && task.contains("Title"));
    EXPECT_EQ(task.find("Details")->asString(), expected) << "the details stored";
    EXPECT_EQ(task.find("Title")->asString(), "Cierre de caja");
  }

  std::string maria;
};

const QString kSentence = QString::fromUtf8("Contar la caja antes de cerrar.");

// A text a tool sets into the field where it holds nothing there, or puts into a range of nothing:
// the field is left empty first (or not), then the tool writes.
struct EmptyRangeCase {
  const char* name;
  std::function<void(ToolOnTheNewTaskForm&)> before; // given to both editors
  std::function<void(QAccessibleTextInterface&, QAccessibleEditableTextInterface&)> write;
};

const std::vector<EmptyRangeCase>& emptyRangeCases() {
  // As AT-SPI's SetTextContents writes: the whole text replaced.
  static const auto setContents = [](QAccessibleTextInterface& text, QAccessibleEditableTextInterface& edit) {
    edit.replaceText(0, text.characterCount(), kSentence);
  };
  static const std::vector<EmptyRangeCase> cases = {
      {"SetContentsIntoTheEmptyField", [](ToolOnTheNewTaskForm&) {}, setContents},
      {"SetContentsAfterDeleteTextEmptiedIt",
       [](ToolOnTheNewTaskForm& f) {
         ASSERT_NO_FATAL_FAILURE(f.typeIntoBoth("Contar billetes"));
         f.toBoth([](QAccessibleTextInterface& text, QAccessibleEditableTextInterface& edit) {
           edit.deleteText(0, text.characterCount());
         });
       },
       setContents},
      {"ReplaceAnEmptyRangeInsideTheText", [](ToolOnTheNewTaskForm& f) { f.typeIntoBoth("Contar la caja."); },
       [](QAccessibleTextInterface& text, QAccessibleEditableTextInterface& edit) {
         const int at = int(wholeText(text).indexOf('.'));
         edit.replaceText(at, at, QString::fromUtf8(" antes de cerrar"));
       }},
  };
  return cases;
}

class EmptyRangeCases : public ToolOnTheNewTaskForm, public ::testing::WithParamInterface<int> {};

// A tool's text written where the field holds nothing (SetTextContents into the empty field, or
// after DeleteText emptied it; a replacement of an empty range) is kept, as the plain editor keeps
// it, its caret after it; a key typed then goes after it; "Asignar" stores it.
TEST_P(EmptyRangeCases, AToolsTextWrittenOverNothingIsKept) {
  const EmptyRangeCase& c = emptyRangeCases()[size_t(GetParam())];
  ASSERT_NO_FATAL_FAILURE(c.before(*this));
  toBoth(c.write);
  EXPECT_EQ(wholeText(*ours).toStdString(), wholeText(*theirs).toStdString());
  EXPECT_TRUE(wholeText(*theirs).contains(QString::fromUtf8("antes de cerrar"))) << "the plain editor";
  EXPECT_EQ(ours->cursorPosition(), theirs->cursorPosition()) << "the caret";
  ASSERT_NO_FATAL_FAILURE(typeIntoBoth(" Listo"));
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

INSTANTIATE_TEST_SUITE_P(Details, EmptyRangeCases, ::testing::Range(0, int(emptyRangeCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(emptyRangeCases()[size_t(info.param)].name);
                         });

// What a tool hears of a person's or the app's act, or of another tool's call, in the field and in
// the plain editor given the same.
struct HeardCase {
  const char* name;
  std::function<void(ToolOnTheNewTaskForm&)> before; // given to both editors, unheard
  std::function<void(ToolOnTheNewTaskForm&)> ours, theirs;
  // Where the field puts its caret elsewhere than the plain editor by its own design (the app's
  // text: at its end), the places of the caret's events are not compared.
  bool caretsAlike = true;
  // Where the plain editor clears its document for a whole text set, it tells the removal of one
  // place more than the text held (its document's last block end, which is no text): a tool that
  // keeps the text would take a character past its end. The field tells the text's places.
  bool plainRemovesTheDocumentsEnd = false;
};

const QString kTwoParagraphs = QString::fromStdString(kText);

const std::vector<HeardCase>& heardCases() {
  using F = ToolOnTheNewTaskForm;
  auto both = [](std::function<void(QAccessibleTextInterface&, QAccessibleEditableTextInterface&)> call) {
    return std::pair<std::function<void(F&)>, std::function<void(F&)>>(
        [call](F& f) { call(*f.ours, *f.oursEditable); },
        [call](F& f) { call(*f.theirs, *f.theirsEditable); });
  };
  // The two paragraphs, written by a tool, the caret 30 places in.
  const auto written = [](F& f) {
    f.toBoth([](QAccessibleTextInterface& text, QAccessibleEditableTextInterface& edit) {
      edit.insertText(0, kTwoParagraphs);
      text.setCursorPosition(30);
    });
  };
  const auto replaced = both([](auto&, auto& edit) { edit.replaceText(10, 17, "contamos"); });
  const auto atTheCaret = both([](auto&, auto& edit) { edit.replaceText(30, 36, "cuenten"); });
  const auto overSelection = both([](auto& text, auto& edit) {
    text.setSelection(0, 40, 60);
    edit.insertText(5, "hoy ");
  });
  static const std::vector<HeardCase> cases = {
      {"CtrlA", written, [](F& f) { f.person_->keys({"a"}, {"Control_L"}); },
       [](F& f) { QTest::keyClick(f.plain.get(), Qt::Key_A, Qt::ControlModifier); }},
      {"SelectAllFromTheMenu", written, [](F& f) { EXPECT_TRUE(f.person_->menu(f.editor, "select-all")); },
       [](F& f) { EXPECT_TRUE(f.person_->menu(f.plain.get(), "select-all")); }},
      {"TripleClick", written,
       [](F& f) {
         QTest::qWait(QApplication::doubleClickInterval() + 100);
         f.person_->click(f.editor->viewport(), QPoint(f.editor->viewport()->width() / 2, 28), 1, 3);
       },
       [](F& f) {
         QTest::qWait(QApplication::doubleClickInterval() + 100);
         f.person_->click(f.plain->viewport(), QPoint(f.plain->viewport()->width() / 2, 28), 1, 3);
       }},
      {"TheAppSetsTheText", written,
       [](F& f) {
         auto model = std::dynamic_pointer_cast<TextView>(f.driver().find("txtDes"));
         uikit::testing::onMain([&] { model->setText(kSentence.toStdString()); });
         f.host_->sync(true);
       },
       [](F& f) { f.plain->setPlainText(kSentence); }, false, true},
      {"AToolSetsTheValue", written,
       [](F& f) { QAccessible::queryAccessibleInterface(f.editor)->setText(QAccessible::Value, kSentence); },
       [](F& f) {
         QAccessible::queryAccessibleInterface(f.plain.get())->setText(QAccessible::Value, kSentence);
       },
       true, true},
      {"AToolsReplacementBeforeTheCaret", written, replaced.first, replaced.second},
      {"AToolsReplacementAtTheCaret", written, atTheCaret.first, atTheCaret.second},
      {"AToolsInsertionBeforeASelection", written, overSelection.first, overSelection.second},
      {"Undo",
       [written](F& f) {
         written(f);
         f.typeIntoBoth("hoy ");
       },
       [](F& f) { f.person_->keys({"z"}, {"Control_L"}); },
       [](F& f) { QTest::keyClick(f.plain.get(), Qt::Key_Z, Qt::ControlModifier); }},
      {"UndoWithTheCaretMovedBefore",
       [written](F& f) {
         written(f);
         f.typeIntoBoth("hoy ");
         f.person_->keys({"Home"});
         QTest::keyClick(f.plain.get(), Qt::Key_Home);
         f.settle();
       },
       [](F& f) { f.person_->keys({"z"}, {"Control_L"}); },
       [](F& f) { QTest::keyClick(f.plain.get(), Qt::Key_Z, Qt::ControlModifier); }},
      {"Redo",
       [written](F& f) {
         written(f);
         f.typeIntoBoth("hoy ");
         f.person_->keys({"z"}, {"Control_L"});
         QTest::keyClick(f.plain.get(), Qt::Key_Z, Qt::ControlModifier);
         f.settle();
       },
       [](F& f) {
         f.person_->keys({"z"}, {"Control_L", "Shift_L"});
       },
       [](F& f) { QTest::keyClick(f.plain.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); }},
  };
  return cases;
}

class HeardCases : public ToolOnTheNewTaskForm, public ::testing::WithParamInterface<int> {};

// A tool hears of each what it hears of the plain editor given the same, in number and order: the
// same kinds of events at the same places, with the same text.
TEST_P(HeardCases, AToolHearsWhatThePlainEditorTells) {
  const HeardCase& c = heardCases()[size_t(GetParam())];
  ASSERT_NO_FATAL_FAILURE(c.before(*this));
  EXPECT_EQ(wholeText(*ours).toStdString(), wholeText(*theirs).toStdString()) << "before";
  const int count = theirs->characterCount();
  auto [oursHeard, theirsHeard] = heardWhile([&] {
    c.ours(*this);
    c.theirs(*this);
  });
  if (c.plainRemovesTheDocumentsEnd)
    for (Heard& h : theirsHeard)
      if (h.type == QAccessible::TextRemoved && h.at == 0 && h.removed == count + 1) h.removed = count;
  auto same = [&](const Heard& a, const Heard& b) {
    if (!c.caretsAlike && a.type == QAccessible::TextCaretMoved) return b.type == a.type;
    return sameTelling(a, b);
  };
  EXPECT_TRUE(oursHeard.size() == theirsHeard.size() &&
              std::equal(oursHeard.begin(), oursHeard.end(), theirsHeard.begin(), same))
      << "ours: " << describe(oursHeard) << "\nthe plain editor's: " << describe(theirsHeard);
  EXPECT_FALSE(theirsHeard.empty()) << "the plain editor told nothing";
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

INSTANTIATE_TEST_SUITE_P(Details, HeardCases, ::testing::Range(0, int(heardCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(heardCases()[size_t(info.param)].name);
                         });

} // namespace
} // namespace vod::qtui::accessibletext
