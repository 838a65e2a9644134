// The details field's keys in long texts, through the Qt window as a person's keys reach it (key
// events on the field's widget), each beside baselines measured in the same run: a word key
// (Ctrl+Right) in the middle of a paragraph of 1 MB, beside the same key in the same words with a
// line break every kilobyte and beside Qt's own editor (QPlainTextEdit, wrapping its text) holding
// the long paragraph; a letter and a Backspace in a paragraph of a kilobyte with 1 MB of such
// paragraphs after the caret, beside the same with 24 KB after it and beside Qt's own editor
// holding the longer text, given the same keys; and a letter in the middle of the paragraph of 1 MB,
// beside the same in the paragraphs of a kilobyte and beside Qt's own editor holding the paragraph.
// Each with what a key changed drawn before the next
// key (painted:1, the window's events handled: what a person waits for) and without (painted:0: the
// key's own work). What the keys change is put back between the measured keys (the caret where it
// started, the letters typed or erased), so that every key meets the same text. Offscreen unless
// QT_QPA_PLATFORM says otherwise.
#include "app/qt/ViewWidgets.h"
#include "bench/support/DetailsWindow.h"
#include "platform/uikit/TextMetrics.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <iterator>
#include <memory>
#include <string>

namespace {

using namespace vod::uikit;

constexpr size_t kMegabyte = 1 << 20;
constexpr size_t kShort = 24 * 1024;
constexpr size_t kParagraph = 1024;
// Keys measured between two put-backs of what they changed.
constexpr size_t kKeysBetweenPutBacks = 256;

QApplication& application() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_qt_details_keys_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Spanish words up to `bytes`; with `paragraphs`, the space after the word that reaches each
// further kilobyte is a line break.
std::string words(size_t bytes, bool paragraphs) {
  static const char* const kWords[] = {"Revisar", "la",  "caja", "número",    "7",      "antes",
                                       "de",      "las", "10,",  "por",       "favor,", "y",
                                       "avisar",  "a",   "la",   "encargada", "del",    "turno"};
  std::string out;
  size_t paragraphStart = 0;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[i % std::size(kWords)];
    if (paragraphs && out.size() - paragraphStart >= kParagraph) {
      out += '\n';
      paragraphStart = out.size();
    } else {
      out += ' ';
    }
  }
  return out;
}

// The start of the first word at byte `at` of `text` or after it.
size_t wordStartFrom(const std::string& text, size_t at) {
  while (at < text.size() && text[at - 1] != ' ' && text[at - 1] != '\n') ++at;
  return at;
}

// The text of a letter's and a Backspace's benchmark: a paragraph of a kilobyte, the caret in its
// middle, then `after` bytes of such paragraphs.
std::string typingText(size_t after) {
  return words(kParagraph + after, true);
}
size_t typingCaret(const std::string& text) {
  return wordStartFrom(text, kParagraph / 2);
}

// An editor given keys: the details field in the window, or Qt's own editor beside it.
class Editor {
 public:
  virtual ~Editor() = default;
  // Puts the caret before byte `at` of the text.
  virtual void placeCaret(size_t at) = 0;
  // The text's length in characters (UTF-16 code units: one for each of these words' letters).
  virtual size_t textLength() const = 0;
  virtual QWidget* widget() = 0;

  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget(), &event);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget(), &release);
    if (painted) QApplication::processEvents(); // what the key changed is drawn
  }

  bool painted = true; // each key's change drawn before the next key
};

class DetailsField : public Editor {
 public:
  explicit DetailsField(const std::string& text) : window_(text), editor_(window_.editor()) {}
  void placeCaret(size_t at) override {
    // The editor shows each of the kit's lines as a block.
    const std::string& text = window_.text();
    const double width =
        std::max(1.0, double(editor_->viewport()->width()) - 2 * editor_->document()->documentMargin() - 2);
    const WrappedText wrapped = wrapTextWith(text, width, 0, vod::qtui::labelTextFont());
    size_t line = 0;
    while (line + 1 < wrapped.lines.size() && wrapped.lines[line + 1].begin <= at) ++line;
    const TextLine& shown = wrapped.lines[line];
    QTextCursor cursor(editor_->document());
    cursor.setPosition(editor_->document()->findBlockByNumber(int(line)).position() +
                       int(QString::fromUtf8(text.data() + shown.begin, qsizetype(at - shown.begin)).size()));
    editor_->setTextCursor(cursor);
    QApplication::processEvents();
  }
  size_t textLength() const override { return size_t(QString::fromStdString(window_.text()).size()); }
  QWidget* widget() override { return editor_; }
  bool valid() const { return editor_ != nullptr; }

