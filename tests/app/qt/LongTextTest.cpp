// Labels' text in the window: while a host window lives the kit breaks text with the window's own
// font, and the window draws exactly the lines the kit measured, up to a label's line cap, for
// texts of any length and script (long unbroken words, many lines, combining marks, emoji,
// right-to-left words).
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <string>

namespace vod::qtui {
namespace {

std::string repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Pixels darker than the background inside `image`.
int inked(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qGray(image.pixel(x, y)) < 128) ++count;
  return count;
}

class LongTextTest : public WindowFixture {};

TEST_F(LongTextTest, TheWindowsFontMeasuresAndDrawsEveryTextInItsCappedLines) {
  const double lineHeight = QFontMetricsF(QApplication::font()).height();
  EXPECT_TRUE(uikit::textFont().advance) << "the host window installs its font";
  EXPECT_DOUBLE_EQ(uikit::textFont().lineHeight, lineHeight);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"an unbroken word of 1 MiB", repeat("x", size_t{1} << 20)},
      {"a megabyte of words", repeat("palabra ", 131072)},
      {"many short lines", repeat("ok\n", 100000)},
      {"combining marks", repeat("e\u0301", 200000)},
      {"emoji", repeat("\U0001F469\u200D\U0001F469\u200D\U0001F467", 50000)},
      {"right-to-left words", repeat("\u05E9\u05DC\u05D5\u05DD ", 100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uikit::Size size = uikit::sizeOfText(c.text, 300, 8);
    EXPECT_DOUBLE_EQ(size.height, 8 * lineHeight);
    EXPECT_LE(size.width, 300);
    QSizeF drawn = wrappedTextSize(QString::fromStdString(c.text), 300, 8);
    EXPECT_DOUBLE_EQ(drawn.height(), size.height);

    QImage image(320, int(std::ceil(size.height)) + 4, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.setClipRect(image.rect());
    drawWrappedText(painter, QRectF(0, 0, 300, size.height), c.text, 8);
    painter.end();
    EXPECT_GT(inked(image), 0) << "nothing drawn";
  }
}

TEST_F(LongTextTest, ALabelsWidgetDrawsItsCappedText) {
  auto controller = std::make_shared<uikit::ViewController>();
  auto root = std::make_shared<uikit::View>(uikit::Rect{{0, 0}, {390, 600}});
  auto label = std::make_shared<uikit::Label>();
  label->setName("long");
  label->setText(repeat("x", size_t{1} << 20));
  label->setNumberOfLines(4);
  uikit::Size size = uikit::sizeOfText(label->text(), 300, 4);
  label->setFrame(uikit::Rect{{10, 10}, {300, size.height}});
  root->addSubview(label);
  controller->setView(root);
  show(controller);
  QWidget* shown = widget("long");
  ASSERT_TRUE(shown);
  QImage image = shown->grab().toImage();
  EXPECT_GT(inked(image), 0);
}

} // namespace
} // namespace vod::qtui
