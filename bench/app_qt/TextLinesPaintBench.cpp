// Painting the 20 lines in sight of a long paragraph scrolled into its middle, as an alert's
// message paints them (drawTextLines over the kit's lines, broken once), its levels resolved over
// the whole paragraph, for the paragraphs that cost most to resolve: a Spanish paragraph of Arabic
// phrases with commas (300,000 bytes; 8 MB), a Hebrew word then 40,000 brackets that open and
// 40,000 that never close (90 KB), one nested 124 embeddings deep (90 KB), and 8 MB of numbers
// whose first letter, which gives the paragraph its direction, is its last word; and the end of a
// Spanish paragraph of 7 MiB and the start of a Hebrew one of 5 MiB after it, 10 lines of each in
// sight (both kept at once), beside the 20 lines of the one paragraph of 8 MB. Each beside its
// baselines from the same run:
// - the first paint (nothing kept: the paragraph differs from the one before in its first bytes)
//   beside Qt laying out the same whole paragraph at the same width in one QTextLayout and drawing
//   the same lines, which is what a QLabel does;
// - a later paint beside the same lines each laid out alone by a QTextLayout (levels resolved
//   within each line);
// - ICU resolving the 300,000 bytes once (ubidi_setPara over its UTF-16), the work a paint would
//   repeat if it kept nothing.
// And a later paint of a window of two labels, the end of a Spanish paragraph of 7 MiB in one and
// the start of a Hebrew one of 5 MiB in the other, 10 lines of each in sight (an alert's title and
// message, a task's title and details where they meet), each label drawing the kit's lines of its
// text as an alert's texts do (drawTextLines over lines broken once): Qt repainting the window,
// beside the same window whose labels lay out the same lines each alone in a QTextLayout.
// And the memory the process holds after a paragraph of 40 MiB was painted and freed and fifty
// short ones painted after it, beside what it held before, and the bound on what is kept.
// Offscreen unless QT_QPA_PLATFORM says otherwise. VOD_BENCH_SMOKE=1 makes the long ones short.
#include "app/qt/ParagraphLevels.h"
#include "app/qt/ViewWidgets.h"
#include "bench/support/Smoke.h"
#include "platform/uikit/TextMetrics.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QWidget>
#include <QWindow>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <unicode/ubidi.h>
#include <unistd.h>
#include <vector>