 private:
  vod::qtui::bench::DetailsWindow window_;
  QPlainTextEdit* editor_ = nullptr;
};

// Qt's own editor, wrapping its text, as wide and high as the details field.
class PlainEditor : public Editor {
 public:
  explicit PlainEditor(const std::string& text) {
    editor_.resize(343, 300);
    editor_.setPlainText(QString::fromStdString(text));
    editor_.show();
    QApplication::processEvents();
  }
  void placeCaret(size_t at) override {
    const std::string text = editor_.toPlainText().toStdString();
    QTextCursor cursor(editor_.document());
    cursor.setPosition(int(QString::fromUtf8(text.data(), qsizetype(at)).size()));
    editor_.setTextCursor(cursor);
    QApplication::processEvents();
  }
  size_t textLength() const override { return size_t(editor_.toPlainText().size()); }
  QWidget* widget() override { return &editor_; }
  bool valid() const { return true; }

 private:
  QPlainTextEdit editor_;
};

// Each benchmark with its keys' changes drawn before the next key and without (what they left to
// draw is then drawn at the next put-back).
void paintedOrNot(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("painted")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
}

// The field holding `text`, its changes drawn before the next key when the benchmark's argument
// says so; none (the benchmark skipped) where it has no editor.
template <class Field> std::unique_ptr<Field> fieldFor(benchmark::State& state, const std::string& text) {
  application();
  auto field = std::make_unique<Field>(text);
  field->painted = state.range(0) != 0;
  if (field->valid()) return field;
  state.SkipWithError("no details field");
  return nullptr;
}

// Ctrl+Right from the word at the middle of `text`, the caret put back there every so many keys.
template <class Field> void controlRight(benchmark::State& state, const std::string& text) {
  const std::unique_ptr<Field> field = fieldFor<Field>(state, text);
  if (!field) return;
  const size_t start = wordStartFrom(text, text.size() / 2);
  field->placeCaret(start);
  size_t moved = 0; // keys since the caret was put back
  for (auto _ : state) {
    if (moved == kKeysBetweenPutBacks) {
      state.PauseTiming();
      field->placeCaret(start);
      moved = 0;
      state.ResumeTiming();
    }
    field->press(Qt::Key_Right, Qt::ControlModifier);
    ++moved;
  }
}

const std::string& megabyteParagraph() {
  static const std::string text = words(kMegabyte, false);
  return text;
}
const std::string& megabyteOfParagraphs() {
  static const std::string text = words(kMegabyte, true);
  return text;
}

void BM_DetailsControlRightInAMegabyteParagraph(benchmark::State& state) {
  controlRight<DetailsField>(state, megabyteParagraph());
}
BENCHMARK(BM_DetailsControlRightInAMegabyteParagraph)->Apply(paintedOrNot);

// Baseline: the same words, a paragraph a kilobyte.
void BM_DetailsControlRightInKilobyteParagraphs(benchmark::State& state) {
  controlRight<DetailsField>(state, megabyteOfParagraphs());
}
BENCHMARK(BM_DetailsControlRightInKilobyteParagraphs)->Apply(paintedOrNot);

// Baseline: Qt's own editor holding the long paragraph.
void BM_QPlainTextEditControlRightInAMegabyteParagraph(benchmark::State& state) {
  controlRight<PlainEditor>(state, megabyteParagraph());
}
BENCHMARK(BM_QPlainTextEditControlRightInAMegabyteParagraph)->Apply(paintedOrNot);

