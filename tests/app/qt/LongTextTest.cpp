// Labels' text in the window: while a host window lives the kit breaks text with the window's own
// font, and the window draws exactly the lines the kit measured, up to a label's line cap, for
// texts of any length and script (long unbroken words, many lines, combining marks, emoji,
// right-to-left words).
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

class LongTextTest : public WindowFixture {
 protected:
  // A scene of one text view named "details" at `frame`, shown in the window.
  std::shared_ptr<uikit::TextView> showDetails(uikit::Rect frame) {
    auto controller = std::make_shared<uikit::ViewController>();
    auto root = std::make_shared<uikit::View>(uikit::Rect{{0, 0}, {390, 600}});
    auto details = std::make_shared<uikit::TextView>(frame);
    details->setName("details");
    root->addSubview(details);
    controller->setView(root);
    show(controller);
    return details;
  }
};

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

// A text drawn in a box leaves no ink outside it, whatever it holds: more lines than the box has
// room for, marks that take no room (a comment of zero-width joiners).
TEST_F(LongTextTest, NoTextDrawsOutsideItsBox) {
  const double lineHeight = labelTextFont().lineHeight;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"more lines than the box holds (8, the cap)", repeat("palabra ", 200)},
      {"zero-width joiners", repeat("\u200D", 100000)},
      {"marks on one letter", "e" + repeat("\u0301", 5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QImage image(240, 400, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QRectF box(20, 100, 200, 2 * lineHeight);
    {
      QPainter painter(&image);
      painter.setPen(Qt::black);
      drawWrappedText(painter, box, c.text, 8);
    }
    QImage outside = image.copy();
    QPainter eraser(&outside);
    eraser.fillRect(box.toAlignedRect(), Qt::white);
    eraser.end();
    EXPECT_EQ(inked(outside), 0);
  }
}

// A paragraph's lines are laid out in the paragraph's direction: in a Hebrew paragraph a line that
// starts with a Latin word is still right to left, its Hebrew word then drawn before the Latin one,
// and starts at the right.
TEST_F(LongTextTest, EachLineTakesItsParagraphsDirection) {
  const std::string hebrew = repeat("\u05E9\u05DC\u05D5\u05DD", 6);
  const std::string mixed = "(par\u00E9ntesis) \u05E9\u05DC\u05D5\u05DD";
  const std::string text = hebrew + " " + mixed + "\n" + mixed + " " + hebrew;
  const double width = std::max(wrappedTextSize(QString::fromStdString(hebrew), 10000).width(),
                                wrappedTextSize(QString::fromStdString(mixed), 10000).width()) +
                       10;
  uikit::WrappedText wrapped = uikit::wrapTextWith(text, width, 0, labelTextFont());
  ASSERT_EQ(wrapped.lines.size(), 4u);
  const double lineHeight = wrapped.lineHeight;
  const QRectF box(10, 10, width, 4 * lineHeight);
  QImage drawn(int(width) + 20, int(4 * lineHeight) + 20, QImage::Format_RGB32);
  drawn.fill(Qt::white);
  {
    QPainter painter(&drawn);
    painter.setPen(Qt::black);
    drawWrappedText(painter, box, text, 0);
  }
  // The middle of line `line` (the lines' ascents and descents may meet), and the mixed line as Qt
  // lays it out in `direction` (from that direction's side) where drawWrappedText draws it.
  auto band = [&](const QImage& image, int line) {
    return image.copy(0, int(box.top() + line * lineHeight) + 4, image.width(), int(lineHeight) - 8);
  };
  auto laidOut = [&](int line, Qt::LayoutDirection direction) {
    QImage image(drawn.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(direction);
    option.setAlignment(direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    QTextLayout layout(QString::fromStdString(mixed), QApplication::font());
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine only = layout.createLine();
    only.setLineWidth(width);
    only.setPosition(QPointF(0, 0));
    layout.endLayout();
    layout.draw(&painter, QPointF(box.left(), box.top() + line * lineHeight));
    painter.end();
    return band(image, line);
  };
  ASSERT_NE(laidOut(1, Qt::RightToLeft), laidOut(1, Qt::LeftToRight)) << "the two directions look alike";
  EXPECT_EQ(band(drawn, 1), laidOut(1, Qt::RightToLeft)) << "the Latin line of a right-to-left paragraph";
  EXPECT_EQ(band(drawn, 2), laidOut(2, Qt::LeftToRight)) << "the same line in a left-to-right paragraph";
}

// The spaces and tabs that hang at the end of a wrapped line take no room where it is drawn: a
// centred line (an alert's title or message) is drawn where the same line without them is, in
// either direction, however many of them hang past the width.
TEST_F(LongTextTest, TheSpacesThatHangAtALinesEndTakeNoRoomWhereItIsDrawn) {
  struct Case {
    const char* name;
    std::string first, run, second;
  };
  const Case cases[] = {
      {"two spaces", "Revisar la caja", "  ", "y avisar"},
      {"five spaces", "Revisar la caja", "     ", "y avisar"},
      {"two tabs", "Revisar la caja", "\t\t", "y avisar"},
      {"a right-to-left line", "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", "     ",
       "\u05E9\u05DC\u05D5\u05DD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As wide as the first line's letters and half a space: the run does not fit.
    auto measured = [](const std::string& text) {
      return uikit::wrapTextWith(text, 100000, 0, labelTextFont()).widest;
    };
    const double width = std::max(measured(c.first), measured(c.second)) + measured("x") / 2;
    const std::string hung = c.first + c.run + c.second;
    const std::string broken = c.first + "\n" + c.second;
    const uikit::WrappedText hungLines = uikit::wrapTextWith(hung, width, 0, labelTextFont());
    const uikit::WrappedText brokenLines = uikit::wrapTextWith(broken, width, 0, labelTextFont());
    ASSERT_EQ(hungLines.lines.size(), 2u);
    ASSERT_EQ(hungLines.lines[0].end, c.first.size() + c.run.size())
        << "the run hangs at the first line's end";
    ASSERT_EQ(brokenLines.lines.size(), 2u);
    for (bool centred : {true, false}) {
      SCOPED_TRACE(centred ? "centred" : "in its direction");
      auto drawn = [&](const std::string& text, const uikit::WrappedText& wrapped) {
        QImage image(int(width) + 200, int(2 * wrapped.lineHeight) + 20, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setPen(Qt::black);
        drawTextLines(painter, QPointF(100, 10), width, text, wrapped, QApplication::font(), centred);
        painter.end();
        return image;
      };
      const QImage withRun = drawn(hung, hungLines);
      EXPECT_GT(inked(withRun), 0);
      EXPECT_TRUE(withRun == drawn(broken, brokenLines)) << "the line is drawn elsewhere";
    }
  }
}

// The details editor shows a paragraph in the kit's lines, one block each, and after every key
// (typed text, the backspace, a text set from code) what it shows is what it would show of the
// same text laid out anew: nothing lost, doubled or broken elsewhere.
TEST_F(LongTextTest, TheTextViewsEditorShowsTheKitsLinesAfterEveryKey) {
  auto details = showDetails(uikit::Rect{{10, 10}, {300, 200}});
  auto* editor = widget<QPlainTextEdit>("details");
  ASSERT_TRUE(editor);
  auto press = [&](Qt::Key key, const std::string& text) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString::fromStdString(text));
    QApplication::sendEvent(editor, &event);
  };
  // The editor's text without the breaks between its blocks, and its blocks.
  auto shown = [&] {
    QString joined;
    for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next())
      joined += block.text();
    return std::make_pair(joined, editor->document()->blockCount());
  };
  auto withoutBreaks = [](const std::string& text) {
    QString out = QString::fromStdString(text);
    out.remove(QChar('\n'));
    return out;
  };
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Step> steps = {
      {"words typed", [&] { press(Qt::Key_A, repeat("palabra ", 200)); }},
      {"an unbroken word typed", [&] { press(Qt::Key_X, repeat("x", 700)); }},
      {"the backspace", [&] { press(Qt::Key_Backspace, ""); }},
      {"a line break", [&] { press(Qt::Key_Return, ""); }},
      {"the backspace over the line break", [&] { press(Qt::Key_Backspace, ""); }},
      {"marks, emoji and right-to-left words typed",
       [&] { press(Qt::Key_A, repeat("e\u0301 \U0001F469\u200D\U0001F467 \u05E9\u05DC\u05D5\u05DD ", 60)); }},
      {"backspaces into the line before",
       [&] {
         for (int i = 0; i < 40; ++i) press(Qt::Key_Backspace, "");
       }},
      {"a text set from code", [&] { details->setText(repeat("otra cosa ", 90)); }},
      {"emptied", [&] { details->setText(""); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    host->sync();
    auto incremental = shown();
    EXPECT_EQ(incremental.first, withoutBreaks(details->text())) << "text lost or doubled";
    // Laid out anew: a width away and back.
    editor->resize(editor->width() - 50, editor->height());
    editor->resize(editor->width() + 50, editor->height());
    EXPECT_EQ(shown(), incremental);
    EXPECT_EQ(editor->document()->toPlainText(), QString::fromStdString([&] {
                std::string joined;
                auto wrapped = uikit::wrapTextWith(details->text(),
                                                   editor->viewport()->width() -
                                                       2 * editor->document()->documentMargin() - 2,
                                                   0, labelTextFont());
                for (size_t i = 0; i < wrapped.lines.size(); ++i) {
                  if (i > 0) joined += "\n";
                  joined += details->text().substr(wrapped.lines[i].begin,
                                                   wrapped.lines[i].end - wrapped.lines[i].begin);
                }
                return joined;
              }()))
        << "not in the kit's lines";
  }
  EXPECT_EQ(details->text(), "");
}

// After any edit the editor's lines are the kit's layout of the whole text, whichever line the edit
// starts in: a line's break may depend on the text after it (a word that did not fit), a cluster
// longer than the kit's bound is cut from where it starts, and a lone "\r" ends a line as "\n" does.
TEST_F(LongTextTest, AfterEveryEditTheEditorsLinesAreTheKitsLayoutOfTheWholeText) {
  auto details = showDetails(uikit::Rect{{10, 10}, {60, 400}});
  auto* editor = widget<QPlainTextEdit>("details");
  ASSERT_TRUE(editor);
  // Lines just wide enough for " \u00F1\u00F1\u00F1a" (a space and four letters): a word of five
  // letters after a space goes to a line of its own and is broken there after four.
  const auto& font = labelTextFont();
  const double fits = std::ceil(font.advance(" ") + 3 * font.advance("\u00F1") + font.advance("a"));
  ASSERT_LT(fits, 3 * font.advance("\u00F1") + font.advance("a") + font.advance("b"));
  const double lineWidth = editor->viewport()->width() - 2 * editor->document()->documentMargin() - 2;
  details->setFrame(uikit::Rect{{10, 10}, {60 + (fits - lineWidth), 400}});
  host->sync(true);
  ASSERT_DOUBLE_EQ(editor->viewport()->width() - 2 * editor->document()->documentMargin() - 2, fits);
  auto backspace = [&] {
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(editor, &event);
    host->sync();
  };
  auto typeAtEnd = [&](const std::string& text) {
    editor->moveCursor(QTextCursor::End);
    QKeyEvent event(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString::fromStdString(text));
    QApplication::sendEvent(editor, &event);
    host->sync();
  };
  auto expectKitLines = [&](const char* when) {
    EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, details->text())) << when;
  };
  struct Case {
    const char* name;
    std::string before;
    std::function<void()> edit;
  };
  const std::string marks = repeat("\u0301", 200); // 400 bytes on one letter: a cluster cut in pieces
  const Case cases[] = {
      {"a word that fits once its last letter goes", "x\n \u00F1\u00F1\u00F1ab", backspace},
      {"a lone carriage return", "uno\rdos tres", [&] { typeAtEnd("s"); }},
      {"a letter after a cut cluster", "palabra e" + marks + "x", [&] { typeAtEnd("y"); }},
      {"a cut cluster shortened", "palabra e" + marks, backspace},
  };
  // Clusters of every length past the bound, cut in pieces at every place a line may start.
  for (int count = 60; count < 4000; count += (count < 400 ? 3 : 97)) {
    SCOPED_TRACE(count);
    details->setText("pa e" + repeat("\u0301", size_t(count)) + "xy");
    host->sync();
    backspace();
    expectKitLines("a cut cluster, then a backspace");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    details->setText(c.before);
    host->sync();
    expectKitLines("before");
    if (std::string(c.name) == "a word that fits once its last letter goes") {
      ASSERT_EQ(editorLines(*editor), (std::vector<QString>{"x", " ", "\u00F1\u00F1\u00F1a", "b"}));
    }
    c.edit();
    expectKitLines("after");
  }
  // Edits anywhere in a text of every kind of line: each a change of a range, as a paste or a cut
  // makes it.
  const std::string pieces[] = {"palabra ",
                                "x",
                                "\u00F1",
                                " ",
                                "\n",
                                "\r\n",
                                "\r",
                                "e\u0301",
                                repeat("\u0301", 70),
                                "\U0001F469\u200D\U0001F467",
                                "\u05E9\u05DC ",
                                "larguísima"};
  std::mt19937 random(20261216);
  std::string text;
  for (int i = 0; i < 120; ++i) text += pieces[random() % std::size(pieces)];
  details->setText(text);
  host->sync();
  for (int step = 0; step < 150; ++step) {
    std::string now = details->text();
    size_t at = random() % (now.size() + 1);
    while (at > 0 && at < now.size() && (static_cast<unsigned char>(now[at]) & 0xC0) == 0x80) --at;
    size_t end = std::min(now.size(), at + random() % 12);
    while (end < now.size() && (static_cast<unsigned char>(now[end]) & 0xC0) == 0x80) ++end;
    now.replace(at, end - at, random() % 3 == 0 ? std::string() : pieces[random() % std::size(pieces)]);
    details->setText(now);
    host->sync();
    ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, now)) << "step " << step;
  }
}

