// Paragraphs as every text of the window draws them: a line break is one (a lone "\r" as "\n"),
// each line of a paragraph is laid out in the paragraph's direction and a right-to-left paragraph
// starts at the right, in a label, the one-line field and the details editor alike; a label's and an
// alert's lines are drawn in the levels resolved over their whole paragraph; and an input method
// that composes over a selection in the details editor replaces that selection.
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/DrawnText.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QDialog>
#include <QFontMetricsF>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace vod::qtui {
namespace {

// The columns where `image` has ink (pixels darker than its background) between the pixel rows
// `top` and `bottom` (-1: its last): the first and the last, or {-1, -1} when it has none.
std::pair<int, int> inkedColumns(const QImage& image, int top = 0, int bottom = -1) {
  if (bottom < 0) bottom = image.height();
  int first = -1;
  int last = -1;
  for (int x = 0; x < image.width(); ++x)
    for (int y = std::max(0, top); y < std::min(bottom, image.height()); ++y)
      if (qGray(image.pixel(x, y)) < 128) {
        if (first < 0) first = x;
        last = x;
        break;
      }
  return {first, last};
}

class ParagraphsTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    controller = std::make_shared<uikit::ViewController>();
    auto root = std::make_shared<uikit::View>(uikit::Rect{{0, 0}, {390, 700}});
    root->setBackgroundColor(uikit::Color::whiteColor());
    label = named<uikit::Label>("label", {{10, 10}, {300, 60}});
    field = named<uikit::TextField>("field", {{10, 80}, {300, 36}});
    details = named<uikit::TextView>("details", {{10, 130}, {200, 400}});
    for (std::shared_ptr<uikit::View> v :
         {std::shared_ptr<uikit::View>(label), std::shared_ptr<uikit::View>(field),
          std::shared_ptr<uikit::View>(details)})
      root->addSubview(v);
    controller->setView(root);
    show(controller);
    editor = widget<QPlainTextEdit>("details");
    line = widget<QLineEdit>("field");
    ASSERT_TRUE(editor && line);
  }

  QImage grabbed(const char* name) {
    host->sync(true);
    return widget(name)->grab().toImage();
  }
  // The model's byte for a position of the details editor's document (texts of one byte a
  // character).
  size_t byteAt(int position) {
    QTextBlock block = editor->document()->findBlock(position);
    const double width =
        std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
    uikit::WrappedText wrapped = uikit::wrapTextWith(details->text(), width, 0, labelTextFont());
    return wrapped.lines[size_t(block.blockNumber())].begin + size_t(position - block.position());
  }
  // Where the details editor draws its caret at `position`, across its viewport.
  int caretX(int position) {
    QTextCursor at(editor->document());
    at.setPosition(position);
    return editor->cursorRect(at).x();
  }
  void compose(const QString& preedit) {
    QInputMethodEvent composing(preedit, {});
    QApplication::sendEvent(editor, &composing);
    host->sync(true);
  }
  void commit(const QString& text) {
    QInputMethodEvent committed;
    committed.setCommitString(text);
    QApplication::sendEvent(editor, &committed);
    host->sync(true);
  }

  // An alert of `title` and `message` with one action, "Cerrar", presented; its dialog.
  QDialog* presentAlert(const std::string& title, const std::string& message) {
    auto alert = uikit::AlertController::alertControllerWithTitle(title, message,
                                                                  uikit::AlertController::Style::Alert);
    alert->addAction(uikit::AlertAction::actionWithTitle("Cerrar", uikit::AlertAction::Style::Default));
    controller->presentViewController(alert, true, nullptr);
    host->sync(true);
    return host->alertDialog();
  }
  void dismissAlert() {
    ASSERT_TRUE(driver->tapAlert("Cerrar"));
    host->sync(true);
  }

  std::shared_ptr<uikit::ViewController> controller;
  std::shared_ptr<uikit::Label> label;
  std::shared_ptr<uikit::TextField> field;
  std::shared_ptr<uikit::TextView> details;
  QPlainTextEdit* editor = nullptr;
  QLineEdit* line = nullptr;
};