namespace {

using vod::bench::fullOrSmoke;

constexpr double kWidth = 270;
constexpr int kLinesInSight = 20;

QApplication& application() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_qt_text_lines_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A Spanish paragraph of Arabic phrases with commas and numbers, of `bytes` bytes or a few more.
std::string mixedParagraph(size_t bytes) {
  std::string out = "Caja 5 ";
  out.reserve(bytes + 200);
  while (out.size() < bytes)
    out += "\u0645\u0631\u062D\u0628\u0627 \u0627\u0644\u0645\u062A\u062C\u0631\u060C 12 "
           "\u064A\u0631\u062C\u0649 \u0645\u0631\u0627\u062C\u0639\u0629 n\u00FAmero ";
  return out;
}

// "Caja שלום " and `each` '(' then `each` ']', a space after every eighth.
std::string bracketParagraph(size_t each) {
  std::string out = "Caja \u05E9\u05DC\u05D5\u05DD ";
  for (size_t i = 1; i <= each; ++i) out += i % 8 == 0 ? "( " : "(";
  for (size_t i = 1; i <= each; ++i) out += i % 8 == 0 ? "] " : "]";
  return out;
}

// 124 embeddings, alternately right-to-left and left-to-right, around mixed words, about `bytes`.
std::string nestedParagraph(size_t bytes) {
  std::string out = "Caja ";
  for (int i = 0; i < 124; ++i) out += i % 2 == 0 ? "\u202B" : "\u202A";
  while (out.size() < bytes) out += "abc \u05E9\u05DC\u05D5\u05DD def, (x) ";
  for (int i = 0; i < 124; ++i) out += "\u202C";
  return out + " fin";
}

// Lines of `text` broken after a space once they hold 40 bytes, and at each "\n", which ends a
// paragraph (a paragraph too long to have the kit wrap it in a benchmark's set-up).
vod::uikit::WrappedText linesEvery40Bytes(const std::string& text) {
  vod::uikit::WrappedText out;
  out.lineHeight = vod::qtui::labelTextFont().lineHeight;
  size_t begin = 0;
  for (size_t at = 0; at < text.size(); ++at)
    if (text[at] == '\n') {
      out.lines.push_back(vod::uikit::TextLine{begin, at, kWidth, true, false, true});
      begin = at + 1;
    } else if (text[at] == ' ' && at + 1 - begin >= 40) {
      out.lines.push_back(vod::uikit::TextLine{begin, at + 1, kWidth});
      begin = at + 1;
    }
  if (begin < text.size()) out.lines.push_back(vod::uikit::TextLine{begin, text.size(), kWidth});
  out.lines.back().endsParagraph = true;
  return out;
}

struct Scene {
  std::string text;
  vod::uikit::WrappedText wrapped;
  QImage image{int(kWidth), 600, QImage::Format_RGB32};
  size_t first = 0; // the first line in sight
  double top() const { return double(first) * wrapped.lineHeight; }
};

enum Kind { kMixed300K, kBrackets, kNested, kMixed8M, kNumbers8M, kTwoParagraphs };
const char* const kKindNames[] = {"mixed 300 KB",
                                  "brackets 90 KB",
                                  "124 embeddings 90 KB",
                                  "mixed 8 MB",
                                  "numbers 8 MB, a Hebrew word last",
                                  "the end of mixed 7 MiB, the start of Hebrew 5 MiB"};

Scene& scene(int kind) {
  static std::unique_ptr<Scene> made[6];
  if (!made[kind]) {
    auto s = std::make_unique<Scene>();
    switch (Kind(kind)) {
    case kMixed300K:
      s->text = mixedParagraph(300000);
      break;
    case kBrackets:
      s->text = bracketParagraph(fullOrSmoke<size_t>(40000, 4000));
      break;
    case kNested:
      s->text = nestedParagraph(fullOrSmoke<size_t>(90000, 9000));
      break;
    case kMixed8M:
      s->text = mixedParagraph(fullOrSmoke<size_t>(8000000, 400000));
      break;
    case kNumbers8M: // no letter before its last word: its direction is that word's
      while (s->text.size() < fullOrSmoke<size_t>(8000000, 400000)) s->text += "12 34, 56 ";
      s->text += "\u05E9\u05DC\u05D5\u05DD";
      break;
    case kTwoParagraphs: // a Hebrew word first: the second paragraph is right to left
      s->text = mixedParagraph(fullOrSmoke<size_t>(size_t(7) << 20, 700000)) + "\n\u05E9\u05DC\u05D5\u05DD " +
                mixedParagraph(fullOrSmoke<size_t>(size_t(5) << 20, 500000));
      break;
    }
    s->wrapped = kind >= kMixed8M ? linesEvery40Bytes(s->text)
                                  : vod::uikit::wrapTextWith(s->text, kWidth, 0, vod::qtui::labelTextFont());
    s->first = s->wrapped.lines.size() / 2;
    if (kind == kTwoParagraphs) { // the first paragraph's last 10 lines in sight, the next one's first 10
      s->first = 0;
      while (!s->wrapped.lines[s->first].endsParagraph) ++s->first;
      s->first -= kLinesInSight / 2 - 1;
    }
    made[kind] = std::move(s);
  }
  return *made[kind];
}

void paintOurs(Scene& s) {
  QPainter painter(&s.image);
  painter.setClipRect(QRectF(0, 0, kWidth, kLinesInSight * s.wrapped.lineHeight));
  vod::qtui::drawTextLines(painter, QPointF(0, -s.top()), kWidth, s.text, s.wrapped, QApplication::font(),
                           true);
}

// A first paint: each time the paragraph differs from the one before in its first bytes (as many
// digits, so that the kit's lines stay), so nothing of it is kept.
void BM_FirstPaintOfTheLinesInSight(benchmark::State& state) {
  application();
  Scene& s = scene(int(state.range(0)));
  const std::string original = s.text;
  static uint64_t round = 0; // on through repetitions: no two paints alike
  for (auto _ : state) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", unsigned(round++ % 10000));
    s.text.replace(0, 4, digits, 4);
    paintOurs(s);
  }
  s.text = original;
  state.SetLabel(kKindNames[state.range(0)]);
}
BENCHMARK(BM_FirstPaintOfTheLinesInSight)->DenseRange(kBrackets, kMixed8M)->Unit(benchmark::kMillisecond);

// Baseline: Qt lays out the whole paragraph at the width in one QTextLayout and draws the lines in
// sight.
void BM_QtLaysOutTheWholeParagraph(benchmark::State& state) {
  application();
  Scene& s = scene(int(state.range(0)));
  const QString text = QString::fromStdString(s.text);
  for (auto _ : state) {
    QTextLayout layout(text, QApplication::font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setAlignment(Qt::AlignHCenter);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(kWidth);
      line.setPosition(QPointF(0, y));
      y += line.height();
    }
    layout.endLayout();
    QPainter painter(&s.image);
    const QRectF sight(0, 0, kWidth, kLinesInSight * s.wrapped.lineHeight);
    painter.setClipRect(sight);
    const double top = y / 2;
    layout.draw(&painter, QPointF(0, -top), {}, sight.translated(0, top));
  }
  state.SetLabel(kKindNames[state.range(0)]);
}
BENCHMARK(BM_QtLaysOutTheWholeParagraph)->DenseRange(kBrackets, kMixed8M)->Unit(benchmark::kMillisecond);

