// What an assistive tool (a screen reader, a dictation, an on-screen keyboard) reads, edits and hears
// in the details field through Qt's accessibility interface (QAccessibleTextInterface,
// QAccessibleEditableTextInterface, the events Qt's accessibility hands to the platform), beside a
// plain QPlainTextEdit at the same width given the same text, calls and keys: the field's text and
// its places, never its drawn lines. Its text, count and places are the plain editor's; a whole
// text read and written back, text copied and cut across a wrapped line, and edits at places counted
// in the text leave the model holding what the plain editor holds; characters, words, sentences and
// paragraphs are the plain editor's; a line is a drawn line of the field, told in places of the
// text; a character's rectangle is on the line that draws it; a typed letter, a Backspace, a caret
// key and a tool's insertion are told as the plain editor tells them, a new width as nothing. Under
// the suites' own X server, with real keys.
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QAccessible>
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

class AccessibleTextUnderX : public testing::WindowUnderX {
 protected:
  void SetUp() override {
    WindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(recorderInstalled);
    // A tool is listening: Qt tells accessibility events.
    QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
    accessibility = platform ? platform->accessibility() : nullptr;
    ASSERT_TRUE(accessibility) << "no platform accessibility";
    accessibility->setActive(true);
    scene = std::make_shared<testing::DetailsScene>(Rect{{20, 80}, {335, 160}});
    ASSERT_NO_FATAL_FAILURE(showActive(scene));
    editor = widget<QPlainTextEdit>("txtDes");
    ASSERT_TRUE(editor);
    plain = testing::hiddenPlainLike(*editor);
    testing::matchTextWidth(*plain, *editor);
    ours = textOf(editor);
    theirs = textOf(plain.get());
    oursEditable = editableOf(editor);
    theirsEditable = editableOf(plain.get());
    ASSERT_TRUE(ours && theirs && oursEditable && theirsEditable) << "no accessibility interface";
  }
  void TearDown() override {
    heard = nullptr;
    if (accessibility) accessibility->setActive(false);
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
    std::vector<Heard> all;
    heard = &all;
    act();
    testing::XPerson::settle();
    host->sync(true);
    heard = nullptr;
    std::pair<std::vector<Heard>, std::vector<Heard>> split;
    for (const Heard& h : all) {
      if (h.object == editor) split.first.push_back(h);
      if (h.object == plain.get()) split.second.push_back(h);
    }
    return split;
  }

  QPlatformAccessibility* accessibility = nullptr;
  std::shared_ptr<testing::DetailsScene> scene;
  QPlainTextEdit* editor = nullptr;
  std::unique_ptr<QPlainTextEdit> plain;
  QAccessibleTextInterface* ours = nullptr;
  QAccessibleTextInterface* theirs = nullptr;
  QAccessibleEditableTextInterface* oursEditable = nullptr;
  QAccessibleEditableTextInterface* theirsEditable = nullptr;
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
        if (oursHeard[i].type == QAccessible::TextCaretMoved)
          EXPECT_EQ(oursHeard[i].at, ours->cursorPosition());
      }
      EXPECT_EQ(oursHeard[0].type, QAccessible::TextCaretMoved);
    }
    for (const Heard& h : oursHeard)
      if (h.removed > 0)
        EXPECT_EQ(h.removedText.toStdString(), before.mid(h.at, h.removed).toStdString())
            << "the text removed";
    ASSERT_NO_FATAL_FAILURE(expectSameText());
  }
}

} // namespace
} // namespace vod::qtui::accessibletext