// The kit breaks a line at a lone "\r" as at "\n", and every text draws it so: a label and the
// details editor as two lines, the one-line field (which keeps no line break) as the space it
// keeps in its place.
TEST_F(ParagraphsTest, ALoneCarriageReturnIsDrawnAsTheLineBreakItIsInEveryText) {
  auto drawn = [&](const std::string& text) {
    label->setText(text);
    field->setText(text);
    details->setText(text);
    host->sync(true);
    struct Drawn {
      QImage label;
      std::string fieldModel;
      QString fieldShown;
      std::vector<QString> detailsLines;
    };
    return Drawn{grabbed("label"), field->text(), line->text(), editorLines(*editor)};
  };
  const auto broken = drawn("B\nfin");
  const auto joined = drawn("Bfin");
  ASSERT_NE(broken.label, joined.label) << "the label draws a line break";
  const auto lone = drawn("B\rfin");
  EXPECT_EQ(lone.label, broken.label) << "the label";
  EXPECT_EQ(lone.fieldModel, "B fin");
  EXPECT_EQ(lone.fieldShown, "B fin");
  EXPECT_EQ(lone.fieldModel, broken.fieldModel);
  EXPECT_EQ(lone.detailsLines, (std::vector<QString>{"B", "fin"}));
  EXPECT_EQ(lone.detailsLines, broken.detailsLines);
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, details->text()));
}

// A right-to-left paragraph wrapped over several lines of the details editor: every line reads
// right to left (its logical start to the right of its end), a line that begins with a Latin word
// too, and each starts at the right edge; a left-to-right paragraph after it, whose lines begin
// with Hebrew words, reads left to right from the left edge.
TEST_F(ParagraphsTest, EachLineOfTheDetailsEditorIsLaidOutInItsParagraphsDirection) {
  // Words of both kinds, after a first word of one to eight letters: of the eight, the first with a
  // line the kit begins with a word of the other kind (so that its own first letter would give that
  // line the other direction).
  const std::string shalom = "\u05E9\u05DC\u05D5\u05DD";
  const double width =
      std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
  auto paragraph = [&](const std::string& letter, const std::string& word, const std::string& other) {
    for (size_t first = 1; first <= 8; ++first) {
      std::string text;
      for (size_t i = 0; i < first; ++i) text += letter;
      for (int i = 0; i < 8; ++i) text += " " + word + " " + other;
      for (const uikit::TextLine& line : uikit::wrapTextWith(text, width, 0, labelTextFont()).lines)
        if (line.begin > 0 && text.compare(line.begin, other.size(), other) == 0) return text;
    }
    return std::string();
  };
  const std::string rtl = paragraph("\u05D0", shalom, "abc");
  const std::string ltr = paragraph("x", "abc", shalom);
  ASSERT_FALSE(rtl.empty() || ltr.empty());
  details->setText(rtl + "\n" + ltr);
  host->sync(true);
  editor->grab(); // laid out as it is painted
  // The text's room in each line: from the document's margin to the viewport's width less it.
  const double left = editor->document()->documentMargin();
  const double right = editor->viewport()->width() - editor->document()->documentMargin();
  bool latinFirst = false;
  bool hebrewFirst = false;
  bool inRtl = true;
  for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next()) {
    SCOPED_TRACE(block.text().toStdString());
    if (block.text().isEmpty()) continue;
    const int start = block.position();
    const int end = block.position() + block.length() - 1;
    ASSERT_EQ(block.layout()->lineCount(), 1);
    const QRectF ink = block.layout()->lineAt(0).naturalTextRect(); // where its letters are drawn
    if (inRtl) {
      latinFirst = latinFirst || block.text().startsWith("abc");
      EXPECT_GT(caretX(start), caretX(end)) << "a line of the right-to-left paragraph read left to right";
      EXPECT_NEAR(ink.right(), right, 1) << "a right-to-left line does not start at the right";
    } else {
      hebrewFirst = hebrewFirst || block.text().startsWith(QString::fromUtf8("\u05E9"));
      EXPECT_LT(caretX(start), caretX(end)) << "a line of the left-to-right paragraph read right to left";
      EXPECT_NEAR(ink.left(), left, 1) << "a left-to-right line does not start at the left";
    }
    const uikit::TextLine kitLine =
        uikit::wrapTextWith(details->text(), width, 0, labelTextFont()).lines[size_t(block.blockNumber())];
    if (kitLine.endsParagraph) inRtl = false;
  }
  EXPECT_TRUE(latinFirst) << "no line of the right-to-left paragraph begins with a Latin word";
  EXPECT_TRUE(hebrewFirst) << "no line of the left-to-right paragraph begins with a Hebrew word";
}

