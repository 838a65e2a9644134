// What an assistive tool's reads of boundaries cost in the details field's long paragraphs, through
// Qt's accessibility interface (textAtOffset), each beside Qt's own editor (QPlainTextEdit, its
// accessible interface) holding the same text in the same run: the sentence about the middle of a
// paragraph of 1 MB and of 8 MB with no sentence end in it (the whole paragraph is one sentence), and
// the word about the middle of a word of 1 MiB. Offscreen unless QT_QPA_PLATFORM says otherwise.
// VOD_BENCH_SMOKE=1 makes the texts short (filling the editors with the long ones takes a minute).
#include "bench/support/DetailsWindow.h"
#include "bench/support/Smoke.h"

#include <QAccessible>
#include <QApplication>
#include <QPlainTextEdit>
#include <benchmark/benchmark.h>
#include <iterator>
#include <memory>
#include <string>

namespace {

constexpr size_t kMegabyte = 1 << 20;

QApplication& application() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_qt_tool_boundaries_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Spanish words without a sentence's end up to `bytes`.
std::string words(size_t bytes) {
  static const char* const kWords[] = {"Revisar", "la",  "caja", "número",    "7",      "antes",
                                       "de",      "las", "10,",  "por",       "favor,", "y",
                                       "avisar",  "a",   "la",   "encargada", "del",    "turno"};
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[i % std::size(kWords)];
    out += ' ';
  }
  return out;
}

// A word of 1 MiB between two short ones.
std::string longWord() {
  std::string word;
  while (word.size() < vod::bench::fullOrSmoke(kMegabyte, kMegabyte / 16)) word += "murcielago";
  return "inicio " + word + " fin";
}

// The details field in the window holding a text, or Qt's own editor as large beside it.
class Field {
 public:
  virtual ~Field() = default;
  virtual QWidget* widget() = 0;
  QAccessibleTextInterface* text() {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget());
    return accessible ? accessible->textInterface() : nullptr;
  }
};

class DetailsField : public Field {
 public:
  explicit DetailsField(const std::string& text) : window_(text) {}
  QWidget* widget() override { return window_.editor(); }

 private:
  vod::qtui::bench::DetailsWindow window_;
};

class PlainEditor : public Field {
 public:
  explicit PlainEditor(const std::string& text) {
    editor_.resize(343, 300);
    editor_.setPlainText(QString::fromStdString(text));
    editor_.show();
    QApplication::processEvents();
  }
  QWidget* widget() override { return &editor_; }

 private:
  QPlainTextEdit editor_;
};

// The field of `Kind` holding `text`: the one of the last benchmark where it is the same (the
// repetitions of a benchmark meet the same field, which takes long to fill), else a new one in its
// place. The last one is left to the end of the program.
Field* lastField = nullptr;
const std::string* lastText = nullptr;
template <class Kind> Field& fieldFor(const std::string& text) {
  if (!dynamic_cast<Kind*>(lastField) || lastText != &text) {
    delete lastField;
    lastField = new Kind(text);
    lastText = &text;
  }
  return *lastField;
}

// The boundary of `type` about the middle of `text`, read again and again.
template <class Kind>
void readAbout(benchmark::State& state, const std::string& text, QAccessible::TextBoundaryType type) {
  application();
  Field& field = fieldFor<Kind>(text);
  QAccessibleTextInterface* read = field.widget() ? field.text() : nullptr;
  if (!read) {
    state.SkipWithError("no accessible text");
    return;
  }
  const int middle = read->characterCount() / 2;
  int start = -1;
  int end = -1;
  for (auto _ : state) {
    const QString found = read->textAtOffset(middle, type, &start, &end);
    benchmark::DoNotOptimize(found);
  }
  state.counters["length"] = end - start;
  if (start < 0 || end <= middle) state.SkipWithError("no boundary about the place");
}

const std::string& text(size_t megabytes) {
  static const std::string one = words(vod::bench::fullOrSmoke(kMegabyte, kMegabyte / 16));
  static const std::string eight = words(vod::bench::fullOrSmoke(8 * kMegabyte, kMegabyte / 2));
  return megabytes == 1 ? one : eight;
}

void BM_DetailsSentence(benchmark::State& state, size_t megabytes) {
  readAbout<DetailsField>(state, text(megabytes), QAccessible::SentenceBoundary);
}
void BM_QPlainTextEditSentence(benchmark::State& state, size_t megabytes) {
  readAbout<PlainEditor>(state, text(megabytes), QAccessible::SentenceBoundary);
}
BENCHMARK_CAPTURE(BM_DetailsSentence, InAMegabyteParagraph, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QPlainTextEditSentence, InAMegabyteParagraph, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetailsSentence, InAnEightMegabyteParagraph, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QPlainTextEditSentence, InAnEightMegabyteParagraph, 8)->Unit(benchmark::kMillisecond);

void BM_DetailsWordInTheMiddleOfAMebibyteWord(benchmark::State& state) {
  static const std::string word = longWord();
  readAbout<DetailsField>(state, word, QAccessible::WordBoundary);
}
void BM_QPlainTextEditWordInTheMiddleOfAMebibyteWord(benchmark::State& state) {
  static const std::string word = longWord();
  readAbout<PlainEditor>(state, word, QAccessible::WordBoundary);
}
BENCHMARK(BM_DetailsWordInTheMiddleOfAMebibyteWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPlainTextEditWordInTheMiddleOfAMebibyteWord)->Unit(benchmark::kMillisecond);

} // namespace
