// The text a widget draws, as Qt hands it to a paint engine: each run of glyphs with its characters,
// its direction and where it is drawn. Read as lines (runs of one baseline), each its characters in
// the order they stand on the screen from left to right, the lines compare the direction and order
// a text is drawn in, whatever its font, size and alignment.
//
// drawWholeParagraphs draws the kit's lines of a text as Qt draws a paragraph it lays out whole: one
// QTextLayout over each paragraph, its lines made at the kit's breaks, so that the bidirectional
// algorithm resolves each paragraph's levels over all of it and reorders each line; drawLinesAlone
// draws each line as a paragraph of its own (its levels resolved within the line), in the direction
// of the paragraph it is a line of. What a text of the window draws is compared with the first; the
// second tells whether a text shows the difference at all.
#pragma once

#include "app/qt/ViewWidgets.h"
#include "platform/uikit/TextMetrics.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <QTransform>
#include <QWidget>
#include <algorithm>
#include <climits>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vod::qtui::testing {

class DrawnText : public QPaintDevice {
 public:
  // A device of `like`'s size and resolution (so that fonts take the sizes they take on it).
  explicit DrawnText(const QWidget& like)
      : size_(like.size()), dpiX_(like.logicalDpiX()), dpiY_(like.logicalDpiY()),
        engine_(std::make_unique<Engine>()) {}
  ~DrawnText() override = default;
  DrawnText(const DrawnText&) = delete;
  DrawnText& operator=(const DrawnText&) = delete;

  QPaintEngine* paintEngine() const override { return engine_.get(); }

  // The lines drawn, top to bottom: each its characters from left to right as they stand on the
  // screen (a right-to-left run's in reverse), white space and format characters (directional
  // marks and embeddings, joiners, which draw nothing) left out, in UTF-8.
  std::vector<std::string> lines() const {
    std::map<int, std::vector<const Run*>> byBaseline;
    for (const Run& run : engine_->runs) byBaseline[int(std::lround(run.at.y()))].push_back(&run);
    std::vector<std::string> out;
    for (auto& [baseline, runs] : byBaseline) {
      std::sort(runs.begin(), runs.end(), [](const Run* a, const Run* b) { return a->at.x() < b->at.x(); });
      QString line;
      for (const Run* run : runs) {
        QString shown;
        for (QChar c : run->text)
          if (!c.isSpace() && c.category() != QChar::Other_Format) shown += c;
        if (run->rightToLeft) std::reverse(shown.begin(), shown.end());
        line += shown;
      }
      out.push_back(line.toStdString());
    }
    return out;
  }
  // Forgets the runs drawn elsewhere than in `area` (where a run starts, on the device): the text
  // of one label among those a table's rows draw.
  void keepWithin(const QRectF& area) {
    auto& runs = engine_->runs;
    runs.erase(
        std::remove_if(runs.begin(), runs.end(), [&](const Run& run) { return !area.contains(run.at); }),
        runs.end());
  }
  // The runs drawn, line by line as lines() reads them: each where it starts across the device (to
  // the pixel) and its characters, runs of nothing but white space and format characters left out.
  std::vector<std::string> placedRuns() const {
    std::map<int, std::vector<const Run*>> byBaseline;
    for (const Run& run : engine_->runs) byBaseline[int(std::lround(run.at.y()))].push_back(&run);
    std::vector<std::string> out;
    for (auto& [baseline, runs] : byBaseline) {
      std::sort(runs.begin(), runs.end(), [](const Run* a, const Run* b) { return a->at.x() < b->at.x(); });
      std::string line;
      for (const Run* run : runs) {
        QString shown;
        for (QChar c : run->text)
          if (!c.isSpace() && c.category() != QChar::Other_Format) shown += c;
        if (shown.isEmpty()) continue;
        if (run->rightToLeft) std::reverse(shown.begin(), shown.end());
        line += "[" + std::to_string(std::lround(run->at.x())) + "]" + shown.toStdString();
      }
      out.push_back(line);
    }
    return out;
  }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
    case PdmWidth:
      return size_.width();
    case PdmHeight:
      return size_.height();
    case PdmDpiX:
    case PdmPhysicalDpiX:
      return dpiX_;
    case PdmDpiY:
    case PdmPhysicalDpiY:
      return dpiY_;
    case PdmDepth:
      return 32;
    case PdmNumColors:
      return INT_MAX;
    case PdmDevicePixelRatio:
      return 1;
    case PdmDevicePixelRatioScaled:
      return int(devicePixelRatioFScale());
    default:
      return QPaintDevice::metric(metric);
    }
  }

 private:
  struct Run {
    QPointF at; // where the run is drawn, on the device
    QString text;
    bool rightToLeft;
  };
  class Engine : public QPaintEngine {
   public:
    Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState& state) override {
      if (state.state() & QPaintEngine::DirtyTransform) transform = state.transform();
    }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawTextItem(const QPointF& at, const QTextItem& item) override {
      runs.push_back(
          Run{transform.map(at), item.text(), item.renderFlags().testFlag(QTextItem::RightToLeft)});
    }
    Type type() const override { return QPaintEngine::User; }

    QTransform transform;
    std::vector<Run> runs;
  };

  QSize size_;
  int dpiX_;
  int dpiY_;
  std::unique_ptr<Engine> engine_;
};