// Each block of the details editor has its line's paragraph's direction as its own (the direction
// the caret keys move by: Left goes back in a left-to-right block), whatever its first strong
// letter: when the text is set, when a change breaks again only the lines from two before it, and
// when a change there turns the direction of the paragraph's lines kept before it.
TEST_F(ParagraphsTest, EachBlockOfTheDetailsEditorHasItsParagraphsDirection) {
  const std::string arabic = "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643";
  std::string mixed = "Lista\nde hoy\nNota (paréntesis)";
  for (int i = 0; i < 6; ++i) mixed += " " + arabic;
  mixed += "\n" + arabic;
  std::string typedIn = mixed;
  typedIn.insert(typedIn.find("(par") + 13, "x"); // the lines from two before it are broken again
  std::string digits;
  for (int i = 10; i < 60; ++i) digits += std::to_string(i) + " ";
  const std::string hebrew = digits + "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD\nfin";
  const std::string latin = digits + "hola mundo\nfin";
  struct Step {
    const char* name;
    std::string text;
  };
  const Step steps[] = {
      {"set", mixed},
      {"a letter typed after the parenthesis", typedIn},
      {"digits, then Hebrew", hebrew},
      {"digits, then Latin in place of the Hebrew", latin},
      {"digits, then Hebrew again", hebrew},
  };
  const double width =
      std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
  bool otherFirst = false; // a line whose first strong letter has the other direction was seen
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    details->setText(step.text);
    host->sync(true);
    const std::vector<uikit::TextLine> lines =
        uikit::wrapTextWith(step.text, width, 0, labelTextFont()).lines;
    ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, step.text));
    if (step.text == hebrew) {
      ASSERT_GE(lines.size(), 4u) << "the digits take more than two lines";
      ASSERT_LT(lines[2].end, digits.size()) << "the letters begin after the third line";
    }
    for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next()) {
      const Qt::LayoutDirection paragraph =
          paragraphDirectionAt(step.text, lines[size_t(block.blockNumber())].begin);
      otherFirst = otherFirst || (block.text().isRightToLeft() != (paragraph == Qt::RightToLeft));
      EXPECT_EQ(block.textDirection(), paragraph) << block.text().toStdString();
    }
  }
  EXPECT_TRUE(otherFirst);
}

// A label, the one-line field (the comment field's kind) and the details editor each start a
// right-to-left paragraph at the right and a left-to-right one at the left.
TEST_F(ParagraphsTest, EveryTextStartsARightToLeftParagraphAtTheRight) {
  const std::string hebrew = "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> set;
  };
  const Case cases[] = {
      {"label", [&](const std::string& text) { label->setText(text); }},
      {"field", [&](const std::string& text) { field->setText(text); }},
      {"details", [&](const std::string& text) { details->setText(text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(hebrew);
    QImage image = grabbed(c.name);
    auto [first, last] = inkedColumns(image);
    ASSERT_GE(first, 0) << "nothing drawn";
    EXPECT_GT(first, image.width() / 2) << "drawn from column " << first << " to " << last;
    EXPECT_GE(last, image.width() - 12) << "drawn from column " << first << " to " << last;
    c.set("hola mundo");
    image = grabbed(c.name);
    std::tie(first, last) = inkedColumns(image);
    ASSERT_GE(first, 0) << "nothing drawn";
    EXPECT_LT(last, image.width() / 2) << "drawn from column " << first << " to " << last;
    c.set("");
  }
}

// Where the kit breaks `text` into lines.
std::vector<std::pair<size_t, size_t>> breaksOf(std::string_view text, double width,
                                                const uikit::TextFont& font) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const uikit::TextLine& line : uikit::wrapTextWith(text, width, 0, font).lines)
    out.emplace_back(line.begin, line.end);
  return out;
}

