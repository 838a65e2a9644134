// The text view's lines (TextViewLines) at their seam: after every change shown, the lines, the
// document's blocks, their directions and the line break each block's end is marked with, and the
// places between bytes, places of the text and document positions are those of a fresh wrap of the
// whole text at the same width, though only the lines about each change were broken again. Texts of
// many scripts and line breaks, edited at random places (a fixed seed), then shown at another width.
#include "app/qt/TextViewLines.h"

#include "app/qt/EditorSupport.h"
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vod::qtui {
namespace {

// The start of the character `at` is in (a byte of `text`).
size_t characterStart(const std::string& text, size_t at) {
  while (at > 0 && at < text.size() && isContinuationByte(text[at])) --at;
  return std::min(at, text.size());
}

class TextViewLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApplication();
    editor = std::make_unique<QPlainTextEdit>();
    document = new QTextDocument(editor.get());
    lines = std::make_unique<TextViewLines>(
        *document, [this] { return width + 2; }, [this](const QString& text) { editor->setPlainText(text); });
    editor->setDocument(document);
  }

  // The lines, the blocks and the places as a fresh wrap of `text` at `width` gives them.
  void expectFresh(const std::string& text, const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(lines->text(), text);
    const std::vector<uikit::TextLine> fresh = uikit::wrapTextWith(text, width, 0, labelTextFont()).lines;
    ASSERT_EQ(lines->count(), fresh.size());
    ASSERT_EQ(size_t(document->blockCount()), fresh.size());
    QTextBlock block = document->firstBlock();
    for (size_t i = 0; i < fresh.size(); ++i, block = block.next()) {
      SCOPED_TRACE("line " + std::to_string(i));
      const uikit::TextLine& line = lines->line(i);
      EXPECT_EQ(line.begin, fresh[i].begin);
      EXPECT_EQ(line.end, fresh[i].end);
      EXPECT_EQ(line.lineBreak, fresh[i].lineBreak);
      EXPECT_EQ(line.endsParagraph, fresh[i].endsParagraph);
      EXPECT_NEAR(line.width, fresh[i].width, 1e-9);
      EXPECT_EQ(block.text(), pictureOf(text, fresh[i].begin, fresh[i].end));
      const Qt::LayoutDirection direction = paragraphDirectionAt(text, fresh[i].begin);
      EXPECT_EQ(lines->directionOf(i), direction);
      EXPECT_EQ(block.textDirection(), direction);
      // The end before the block tells the line break the text has there (none at a wrap).
      EXPECT_EQ(block.userState(), TextViewLines::kShown);
      if (i > 0) {
        EXPECT_EQ(TextViewLines::breakTextOf(block),
                  text.substr(fresh[i - 1].end, fresh[i].begin - fresh[i - 1].end));
      }
    }
    // Places of the text: UTF-16 code units of the whole text, counted afresh.
    EXPECT_EQ(lines->units(), int(QString::fromStdString(text).size()));
    for (size_t at = 0; at <= text.size(); ++at) {
      if (at < text.size() && isContinuationByte(text[at])) continue;
      const int unit = int(QString::fromUtf8(text.data(), qsizetype(at)).size());
      ASSERT_EQ(lines->unitOfByte(at), unit) << "byte " << at;
      ASSERT_EQ(lines->byteOfUnit(unit), at) << "byte " << at;
      const uikit::TextLine& line = lines->line(lines->lineOf(at));
      if (at <= line.end) {
        ASSERT_EQ(lines->docToModel(lines->modelToDoc(at)), at) << "byte " << at;
      }
    }
  }

  std::unique_ptr<QPlainTextEdit> editor; // made once the application is
  QTextDocument* document = nullptr;
  std::unique_ptr<TextViewLines> lines;
  double width = 180;
};

TEST_F(TextViewLinesTest, ChangesShownEqualAFreshWrapOfTheWholeText) {
  const std::string longWord(700, 'x');
  const std::vector<std::string> starts = {
      "",
      "Revisar la caja número siete antes de las diez por favor y avisar a la encargada del turno hoy.",
      "uno\r\ndos tres\rcuatro\u2028cinco\u2029seis\nsiete ocho nueve diez once doce trece catorce",
      "שלום עולם hola mundo مرحبا بالعالم y más palabras para que la línea se parta varias veces",
      "Caja " + longWord + " fin. 😀😀 🇪🇸🇲🇽 e\u0301 ",
  };
  const std::vector<std::string> pieces = {"a",      " ",      "palabra ", "\n",     "\r\n", "\r",
                                           "\u2028", "\u2029", "שלום ",    "مرحبا ", "😀",    "e\u0301",
                                           longWord, "\t",     "  ",       "(",      "🇪🇸"};
  std::mt19937 random(20261218);
  for (const std::string& start : starts) {
    SCOPED_TRACE("start: " + start.substr(0, 40));
    width = 180;
    std::string text = start;
    lines->show(text, width);
    expectFresh(text, "shown");
    for (int step = 0; step < 40; ++step) {
      // Every other step about the start of a shown line, where the lines before it may change too
      // (the first word of a line shortened to fit on the line before).
      const size_t about = step % 2 == 0 || lines->empty()
                               ? random() % (text.size() + 1)
                               : lines->line(random() % lines->count()).begin + random() % 3;
      const size_t begin = characterStart(text, std::min(about, text.size()));
      size_t end = characterStart(text, begin + random() % std::min<size_t>(text.size() - begin + 1, 40));
      end = std::max(begin, end);
      const std::string inserted = random() % 3 == 0 ? "" : pieces[random() % pieces.size()];
      text.replace(begin, end - begin, inserted);
      lines->show(text, width);
      expectFresh(text, "step " + std::to_string(step) + ": [" + std::to_string(begin) + ", " +
                            std::to_string(end) + ") became " + inserted.substr(0, 20));
      if (HasFatalFailure()) return;
    }
    width = 120;
    lines->rewrap(width);
    expectFresh(text, "rewrapped");
    width = 260;
    lines->show(text, width);
    expectFresh(text, "shown wider");
    if (HasFatalFailure()) return;
  }
}

TEST_F(TextViewLinesTest, TellsWhatItDidToTheDocument) {
  const TextViewLines::Shown first = lines->show("hola mundo", width);
  EXPECT_TRUE(first.changed);
  const TextViewLines::Shown again = lines->show("hola mundo", width);
  EXPECT_FALSE(again.changed);
  EXPECT_FALSE(again.redirected);
  // A paragraph whose first strong letter changes direction: its kept lines take the new one.
  const std::string words = "palabra otra palabra más palabra otra palabra más palabra otra palabra más";
  lines->show("a " + words, width);
  ASSERT_GT(lines->count(), 2u);
  const TextViewLines::Shown turned = lines->show("ש " + words, width);
  EXPECT_TRUE(turned.changed);
  EXPECT_TRUE(turned.redirected);
  expectFresh("ש " + words, "turned");
}

} // namespace
} // namespace vod::qtui