// A later paint: the paragraph's levels are kept (the two paragraphs' both).
void BM_PaintLinesInSightOfALongParagraph(benchmark::State& state) {
  application();
  Scene& s = scene(int(state.range(0)));
  paintOurs(s);
  for (auto _ : state) paintOurs(s);
  state.counters["lines"] = double(s.wrapped.lines.size());
  state.counters["kept_MiB"] = double(vod::qtui::ParagraphLevels::keptBytes()) / double(1 << 20);
  state.SetLabel(kKindNames[state.range(0)]);
}
BENCHMARK(BM_PaintLinesInSightOfALongParagraph)
    ->DenseRange(kMixed300K, kTwoParagraphs)
    ->Unit(benchmark::kMicrosecond);

// Baseline: one line of the kit's laid out alone by a QTextLayout in its paragraph's direction, and
// drawn at `y`.
void drawLineAlone(QPainter& painter, const std::string& text, const vod::uikit::TextLine& line,
                   Qt::LayoutDirection direction, double y) {
  QTextLayout layout(QString::fromUtf8(text.data() + line.begin, qsizetype(line.end - line.begin)),
                     QApplication::font());
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setAlignment(Qt::AlignHCenter);
  option.setTextDirection(direction);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine drawn = layout.createLine();
  drawn.setLineWidth(kWidth);
  drawn.setPosition(QPointF(0, 0));
  layout.endLayout();
  layout.draw(&painter, QPointF(0, y));
}

// Baseline: the same lines, each laid out alone in its paragraph's direction.
void BM_PaintLinesInSightEachLaidOutAlone(benchmark::State& state) {
  application();
  Scene& s = scene(int(state.range(0)));
  std::vector<Qt::LayoutDirection> directions;
  for (size_t i = s.first; i < s.first + kLinesInSight && i < s.wrapped.lines.size(); ++i)
    directions.push_back(i > s.first && !s.wrapped.lines[i - 1].endsParagraph
                             ? directions.back()
                             : vod::qtui::paragraphDirectionAt(s.text, s.wrapped.lines[i].begin));
  for (auto _ : state) {
    QPainter painter(&s.image);
    for (size_t i = s.first; i < s.first + kLinesInSight && i < s.wrapped.lines.size(); ++i)
      drawLineAlone(painter, s.text, s.wrapped.lines[i], directions[i - s.first],
                    double(i - s.first) * s.wrapped.lineHeight);
  }
  state.SetLabel(kKindNames[state.range(0)]);
}
BENCHMARK(BM_PaintLinesInSightEachLaidOutAlone)
    ->DenseRange(kMixed300K, kTwoParagraphs)
    ->Unit(benchmark::kMicrosecond);

// A label of a window: `kLinesInSight / 2` lines of a text from line `first` on, drawn by ours
// (drawTextLines) or each laid out alone by a QTextLayout in its paragraph's direction.
class LabelInSight : public QWidget {
 public:
  LabelInSight(const std::string& text, size_t first, bool ours, QWidget* parent)
      : QWidget(parent), text_(text), lines_(linesEvery40Bytes(text_)), first_(first), ours_(ours) {
    resize(int(kWidth), int(std::ceil(kLinesInSight / 2 * lines_.lineHeight)));
    for (size_t i = first_; i < first_ + kLinesInSight / 2 && i < lines_.lines.size(); ++i)
      directions_.push_back(i > first_ && !lines_.lines[i - 1].endsParagraph
                                ? directions_.back()
                                : vod::qtui::paragraphDirectionAt(text_, lines_.lines[i].begin));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setClipRect(rect());
    if (ours_) {
      vod::qtui::drawTextLines(painter, QPointF(0, -double(first_) * lines_.lineHeight), kWidth, text_,
                               lines_, QApplication::font(), true);
      return;
    }
    for (size_t i = first_; i < first_ + directions_.size(); ++i)
      drawLineAlone(painter, text_, lines_.lines[i], directions_[i - first_],
                    double(i - first_) * lines_.lineHeight);
  }

 private:
  std::string text_;
  vod::uikit::WrappedText lines_;
  size_t first_;
  bool ours_;
  std::vector<Qt::LayoutDirection> directions_;
};