// An alert draws each line of its title and of its message as a label draws it (as a list's row
// does): in its paragraph's direction, its neutral characters where the paragraph puts them. A
// right-to-left title whose line after a U+2028 begins with Latin words, and one whose line ends
// with an Arabic comma where it wraps: a label broken into the same lines draws each in the same
// direction and order as the alert.
TEST_F(ParagraphsTest, AnAlertDrawsEachLineOfItsTextsAsALabelDoes) {
  using qtui::testing::DrawnText;
  const std::string welcome = "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643\u0645"; // "مرحبا بكم"
  const std::string store = "\u0627\u0644\u0645\u062A\u062C\u0631";                // "المتجر"
  const std::string comma = "\u060C";                                              // "،"
  const std::string please = "\u064A\u0631\u062C\u0649 \u0645\u0631\u0627\u062C\u0639\u0629"; // "يرجى مراجعة"
  const std::string filler = " \u0627\u0644\u064A\u0648\u0645";                               // " اليوم"
  const std::string caja = "Caja n\u00FAmero 5 \u0641\u064A"; // "Caja número 5 في"
  label->setNumberOfLines(0);
  // The widths and fonts the alert gives its texts.
  QDialog* probe = presentAlert("Aviso", "Mensaje");
  ASSERT_NE(probe, nullptr);
  QLabel* probeTitle = probe->findChild<QLabel*>("alertTitle");
  QLabel* probeMessage = probe->findChild<QLabel*>("alertMessage");
  ASSERT_TRUE(probeTitle && probeMessage);
  struct Role {
    const char* name;
    const char* widget;
    double width;
    uikit::TextFont font;
  };
  const Role roles[] = {
      {"title", "alertTitle", double(probeTitle->width()), testing::kitFontOf(probeTitle->font())},
      {"message", "alertMessage", double(probeMessage->width()), testing::kitFontOf(probeMessage->font())},
  };
  ASSERT_NO_FATAL_FAILURE(dismissAlert());

  for (const Role& role : roles) {
    // The comma's title: its line after the separator begins with Latin words, as many words
    // follow as make that line end with the comma.
    std::string wrapsAtComma;
    for (size_t many = 0; many < 12 && wrapsAtComma.empty(); ++many)
      for (size_t few = 0; few < 4 && wrapsAtComma.empty(); ++few) {
        std::string text = welcome + "\u2028" + caja;
        for (size_t i = 0; i < many; ++i) text += filler;
        for (size_t i = 0; i < few; ++i) text += " \u0648"; // " و"
        text += " " + store + comma + " " + please;
        const auto lines = breaksOf(text, role.width, role.font);
        if (lines.size() < 3) continue;
        std::string_view second =
            std::string_view(text).substr(lines[1].first, lines[1].second - lines[1].first);
        while (!second.empty() && second.back() == ' ') second.remove_suffix(1);
        if (second.ends_with(comma)) wrapsAtComma = text;
      }
    ASSERT_FALSE(wrapsAtComma.empty()) << role.name;
    struct Case {
      const char* name;
      std::string text;
    };
    const Case cases[] = {
        {"a Latin line after a line separator", welcome + "\u2028" + caja + " " + store},
        {"an Arabic comma where a line wraps", wrapsAtComma},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(role.name) + ": " + c.name);
      const bool inTitle = role.name == std::string("title");
      QDialog* dialog = presentAlert(inTitle ? c.text : "Aviso", inTitle ? "Mensaje" : c.text);
      ASSERT_NE(dialog, nullptr);
      QLabel* shown = dialog->findChild<QLabel*>(role.widget);
      ASSERT_NE(shown, nullptr);
      ASSERT_EQ(shown->width(), int(role.width));
      DrawnText alertDrawn(*shown);
      shown->render(&alertDrawn);
      ASSERT_NO_FATAL_FAILURE(dismissAlert());

      // A label of the alert's lines, in the labels' font.
      const auto lines = breaksOf(c.text, role.width, role.font);
      ASSERT_GE(lines.size(), 2u);
      double width = 0;
      for (double candidate = 40; candidate <= 380 && width == 0; candidate += 0.5)
        if (breaksOf(c.text, candidate, labelTextFont()) == lines) width = candidate;
      ASSERT_GT(width, 0) << "no label width breaks the text as the alert does";
      label->setText(c.text);
      label->setFrame({{10, 10}, {width, double(lines.size() + 1) * labelTextFont().lineHeight}});
      host->sync(true);
      QWidget* row = widget("label");
      ASSERT_NE(row, nullptr);
      DrawnText rowDrawn(*row);
      row->render(&rowDrawn);

      const std::vector<std::string> expected = rowDrawn.lines();
      ASSERT_EQ(expected.size(), lines.size());
      EXPECT_EQ(alertDrawn.lines(), expected);
      // The label itself draws the comma that ends the Latin line after the word it follows: at
      // the line's left end, left of the word.
      if (c.text == wrapsAtComma) {
        QString word = QString::fromStdString(store);
        std::reverse(word.begin(), word.end());
        EXPECT_TRUE(QString::fromStdString(expected[1]).startsWith(QString::fromStdString(comma) + word))
            << "the label's comma is not where the paragraph puts it";
      }
    }
  }
}