// A letter typed (`letter`) or a Backspace at byte `caret` of `text`, what the keys changed put back
// every so many keys.
template <class Field>
void typeAt(benchmark::State& state, const std::string& text, size_t caret, bool letter) {
  const std::unique_ptr<Field> field = fieldFor<Field>(state, text);
  if (!field) return;
  field->placeCaret(caret);
  auto type = [&] { field->press(Qt::Key_X, Qt::NoModifier, QStringLiteral("x")); };
  auto erase = [&] { field->press(Qt::Key_Backspace); };
  size_t changed = 0; // keys since what they changed was put back
  for (auto _ : state) {
    if (changed == kKeysBetweenPutBacks) {
      state.PauseTiming();
      for (; changed > 0; --changed) letter ? erase() : type();
      QApplication::processEvents();
      state.ResumeTiming();
    }
    letter ? type() : erase();
    ++changed;
  }
  const size_t length = size_t(QString::fromStdString(text).size());
  if (field->textLength() != (letter ? length + changed : length - changed))
    state.SkipWithError("the keys did not edit the text as expected");
}

// ... with `after` bytes of paragraphs of a kilobyte after the caret.
template <class Field> void typeAt(benchmark::State& state, size_t after, bool letter) {
  const std::string text = typingText(after);
  typeAt<Field>(state, text, typingCaret(text), letter);
}

// A letter and a Backspace with 1 MB after the caret; baselines: the same with 24 KB after the
// caret, and Qt's own editor holding the longer text.
void BM_DetailsKey(benchmark::State& state, size_t after, bool letter) {
  typeAt<DetailsField>(state, after, letter);
}
void BM_QPlainTextEditKey(benchmark::State& state, size_t after, bool letter) {
  typeAt<PlainEditor>(state, after, letter);
}
BENCHMARK_CAPTURE(BM_DetailsKey, LetterWithAMegabyteAfter, kMegabyte, true)->Apply(paintedOrNot);
BENCHMARK_CAPTURE(BM_DetailsKey, LetterWith24KilobytesAfter, kShort, true)->Apply(paintedOrNot);
BENCHMARK_CAPTURE(BM_QPlainTextEditKey, LetterWithAMegabyteAfter, kMegabyte, true)->Apply(paintedOrNot);
BENCHMARK_CAPTURE(BM_DetailsKey, BackspaceWithAMegabyteAfter, kMegabyte, false)->Apply(paintedOrNot);
BENCHMARK_CAPTURE(BM_DetailsKey, BackspaceWith24KilobytesAfter, kShort, false)->Apply(paintedOrNot);
BENCHMARK_CAPTURE(BM_QPlainTextEditKey, BackspaceWithAMegabyteAfter, kMegabyte, false)->Apply(paintedOrNot);

// A letter typed in the middle of the paragraph of 1 MB, beside the same in the same words with a
// line break every kilobyte and beside Qt's own editor holding the paragraph (which lays the whole
// paragraph out again at each key).
void BM_DetailsLetterInAMegabyteParagraph(benchmark::State& state) {
  typeAt<DetailsField>(state, megabyteParagraph(), wordStartFrom(megabyteParagraph(), kMegabyte / 2), true);
}
BENCHMARK(BM_DetailsLetterInAMegabyteParagraph)->Apply(paintedOrNot);

void BM_DetailsLetterInKilobyteParagraphs(benchmark::State& state) {
  typeAt<DetailsField>(state, megabyteOfParagraphs(), wordStartFrom(megabyteOfParagraphs(), kMegabyte / 2),
                       true);
}
BENCHMARK(BM_DetailsLetterInKilobyteParagraphs)->Apply(paintedOrNot);

void BM_QPlainTextEditLetterInAMegabyteParagraph(benchmark::State& state) {
  typeAt<PlainEditor>(state, megabyteParagraph(), wordStartFrom(megabyteParagraph(), kMegabyte / 2), true);
}
BENCHMARK(BM_QPlainTextEditLetterInAMegabyteParagraph)->Apply(paintedOrNot);

} // namespace
