// The text a widget draws, as Qt hands it to a paint engine: each run of glyphs with its characters,
// its direction and where it is drawn. Read as lines (runs of one baseline), each its characters in
// the order they stand on the screen from left to right, the lines compare the direction and order
// a text is drawn in, whatever its font, size and alignment.
#pragma once

#include <QPaintDevice>
#include <QPaintEngine>
#include <QString>
#include <QTransform>
#include <QWidget>
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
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
  // screen (a right-to-left run's in reverse), white space left out, in UTF-8.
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
          if (!c.isSpace()) shown += c;
        if (run->rightToLeft) std::reverse(shown.begin(), shown.end());
        line += shown;
      }
      out.push_back(line.toStdString());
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

} // namespace vod::qtui::testing