// Each paragraph's directions (its bidirectional levels) are resolved over the whole paragraph and
// each of its lines is reordered by them, in a label and in an alert's title and message alike: a
// neutral where a line wraps (a comma, the space after it) takes the direction the text after the
// wrap gives it, and a number that begins a line is read with the letters before the wrap. Each
// draws its lines as a QTextLayout laid out over the whole paragraph with the kit's breaks does:
// the tester's title, Arabic in a Spanish paragraph whose line wraps right after "المتجر،" before
// more Arabic; a Hebrew title with "número 12, Caja" wrapped after the comma, and the same wrapped
// before the number; and a Spanish title whose line after a Hebrew word begins with a number. Each
// case is a text that draws otherwise when its lines are laid out alone.
TEST_F(ParagraphsTest, EachParagraphsDirectionsAreResolvedOverTheWholeParagraph) {
  using testing::drawLinesAlone;
  using testing::drawWholeParagraphs;
  using testing::linesDrawnBy;
  const std::string store =
      "\u0645\u0631\u062D\u0628\u0627 \u0627\u0644\u0645\u062A\u062C\u0631\u060C"; // "مرحبا المتجر،"
  const std::string review =
      " \u064A\u0631\u062C\u0649 \u0645\u0631\u0627\u062C\u0639\u0629"; // " يرجى مراجعة"
  const std::string today = " \u0627\u0644\u064A\u0648\u0645";          // " اليوم"
  const std::string shalom = "\u05E9\u05DC\u05D5\u05DD";                // "שלום"
  const std::string world = "\u05E2\u05D5\u05DC\u05DD";                 // "עולם"
  const std::string store2 = "\u05D4\u05DE\u05D7\u05E1\u05DF";          // "המחסן"
  auto repeated = [](const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  auto hebrew = [&](size_t many, size_t few) {
    return shalom + " " + world + repeated(" " + shalom, many) + repeated(" \u05D5", few) +
           " n\u00FAmero 12, Caja grande " + store2 + repeated(" " + world, 8);
  };
  struct Case {
    const char* name;
    std::function<std::string(size_t many, size_t few)>
        text;           // `many` long words and `few` short ones before the wrap
    std::string ends;   // a line ends with this (spaces aside)
    std::string begins; // and the next line of its paragraph begins with it
  };
  const Case cases[] = {
      {"an Arabic comma where a Spanish paragraph's line wraps",
       [&](size_t many, size_t few) {
         return "Caja 5" + repeated(" grande", many) + repeated(" y", few) + " " + store + review +
                repeated(today, 6);
       },
       "\u060C", review.substr(1, 8)},
      {"a Hebrew paragraph wrapped after \"n\u00FAmero 12,\"", hebrew, "12,", "Caja"},
      {"a Hebrew paragraph wrapped before \"12,\"", hebrew, "n\u00FAmero", "12,"},
      {"a Spanish paragraph's line that begins with a number after a Hebrew word",
       [&](size_t many, size_t few) {
         return "Caja" + repeated(" grande", many) + repeated(" y", few) + " " + shalom + " 12 " + world +
                repeated(" m\u00E1s cajas", 6);
       },
       shalom, "12"},
  };

  // The texts that draw the kit's lines: a label, an alert's title and its message.
  QDialog* probe = presentAlert("Aviso", "Mensaje");
  ASSERT_NE(probe, nullptr);
  QLabel* probeTitle = probe->findChild<QLabel*>("alertTitle");
  QLabel* probeMessage = probe->findChild<QLabel*>("alertMessage");
  ASSERT_TRUE(probeTitle && probeMessage);
  struct Target {
    const char* name;
    double width;
    uikit::TextFont kitFont; // the widths the kit breaks its lines with
    QFont font;
    bool centred;
    size_t maxLines; // its line cap (0: none)
  };
  const Target targets[] = {
      {"label", 300, labelTextFont(), QApplication::font(), false, 0},
      {"label of two lines", 300, labelTextFont(), QApplication::font(), false, 2},
      {"alert's title", double(probeTitle->width()), testing::kitFontOf(probeTitle->font()),
       probeTitle->font(), true, 0},
      {"alert's message", double(probeMessage->width()), testing::kitFontOf(probeMessage->font()),
       probeMessage->font(), true, 0},
  };
  ASSERT_NO_FATAL_FAILURE(dismissAlert());

  for (const Target& target : targets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(target.name) + ": " + c.name);
      // A text that the kit breaks where the case says at the target's width.
      std::string text;
      for (size_t many = 0; many < 24 && text.empty(); ++many)
        for (size_t few = 0; few < 6 && text.empty(); ++few) {
          const std::string candidate = c.text(many, few);
          const auto lines =
              uikit::wrapTextWith(candidate, target.width, target.maxLines, target.kitFont).lines;
          for (size_t i = 0; i + 1 < lines.size(); ++i) {
            std::string_view line =
                std::string_view(candidate).substr(lines[i].begin, lines[i].end - lines[i].begin);
            while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
            if (!lines[i].endsParagraph && line.ends_with(c.ends) &&
                std::string_view(candidate).substr(lines[i + 1].begin).starts_with(c.begins))
              text = candidate;
          }
        }
      ASSERT_FALSE(text.empty()) << "no text breaks there";
      const uikit::WrappedText wrapped =
          uikit::wrapTextWith(text, target.width, target.maxLines, target.kitFont);
      if (target.maxLines != 0) {
        ASSERT_TRUE(wrapped.truncated) << "the text is not cut by the cap";
      }

      std::vector<std::string> drawn;
      std::vector<std::string> placed;
      QWidget* like = nullptr;
      if (std::string(target.name).starts_with("label")) {
        label->setNumberOfLines(target.maxLines);
        label->setText(text);
        label->setFrame({{10, 10}, {target.width, double(wrapped.lines.size() + 1) * wrapped.lineHeight}});
        host->sync(true);
        like = widget("label");
        ASSERT_NE(like, nullptr);
        testing::DrawnText inLabel(*like);
        like->render(&inLabel);
        drawn = inLabel.lines();
        placed = inLabel.placedRuns();
      } else {
        const bool title = target.name == std::string("alert's title");
        QDialog* dialog = presentAlert(title ? text : "Aviso", title ? "Mensaje" : text);
        ASSERT_NE(dialog, nullptr);
        like = dialog->findChild<QLabel*>(title ? "alertTitle" : "alertMessage");
        ASSERT_NE(like, nullptr);
        ASSERT_EQ(like->width(), int(target.width));
        testing::DrawnText inAlert(*like);
        like->render(&inAlert);
        drawn = inAlert.lines();
        placed = inAlert.placedRuns();
        ASSERT_NO_FATAL_FAILURE(dismissAlert());
        like = widget("label"); // a device of the window's resolution for the layouts below
      }

      const std::vector<std::string> whole = linesDrawnBy(*like, [&](QPainter& painter) {
        drawWholeParagraphs(painter, text, wrapped, target.width, target.font, target.centred);
      });
      const std::vector<std::string> alone = linesDrawnBy(*like, [&](QPainter& painter) {
        drawLinesAlone(painter, text, wrapped, target.width, target.font, target.centred);
      });
      ASSERT_EQ(whole.size(), wrapped.lines.size());
      ASSERT_NE(whole, alone) << "the case draws alike whether its lines are laid out alone or not";
      EXPECT_EQ(drawn, whole);
      testing::DrawnText wholePlaced(*like);
      {
        QPainter painter(&wholePlaced);
        drawWholeParagraphs(painter, text, wrapped, target.width, target.font, target.centred);
      }
      EXPECT_EQ(placed, wholePlaced.placedRuns());
    }
  }
}