// Edits of texts of clusters longer than the kit's bound (pasted text of stacked marks, emoji
// joined past it), by the app and by the keys, at several widths: after each the editor's lines are
// the kit's layout of the whole text, as a line of such text broken again from its start is the
// line the whole text's layout has. Stacked marks set by the app after some words; an edit two
// lines after each line of such a text; random edits of random texts of such clusters, marks on no
// letter, flags, runs of spaces past the line caps and every line break.
TEST_F(LongTextTest, EditsOfTextsOfLongClustersLeaveTheKitsLayoutOfTheWholeText) {
  auto details = showDetails(uikit::Rect{{10, 10}, {300, 300}});
  auto* editor = widget<QPlainTextEdit>("details");
  ASSERT_TRUE(editor);
  auto lineWidth = [&] { return editor->viewport()->width() - 2 * editor->document()->documentMargin() - 2; };
  // Lines `width` wide while the text is short (a scroll bar takes some of it once the text is
  // taller than the field).
  auto setLineWidth = [&](double width) {
    details->setText("");
    host->sync();
    details->setFrame(uikit::Rect{{10, 10}, {details->frame().size.width + (width - lineWidth()), 300}});
    host->sync(true);
    ASSERT_DOUBLE_EQ(lineWidth(), width);
  };
  auto press = [&](Qt::Key key, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(editor, &event);
    host->sync();
  };
  // The lines as UTF-8, so that a difference reads.
  auto utf8 = [](const std::vector<QString>& lines) {
    std::vector<std::string> out;
    for (const QString& line : lines) out.push_back(line.toStdString());
    return out;
  };
  // Stacked marks after 1 to 29 words set by the app: the editor breaks a text of many lines a few
  // lines at a time, each piece from the last line's start of the one before, and one of these
  // puts that start where the marks start.
  ASSERT_NO_FATAL_FAILURE(setLineWidth(148));
  const std::string stacked = "caja, " + repeat("e" + repeat("\u0301", 120), 2);
  std::string words;
  for (int count = 1; count < 30; ++count) {
    words += "palabra" + std::to_string(count) + " ";
    details->setText("");
    host->sync();
    details->setText(words + stacked);
    host->sync();
    EXPECT_EQ(utf8(editorLines(*editor)), utf8(kitLinesOf(*editor, details->text()))) << count << " words";
  }
  // An edit two lines after each line of a text: the editor breaks the lines again from that
  // line's start, also where it starts inside a cluster cut in pieces (a letter's marks; emoji
  // joined past the bound, cut before a joiner or after it), and they come out as the whole text's.
  const std::string joined = repeat("\u200D\U0001F467", 30) + " uno dos tres cuatro cinco seis";
  const std::string cut[] = {
      "a " + repeat("e" + repeat("\u0301", 120), 3) + " uno dos tres cuatro cinco seis",
      "a \U0001F469" + joined,
      "a \U0001F469\u0301" + joined,
      "a \U0001F469\u0301\u0301" + joined,
      "a \U0001F469\u0301\u0301\u0301" + joined,
  };
  for (double width : {24.0, 148.0}) {
    ASSERT_NO_FATAL_FAILURE(setLineWidth(width));
    for (const std::string& text : cut) {
      const std::vector<uikit::TextLine> lines =
          uikit::wrapTextWith(text, lineWidth(), 0, labelTextFont()).lines;
      for (size_t i = 0; i + 2 < lines.size(); ++i) {
        details->setText(text);
        host->sync();
        std::string edited = text;
        edited.insert(lines[i + 2].end, "x");
        details->setText(edited);
        host->sync();
        ASSERT_EQ(utf8(editorLines(*editor)), utf8(kitLinesOf(*editor, edited)))
            << "width " << width << ", text " << (&text - cut) << ", line " << i;
      }
    }
  }
  std::mt19937 random(20261217);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  auto piece = [&]() -> std::string {
    switch (pick(12)) {
    case 0:
      return "caja, ";
    case 1:
      return "palabra ";
    case 2:
      return repeat("x", 1 + pick(30));
    case 3:
    case 4:
      return "e" + repeat("\u0301", 50 + pick(200));
    case 5:
      return repeat("\u0301", 1 + pick(100));
    case 6:
      return "\U0001F469" + repeat("\u0301", pick(3)) + repeat("\u200D\U0001F467", 1 + pick(30));
    case 7:
      return repeat("\U0001F1EA\U0001F1F8", 1 + pick(4));
    case 8:
      return repeat(" ", 1 + (pick(4) == 0 ? pick(400) : pick(3)));
    case 9: {
      const char* breaks[] = {"\n", "\r\n", "\r", "\u2028", "\u2029"};
      return breaks[pick(5)];
    }
    case 10:
      return "\u05E9\u05DC\u05D5\u05DD ";
    default:
      return "y ";
    }
  };
  // The document's position after `clusters` grapheme clusters (one step of the caret each).
  auto placeCaret = [&](int clusters) {
    QTextCursor cursor(editor->document());
    cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::MoveAnchor, clusters);
    editor->setTextCursor(cursor);
  };
  for (double width : {148.0, 24.0, 60.0, 260.0}) {
    ASSERT_NO_FATAL_FAILURE(setLineWidth(width));
    for (int sequence = 0; sequence < 10; ++sequence) {
      std::string text;
      for (size_t k = 1 + pick(14); k > 0; --k) text += piece();
      details->setText(text);
      host->sync();
      for (int step = 0; step < 25; ++step) {
        std::string how;
        if (pick(3) == 0) {
          // Keys: a piece typed or a backspace, somewhere in the text.
          placeCaret(int(pick(size_t(editor->document()->characterCount()))));
          if (pick(2) == 0) {
            how = "typed";
            press(Qt::Key_A, QString::fromStdString(piece()));
          } else {
            how = "backspace";
            press(Qt::Key_Backspace);
          }
        } else {
          // The app: a range replaced, taken away or a piece put in.
          std::string now = details->text();
          size_t at = pick(now.size() + 1);
          while (at > 0 && at < now.size() && (static_cast<unsigned char>(now[at]) & 0xC0) == 0x80) --at;
          size_t end = std::min(now.size(), at + pick(40));
          while (end < now.size() && (static_cast<unsigned char>(now[end]) & 0xC0) == 0x80) ++end;
          now.replace(at, end - at, pick(4) == 0 ? std::string() : piece());
          how = "set by the app";
          details->setText(now);
          host->sync();
        }
        ASSERT_EQ(utf8(editorLines(*editor)), utf8(kitLinesOf(*editor, details->text())))
            << "width " << width << ", sequence " << sequence << ", step " << step << " (" << how << ")";
      }
    }
  }
}