// A window of two labels: the last lines of the first paragraph in one, the first of the second in
// the other; shown and painted once.
class TwoLabels {
 public:
  TwoLabels(const std::string& first, const std::string& second, bool ours) {
    auto* top =
        new LabelInSight(first, linesEvery40Bytes(first).lines.size() - kLinesInSight / 2, ours, &window_);
    auto* bottom = new LabelInSight(second, 0, ours, &window_);
    bottom->move(0, top->height());
    window_.resize(int(kWidth), top->height() + bottom->height());
    window_.show();
    for (int i = 0; i < 100 && !(window_.windowHandle() && window_.windowHandle()->isExposed()); ++i)
      QApplication::processEvents();
    QApplication::processEvents();
  }
  void paint() { window_.repaint(); }

 private:
  QWidget window_;
};

// The two paragraphs of the window: 7 MiB of Spanish with Arabic phrases, 5 MiB of them after a
// Hebrew word (right to left); not those of the scenes (none of them is kept when the window is
// first painted).
const std::string& windowParagraph(int which) {
  static const std::string paragraphs[] = {
      "T\u00EDtulo: " + mixedParagraph(fullOrSmoke<size_t>(size_t(7) << 20, 700000)),
      "\u05E9\u05DC\u05D5\u05DD: " + mixedParagraph(fullOrSmoke<size_t>(size_t(5) << 20, 500000))};
  return paragraphs[which];
}

// A later paint of the window: Qt repaints both labels in one paint of the window.
void BM_PaintAWindowOfTwoLongLabels(benchmark::State& state) {
  application();
  static vod::qtui::WindowPaints paints;
  TwoLabels window(windowParagraph(0), windowParagraph(1), true);
  window.paint();
  const size_t resolved = vod::qtui::ParagraphLevels::resolvedLongParagraphs();
  for (auto _ : state) window.paint();
  state.counters["resolved_again"] =
      double(vod::qtui::ParagraphLevels::resolvedLongParagraphs() - resolved) / double(state.iterations());
  state.counters["kept_MiB"] = double(vod::qtui::ParagraphLevels::keptBytes()) / double(1 << 20);
}
BENCHMARK(BM_PaintAWindowOfTwoLongLabels)->Unit(benchmark::kMicrosecond);

// Baseline: the same window, its labels' lines each laid out alone by a QTextLayout.
void BM_PaintAWindowOfTwoLabelsEachLineLaidOutAlone(benchmark::State& state) {
  application();
  TwoLabels window(windowParagraph(0), windowParagraph(1), false);
  window.paint();
  for (auto _ : state) window.paint();
}
BENCHMARK(BM_PaintAWindowOfTwoLabelsEachLineLaidOutAlone)->Unit(benchmark::kMicrosecond);

// Baseline: ICU resolving the whole 300,000-byte paragraph's levels once.
void BM_ResolveTheLongMixedParagraphsLevels(benchmark::State& state) {
  const QString text = QString::fromStdString(scene(kMixed300K).text);
  UBiDi* bidi = ubidi_open();
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    ubidi_setPara(bidi, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()), 0, nullptr,
                  &status);
    benchmark::DoNotOptimize(ubidi_getLevels(bidi, &status));
  }
  ubidi_close(bidi);
}
BENCHMARK(BM_ResolveTheLongMixedParagraphsLevels)->Unit(benchmark::kMicrosecond);

// The process's resident memory, in MiB.
double residentMiB() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / double(1 << 20);
}

// The memory held after a paragraph of 40 MiB is painted (its lines in sight, in its middle) and
// freed, and fifty short ones painted after it: beside what was held before (the paragraphs kept
// may take kKeptBytes).
void BM_MemoryAfterAHugeParagraphIsPaintedAndFreed(benchmark::State& state) {
  application();
  Scene& small = scene(kBrackets);
  paintOurs(small);
  const double before = residentMiB();
  double peak = 0;
  for (auto _ : state) {
    {
      Scene huge;
      huge.text = mixedParagraph(fullOrSmoke<size_t>(size_t(40) << 20, size_t(1) << 20));
      huge.wrapped = linesEvery40Bytes(huge.text);
      huge.first = huge.wrapped.lines.size() / 2;
      paintOurs(huge);
      peak = std::max(peak, residentMiB());
    }
    for (int i = 0; i < 50; ++i) {
      Scene short_;
      short_.text = std::to_string(i) + mixedParagraph(8000);
      short_.wrapped = linesEvery40Bytes(short_.text);
      paintOurs(short_);
    }
  }
  const double after = residentMiB();
  state.counters["held_before_MiB"] = before;
  state.counters["held_at_the_paint_MiB"] = peak;
  state.counters["held_after_MiB"] = after;
  state.counters["held_more_MiB"] = after - before;
  state.counters["kept_MiB"] = double(vod::qtui::ParagraphLevels::keptBytes()) / double(1 << 20);
  state.counters["bound_MiB"] = double(vod::qtui::ParagraphLevels::kKeptBytes) / double(1 << 20);
}
BENCHMARK(BM_MemoryAfterAHugeParagraphIsPaintedAndFreed)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