// A line separator (U+2028) ends a line within its paragraph: as in the bidirectional algorithm,
// which takes it as white space, the line after it is of the paragraph and keeps its direction (a
// Latin line after a Hebrew one starts at the right). A paragraph separator (U+2029) starts a new
// paragraph, as "\n" does: a Latin line after it starts at the left. So in a label and in the
// details editor alike, whose line before the separator and after it are two.
TEST_F(ParagraphsTest, ALineSeparatorKeepsItsParagraphsDirectionAndAParagraphSeparatorStartsANewOne) {
  const std::string hebrew = "\u05E9\u05DC\u05D5\u05DD";
  struct Case {
    const char* name;
    std::string separator;
    bool rightToLeft; // the direction of the Latin line after it
  };
  const Case cases[] = {
      {"line separator", "\u2028", true},
      {"paragraph separator", "\u2029", false},
      {"newline", "\n", false},
  };
  const double lineHeight = labelTextFont().lineHeight;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = hebrew + c.separator + "hola";
    label->setText(text);
    details->setText(text);
    host->sync(true);
    // The label's second line, vertically centred with the first.
    const QImage image = grabbed("label");
    const int top = int((image.height() - 2 * lineHeight) / 2 + lineHeight) + 2;
    auto [first, last] = inkedColumns(image, top, int(top + lineHeight) - 2);
    ASSERT_GE(first, 0) << "the label's second line is not drawn";
    if (c.rightToLeft)
      EXPECT_GT(first, image.width() / 2) << "drawn from column " << first << " to " << last;
    else
      EXPECT_LT(last, image.width() / 2) << "drawn from column " << first << " to " << last;
    // The editor's second block.
    ASSERT_EQ(editorLines(*editor), (std::vector<QString>{QString::fromStdString(hebrew), "hola"}));
    editor->grab(); // laid out as it is painted
    const QTextBlock second = editor->document()->findBlockByNumber(1);
    const QRectF ink = second.layout()->lineAt(0).naturalTextRect();
    const double right = editor->viewport()->width() - editor->document()->documentMargin();
    if (c.rightToLeft)
      EXPECT_NEAR(ink.right(), right, 1) << "the line after the separator does not start at the right";
    else
      EXPECT_NEAR(ink.left(), editor->document()->documentMargin(), 1)
          << "the line after the separator does not start at the left";
  }
}