// An edit in a paragraph followed by many others, by the keys, a paste or the app: the editor's
// lines are the kit's layout of the whole text, each block's bytes are its line's (a copy of the
// block and the line break after it is those bytes) and each block has its paragraph's direction;
// so the lines after the edit are those of a fresh layout, moved by what it added or took, also
// where it joined or split paragraphs, turned a paragraph's direction, or changed the clusters of a
// run of flags or of a long cluster. The document changes about the edit only.
TEST_F(LongTextTest, AnEditBeforeManyParagraphsLeavesTheLinesAfterItAsAFreshLayoutMoved) {
  auto details = showDetails(uikit::Rect{{10, 10}, {200, 300}});
  auto* editor = widget<QPlainTextEdit>("details");
  ASSERT_TRUE(editor);
  const std::string hebrew =
      "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD \u05E8\u05E9\u05D9\u05DE\u05D4";
  std::string digits;
  for (int i = 10; i < 70; ++i) digits += std::to_string(i) + " ";
  const std::vector<std::string> kinds = {
      "Revisar la caja número 7 antes de las 10, por favor, y avisar a la encargada del turno",
      hebrew + " " + hebrew + " " + hebrew,
      hebrew + "\u2028hola mundo, la lista de hoy sigue aquí en varias líneas",
      digits + "fin de la lista de números, que sigue en varias líneas más",
      repeat("\U0001F1EA\U0001F1F8\U0001F1F2\U0001F1FD", 20),
      "palabra " + repeat("x", 80) + " fin",
      "e" + repeat("\u0301", 300) + " final del párrafo",
  };
  const std::string breaks[] = {"\n", "\r\n", "\r", "\u2029"};
  std::string base;
  std::vector<size_t> starts; // each paragraph's first byte
  for (size_t i = 0; i < 150; ++i) {
    if (i > 0) base += breaks[i % std::size(breaks)];
    starts.push_back(base.size());
    base += kinds[i % kinds.size()];
  }
  const double width = editor->viewport()->width() - 2 * editor->document()->documentMargin() - 2;
  auto kitLines = [&] { return uikit::wrapTextWith(details->text(), width, 0, labelTextFont()).lines; };
  // The document's position of byte `at` of the text.
  auto positionOf = [&](size_t at) {
    const std::vector<uikit::TextLine> lines = kitLines();
    size_t line = 0;
    while (line + 1 < lines.size() && lines[line + 1].begin <= at) ++line;
    const std::string& text = details->text();
    return editor->document()->findBlockByNumber(int(line)).position() +
           int(QString::fromUtf8(text.data() + lines[line].begin, qsizetype(at - lines[line].begin)).size());
  };
  auto select = [&](size_t anchor, size_t caret) {
    QTextCursor cursor(editor->document());
    cursor.setPosition(positionOf(anchor));
    cursor.setPosition(positionOf(caret), QTextCursor::KeepAnchor);
    editor->setTextCursor(cursor);
  };
  auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(editor, &event);
    host->sync();
  };
  auto paste = [&](const std::string& text) {
    QApplication::clipboard()->setText(QString::fromStdString(text));
    press(Qt::Key_V, Qt::ControlModifier);
  };
  // The document's characters an edit took away and put in, the most of any of its changes.
  int changed = 0;
  QObject::connect(editor->document(), &QTextDocument::contentsChange, editor,
                   [&](int, int removed, int added) { changed = std::max(changed, removed + added); });
  auto expectFreshLayout = [&] {
    const std::string& text = details->text();
    ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));
    const std::vector<uikit::TextLine> lines = kitLines();
    for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next()) {
      const size_t line = size_t(block.blockNumber());
      const size_t end = line + 1 < lines.size() ? lines[line + 1].begin : text.size();
      QTextCursor copied(block);
      if (block.next().isValid())
        copied.setPosition(block.next().position(), QTextCursor::KeepAnchor);
      else
        copied.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
      editor->setTextCursor(copied);
      QApplication::clipboard()->clear();
      press(Qt::Key_C, Qt::ControlModifier);
      EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
                text.substr(lines[line].begin, end - lines[line].begin))
          << "line " << line;
      EXPECT_EQ(block.textDirection(), paragraphDirectionAt(text, lines[line].begin)) << "line " << line;
    }
  };
  const size_t spanish = starts[7];
  const size_t separated = starts[9]; // Hebrew, a line separator, then Latin
  const size_t numbers = starts[10];
  const size_t flags = starts[11];
  const size_t marks = starts[13];
  const size_t afterSpanish = starts[15]; // Hebrew, after a Spanish paragraph and its break
  const size_t breakBytes = breaks[15 % std::size(breaks)].size();
  struct Case {
    const char* name;
    std::function<void()> edit;
  };
  const Case cases[] = {
      {"a letter",
       [&] {
         select(spanish + 20, spanish + 20);
         press(Qt::Key_X, Qt::NoModifier, "x");
       }},
      {"Backspace",
       [&] {
         select(spanish + 20, spanish + 20);
         press(Qt::Key_Backspace);
       }},
      {"Delete",
       [&] {
         select(spanish + 20, spanish + 20);
         press(Qt::Key_Delete);
       }},
      {"two lines pasted",
       [&] {
         select(spanish + 20, spanish + 20);
         paste("uno\ndos tres cuatro");
       }},
      {"Ctrl+Backspace",
       [&] {
         select(spanish + 15, spanish + 15);
         press(Qt::Key_Backspace, Qt::ControlModifier);
       }},
      {"Ctrl+Delete",
       [&] {
         select(spanish + 15, spanish + 15);
         press(Qt::Key_Delete, Qt::ControlModifier);
       }},
      {"the rest of a paragraph erased over a line separator",
       [&] {
         select(separated + 4, starts[10] - breaks[10 % std::size(breaks)].size());
         press(Qt::Key_Delete);
       }},
      {"Return",
       [&] {
         select(spanish + 30, spanish + 30);
         press(Qt::Key_Return);
       }},
      {"Backspace at a paragraph's start joins it to a Spanish one",
       [&] {
         select(afterSpanish, afterSpanish);
         press(Qt::Key_Backspace);
       }},
      {"a line break made a line separator",
       [&] {
         select(afterSpanish - breakBytes, afterSpanish);
         paste("\u2028");
       }},
      {"a line separator made a line break",
       [&] {
         const size_t separator = base.find("\u2028", separated);
         select(separator, separator + 3);
         paste("\n");
       }},
      {"a Hebrew letter before the first letter of a paragraph of numbers",
       [&] {
         const size_t letters = numbers + digits.size();
         select(letters, letters);
         press(Qt::Key_A, Qt::NoModifier, QString::fromUtf8("\u05E9"));
       }},
      {"a regional indicator before a run of flags",
       [&] {
         select(flags, flags);
         paste("\U0001F1EA");
       }},
      {"a mark taken from a long cluster",
       [&] {
         const size_t end = base.find(" final", marks);
         select(end, end);
         press(Qt::Key_Backspace);
       }},
      {"a cut from a paragraph to another",
       [&] {
         select(starts[5] + 10, starts[8] + 10);
         press(Qt::Key_X, Qt::ControlModifier);
       }},
      {"a letter in the first line",
       [&] {
         select(3, 3);
         press(Qt::Key_X, Qt::NoModifier, "x");
       }},
      {"a letter in the last paragraph",
       [&] {
         select(starts.back() + 4, starts.back() + 4);
         press(Qt::Key_X, Qt::NoModifier, "x");
       }},
      {"a paragraph added after the last",
       [&] {
         select(base.size(), base.size());
         paste("\nuna línea más");
       }},
      {"a long word typed after the text's last space",
       [&] {
         details->setText(base + " ");
         host->sync();
         select(base.size() + 1, base.size() + 1);
         paste(repeat("z", 60));
       }},
      {"a word changed by the app",
       [&] {
         std::string text = base;
         text.replace(spanish + 8, 2, "el cajón");
         details->setText(text);
         host->sync();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    details->setText(base);
    host->sync();
    ASSERT_NO_FATAL_FAILURE(expectFreshLayout());
    changed = 0;
    c.edit();
    EXPECT_TRUE(details->text() != base) << "nothing was edited";
    EXPECT_LT(changed, 4096) << "the document changed far from the edit";
    expectFreshLayout();
  }
}

// The word keys in a paragraph of some kilobytes of every kind of character take the caret where
// Qt's plain text edit, holding the paragraph as one block, takes it, and erase what it erases:
// Ctrl+Left and Ctrl+Right, alone and with Shift, Ctrl+Backspace and Ctrl+Delete, from places all
// over a paragraph of words, commas and other separators, runs of spaces and tabs, words longer
// than many lines, line separators, no-break spaces, flags, emoji sequences, marks, digits and
// Hebrew words.
TEST_F(LongTextTest, TheWordKeysInALongParagraphGoWhereAPlainEditorTakesThem) {
  auto details = showDetails(uikit::Rect{{10, 10}, {300, 300}});
  auto* editor = widget<QPlainTextEdit>("details");
  ASSERT_TRUE(editor);
  QPlainTextEdit plain;
  plain.setFont(editor->font());
  plain.resize(editor->size());
  plain.show();
  const std::string pieces[] = {"palabra ",
                                "la ",
                                "caja, ",
                                "número: ",
                                "\t",
                                repeat(" ", 300),
                                repeat("x", 700),
                                "a-b/c ",
                                "\u2028",
                                "\u00A0",
                                "\U0001F1EA\U0001F1F8\U0001F1F2\U0001F1FD",
                                "\U0001F469\u200D\U0001F467 ",
                                "e\u0301\u0302 ",
                                "\u05E9\u05DC\u05D5\u05DD ",
                                "12,5 ",
                                "... ",
                                "'hola' "};
  std::mt19937 random(20261217);
  for (int paragraphs = 0; paragraphs < 2; ++paragraphs) {
    std::string paragraph = paragraphs == 0 ? "Nota: " : "\u05D4\u05E2\u05E8\u05D4: ";
    while (paragraph.size() < 6000) paragraph += pieces[random() % std::size(pieces)];
    const std::string text = paragraph + "\nfin";
    // The code points' starts of the paragraph, its end included.
    std::vector<size_t> places;
    for (size_t at = 0; at <= paragraph.size(); ++at)
      if (at == paragraph.size() || (static_cast<unsigned char>(paragraph[at]) & 0xC0) != 0x80)
        places.push_back(at);
    for (int trial = 0; trial < 150; ++trial) {
      details->setText(text);
      host->sync();
      plain.setPlainText(QString::fromStdString(text));
      const double width = editor->viewport()->width() - 2 * editor->document()->documentMargin() - 2;
      const std::vector<uikit::TextLine> lines = uikit::wrapTextWith(text, width, 0, labelTextFont()).lines;
      const size_t at = places[random() % places.size()];
      size_t line = 0;
      while (line + 1 < lines.size() && lines[line + 1].begin <= at) ++line;
      QTextCursor ours(editor->document());
      ours.setPosition(
          editor->document()->findBlockByNumber(int(line)).position() +
          int(QString::fromUtf8(text.data() + lines[line].begin, qsizetype(at - lines[line].begin)).size()));
      editor->setTextCursor(ours);
      QTextCursor theirs(plain.document());
      theirs.setPosition(int(QString::fromUtf8(text.data(), qsizetype(at)).size()));
      plain.setTextCursor(theirs);
      static const std::pair<Qt::Key, Qt::KeyboardModifiers> kKeys[] = {
          {Qt::Key_Right, Qt::ControlModifier},
          {Qt::Key_Left, Qt::ControlModifier},
          {Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier},
          {Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier},
          {Qt::Key_Backspace, Qt::ControlModifier},
          {Qt::Key_Delete, Qt::ControlModifier},
      };
      const auto [key, modifiers] = kKeys[random() % std::size(kKeys)];
      SCOPED_TRACE("paragraph " + std::to_string(paragraphs) + ", key " + std::to_string(int(key)) +
                   (modifiers & Qt::ShiftModifier ? " with Shift" : "") + " at byte " + std::to_string(at));
      QTest::keyClick(editor, key, modifiers);
      host->sync();
      QTest::keyClick(&plain, key, modifiers);
      QString plainText = plain.document()->toRawText();
      plainText.replace(QChar::ParagraphSeparator, QChar('\n'));
      ASSERT_TRUE(details->text() == plainText.toStdString()) << "the texts differ";
      // Both ends of each editor's selection, as bytes of the text.
      const std::vector<uikit::TextLine> now =
          uikit::wrapTextWith(details->text(), width, 0, labelTextFont()).lines;
      auto oursAt = [&](int position) {
        const QTextBlock block = editor->document()->findBlock(position);
        return now[size_t(block.blockNumber())].begin +
               size_t(block.text().left(position - block.position()).toUtf8().size());
      };
      auto plainAt = [&](int position) { return size_t(plainText.left(position).toUtf8().size()); };
      EXPECT_EQ(oursAt(editor->textCursor().position()), plainAt(plain.textCursor().position()))
          << "the caret";
      EXPECT_EQ(oursAt(editor->textCursor().anchor()), plainAt(plain.textCursor().anchor()))
          << "the selection's other end";
    }
  }
}

} // namespace
} // namespace vod::qtui
