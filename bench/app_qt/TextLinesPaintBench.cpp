// Painting the lines in sight of a long mixed-direction paragraph, as an alert's message scrolled
// into its middle paints them (drawTextLines over the kit's lines, broken once): its levels resolved
// over the whole paragraph of 300,000 bytes (a Spanish paragraph of Arabic phrases with commas), next
// to the baselines measured in the same run: the same lines each laid out alone by a QTextLayout
// (what the window did before: levels resolved within each line), and ICU resolving the paragraph's
// levels once (ubidi_setPara over its UTF-16), the work a paint would repeat if it kept nothing.
// Offscreen unless QT_QPA_PLATFORM says otherwise.
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/TextMetrics.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <benchmark/benchmark.h>
#include <string>
#include <unicode/ubidi.h>

namespace {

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

// One paragraph of about 300,000 bytes: Spanish, then Arabic phrases with commas and numbers.
const std::string& paragraph() {
  static const std::string text = [] {
    std::string out = "Caja 5 ";
    while (out.size() < 300000)
      out += "\u0645\u0631\u062D\u0628\u0627 \u0627\u0644\u0645\u062A\u062C\u0631\u060C 12 "
             "\u064A\u0631\u062C\u0649 \u0645\u0631\u0627\u062C\u0639\u0629 n\u00FAmero ";
    return out;
  }();
  return text;
}

struct Scene {
  vod::uikit::WrappedText wrapped;
  QImage image{int(kWidth), 600, QImage::Format_RGB32};
  double top = 0; // where the lines in sight start, the paragraph's origin above it
};

Scene& scene() {
  static Scene* made = [] {
    auto* out = new Scene;
    out->wrapped = vod::uikit::wrapTextWith(paragraph(), kWidth, 0, vod::qtui::labelTextFont());
    out->top = double(out->wrapped.lines.size() / 2) * out->wrapped.lineHeight;
    return out;
  }();
  return *made;
}

void BM_PaintLinesInSightOfALongMixedParagraph(benchmark::State& state) {
  application();
  Scene& s = scene();
  for (auto _ : state) {
    QPainter painter(&s.image);
    painter.setClipRect(QRectF(0, 0, kWidth, kLinesInSight * s.wrapped.lineHeight));
    vod::qtui::drawTextLines(painter, QPointF(0, -s.top), kWidth, paragraph(), s.wrapped,
                             QApplication::font(), true);
  }
  state.counters["lines"] = double(s.wrapped.lines.size());
}
BENCHMARK(BM_PaintLinesInSightOfALongMixedParagraph)->Unit(benchmark::kMicrosecond);

// Baseline: the same lines, each laid out alone.
void BM_PaintLinesInSightEachLaidOutAlone(benchmark::State& state) {
  application();
  Scene& s = scene();
  const size_t first = size_t(s.top / s.wrapped.lineHeight);
  for (auto _ : state) {
    QPainter painter(&s.image);
    for (size_t i = first; i < first + kLinesInSight; ++i) {
      const vod::uikit::TextLine& line = s.wrapped.lines[i];
      QTextLayout layout(QString::fromUtf8(paragraph().data() + line.begin, qsizetype(line.end - line.begin)),
                         QApplication::font());
      QTextOption option;
      option.setWrapMode(QTextOption::NoWrap);
      option.setAlignment(Qt::AlignHCenter);
      layout.setTextOption(option);
      layout.beginLayout();
      QTextLine drawn = layout.createLine();
      drawn.setLineWidth(kWidth);
      drawn.setPosition(QPointF(0, 0));
      layout.endLayout();
      layout.draw(&painter, QPointF(0, double(i - first) * s.wrapped.lineHeight));
    }
  }
}
BENCHMARK(BM_PaintLinesInSightEachLaidOutAlone)->Unit(benchmark::kMicrosecond);

// Baseline: ICU resolving the whole paragraph's levels once.
void BM_ResolveTheLongMixedParagraphsLevels(benchmark::State& state) {
  const QString text = QString::fromStdString(paragraph());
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

} // namespace