// The details editor shows a text's line and paragraph separators as the ends of its lines, and the
// caret maps to the text's bytes exactly beside them: at each place the arrow keys reach, a key
// typed, Backspace and Delete change the model's text as Qt's own plain editor changes the same
// text (which keeps a line separator inside its block, a paragraph separator between two).
TEST_F(ParagraphsTest, TheCaretOfTheDetailsEditorEditsExactlyBesideSeparators) {
  const QString text = QString::fromUtf8("ab\u2028\u2028c\u2029\u00F1\u2029\u2028e");
  struct Step {
    const char* name;
    std::function<void(QWidget*)> keys;
  };
  const Step steps[] = {
      {"typed", [](QWidget* to) { QTest::keyClicks(to, "|"); }},
      {"backspace", [](QWidget* to) { QTest::keyClick(to, Qt::Key_Backspace); }},
      {"delete", [](QWidget* to) { QTest::keyClick(to, Qt::Key_Delete); }},
  };
  for (int at = 0; at <= int(text.size()); ++at) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + " after " + std::to_string(at) + " moves right");
      details->setText(text.toStdString());
      host->sync(true);
      ASSERT_EQ(editorLines(*editor),
                (std::vector<QString>{"ab", "", "c", QString::fromUtf8("\u00F1"), "", "e"}));
      QPlainTextEdit oracle;
      oracle.setPlainText(text);
      for (QWidget* each : {static_cast<QWidget*>(editor), static_cast<QWidget*>(&oracle)}) {
        QTest::keyClick(each, Qt::Key_Home, Qt::ControlModifier);
        for (int i = 0; i < at; ++i) QTest::keyClick(each, Qt::Key_Right);
        step.keys(each);
      }
      host->sync(true);
      EXPECT_EQ(QString::fromStdString(details->text()), oracle.document()->toRawText());
      EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, details->text()));
    }
  }
}