// The widths of `font` as the kit breaks a text drawn in it into lines (an alert's bold title).
inline uikit::TextFont kitFontOf(const QFont& font) {
  auto metrics = std::make_shared<QFontMetricsF>(font);
  uikit::TextFont out;
  out.lineHeight = metrics->height();
  out.advance = [metrics](std::string_view cluster) {
    return metrics->horizontalAdvance(QString::fromUtf8(cluster.data(), qsizetype(cluster.size())));
  };
  return out;
}

namespace detail {

inline QString qStringOf(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Where a line of `direction` `natural` wide starts in `width`: at its paragraph's side, or centred.
inline double lineStart(Qt::LayoutDirection direction, double natural, double width, bool centred) {
  if (centred) return (width - natural) / 2;
  return direction == Qt::RightToLeft ? width - natural : 0;
}

} // namespace detail

// Draws the kit's lines `wrapped` of `text`, each `width` wide, line i at i line heights below
// the painter's origin, as Qt lays out each paragraph whole: one QTextLayout over the paragraph's
// text (its lines, the line separators between them, the ellipsis of a cut last line), in the
// paragraph's direction, its lines made at the kit's breaks (a U+2028 ends the line it follows),
// each placed at its paragraph's side of `width`, or centred. Fails the test when Qt cannot make a
// line at a break of the kit's (inside one of its clusters).
inline void drawWholeParagraphs(QPainter& painter, std::string_view text, const uikit::WrappedText& wrapped,
                                double width, const QFont& font, bool centred) {
  const auto& lines = wrapped.lines;
  const QString ellipsis = detail::qStringOf(uikit::kEllipsis);
  for (size_t first = 0; first < lines.size();) {
    size_t last = first;
    while (last + 1 < lines.size() && !lines[last].endsParagraph) ++last;
    const Qt::LayoutDirection direction = paragraphDirectionAt(text, lines[first].begin);
    QString paragraph =
        detail::qStringOf(text.substr(lines[first].begin, lines[last].end - lines[first].begin));
    if (lines[last].ellipsis) paragraph += ellipsis;
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::WrapAnywhere); // a line ends after as many clusters as it is given
    layout.setTextOption(option);
    layout.beginLayout();
    int at = 0;
    for (size_t i = first; i <= last; ++i) {
      const uikit::TextLine& kit = lines[i];
      int wanted = int(detail::qStringOf(text.substr(kit.begin, kit.end - kit.begin)).size());
      if (kit.ellipsis) wanted += int(ellipsis.size());
      if (i < last) // the next line starts after the line separator between them, if any
        wanted = int(detail::qStringOf(text.substr(kit.begin, lines[i + 1].begin - kit.begin)).size());
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      // Columns count Qt's clusters: as many as give the line the kit's characters.
      int columns = wanted;
      line.setNumColumns(columns);
      for (int tries = 0; tries < 16 && line.textLength() != wanted; ++tries) {
        columns += line.textLength() < wanted ? 1 : -1;
        line.setNumColumns(std::max(1, columns));
      }
      EXPECT_EQ(line.textStart(), at) << "line " << i;
      EXPECT_EQ(line.textLength(), wanted) << "Qt cannot break line " << i << " where the kit does";
      at += line.textLength();
      line.setPosition(QPointF(detail::lineStart(direction, line.naturalTextWidth(), width, centred),
                               double(i) * wrapped.lineHeight));
    }
    layout.endLayout();
    layout.draw(&painter, QPointF(0, 0));
    first = last + 1;
  }
}

// Draws the kit's lines as drawWholeParagraphs does, but each laid out alone, in its paragraph's
// direction: its levels resolved within the line.
inline void drawLinesAlone(QPainter& painter, std::string_view text, const uikit::WrappedText& wrapped,
                           double width, const QFont& font, bool centred) {
  for (size_t i = 0; i < wrapped.lines.size(); ++i) {
    const uikit::TextLine& kit = wrapped.lines[i];
    const Qt::LayoutDirection direction = paragraphDirectionAt(text, kit.begin);
    QString shown = detail::qStringOf(text.substr(kit.begin, kit.end - kit.begin));
    if (kit.ellipsis) shown += detail::qStringOf(uikit::kEllipsis);
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setNumColumns(int(shown.size()));
    line.setPosition(QPointF(detail::lineStart(direction, line.naturalTextWidth(), width, centred),
                             double(i) * wrapped.lineHeight));
    layout.endLayout();
    layout.draw(&painter, QPointF(0, 0));
  }
}

// The lines `draw` draws (a painter on a device like `like`).
template <typename Draw> std::vector<std::string> linesDrawnBy(const QWidget& like, Draw&& draw) {
  DrawnText drawn(like);
  {
    QPainter painter(&drawn);
    draw(painter);
  }
  return drawn.lines();
}

} // namespace vod::qtui::testing