// An input method that composes over a selection (a dead key's accent, then the letter) replaces
// the selection with what it commits, and changes nothing else: within one line, and across two
// of the lines the editor breaks the text into.
TEST_F(ParagraphsTest, AComposedTextReplacesTheSelectionItWasComposedOver) {
  struct Case {
    const char* name;
    std::string text;
    // The selection, in the editor's document: its first line's position and its last's.
    int fromLine, fromColumn, toLine, toColumn;
  };
  const Case cases[] = {
      {"a word of one line", "una palabra larga", 0, 4, 0, 11},
      {"across two lines", "una palabra larga y otra palabra larga y una tercera", 0, 4, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    details->setText(c.text);
    host->sync(true);
    editor->setFocus();
    ASSERT_GT(editor->document()->blockCount(), c.toLine) << "the text is not in enough lines";
    QTextCursor selection(editor->document());
    selection.setPosition(editor->document()->findBlockByNumber(c.fromLine).position() + c.fromColumn);
    selection.setPosition(editor->document()->findBlockByNumber(c.toLine).position() + c.toColumn,
                          QTextCursor::KeepAnchor);
    editor->setTextCursor(selection);
    const size_t from = byteAt(selection.selectionStart());
    const size_t to = byteAt(selection.selectionEnd());
    ASSERT_LT(from, to);
    std::string expected = c.text;
    expected.replace(from, to - from, "\u00E1");

    compose(QString::fromUtf8("\u00B4"));
    commit(QString::fromUtf8("\u00E1"));
    EXPECT_EQ(details->text(), expected);
    EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, details->text()));
  }
}

// A line break that reaches the one-line field another way than a paste (an input method's text, a
// drop) is also the space the model keeps, and the caret stays where the edit left it: a key typed
// next goes after what came in.
TEST_F(ParagraphsTest, ALineBreakAnInputMethodCommitsToTheOneLineFieldIsASpaceBeforeTheCaret) {
  field->setText("hola");
  host->sync(true);
  line->setFocus();
  line->setCursorPosition(2);
  QInputMethodEvent committed;
  committed.setCommitString("x\ny");
  QApplication::sendEvent(line, &committed);
  host->sync(true);
  EXPECT_EQ(field->text(), "hox yla");
  EXPECT_EQ(line->text().toStdString(), "hox yla");
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "Z");
  QApplication::sendEvent(line, &key);
  host->sync(true);
  EXPECT_EQ(field->text(), "hox yZla");
}

} // namespace
} // namespace vod::qtui
