// The characters, words, sentences and paragraphs an assistive tool reads in the details field
// through Qt's accessibility interface, far into a long paragraph, beside a plain QPlainTextEdit
// given the same text: where the answer rests on text far before the place (the pairs of regional
// indicators a run of flags is read in, from the run's start) or far after it (a sentence that goes
// on past thousands of digits or brackets to a lower-case letter), it is the plain editor's. Under
// the suites' own X server, in process.
#include "platform/uikit/Controls.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QAccessible>
#include <QPlainTextEdit>
#include <memory>
#include <string>
#include <vector>

namespace vod::qtui::boundaries {
namespace {

using namespace vod::uikit;

QAccessibleTextInterface* textOf(QWidget* editor) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(editor);
  return accessible ? accessible->textInterface() : nullptr;
}

std::string repeated(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// 1,500 flags, each a pair of regional indicators (four flags over and over).
std::string flags() {
  const std::string four = "\U0001F1EA\U0001F1F8\U0001F1F2\U0001F1FD\U0001F1E6\U0001F1F7\U0001F1E8\U0001F1F1";
  return repeated(four, 375);
}

struct BoundaryText {
  const char* name;
  std::string text;
};
const std::vector<BoundaryText>& boundaryTexts() {
  static const std::vector<BoundaryText> texts = {
      {"Flags", flags()},
      {"LetterAndFlags", "x" + flags()},
      {"FlagsAfterAParagraph", "Primero.\nx" + flags() + " fin"},
      {"SentenceOverDigits", "Hola. " + repeated("1", 5000) + " a"},
      {"SentenceOverBrackets", "Hola. " + repeated("(", 5000) + "a fin."},
      {"SentenceEndFarAhead", "Hola. " + repeated("1", 5000) + " A fin. b"},
  };
  return texts;
}

class BoundariesUnderX : public testing::DetailsBesidePlainUnderX, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DetailsBesidePlainUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(showDetails(Rect{{20, 80}, {335, 160}}));
  }
};

// At places all across the text (every third, both sides of each pair of code units, and each place
// about the first 4,096 bytes' end), the character, the word, the sentence and the paragraph at,
// before and after it are the plain editor's.
TEST_P(BoundariesUnderX, FarIntoALongParagraphTheBoundariesAreThePlainEditors) {
  const BoundaryText& c = boundaryTexts()[size_t(GetParam())];
  scene->details->setText(c.text);
  host->sync(true);
  plain->setPlainText(QString::fromStdString(c.text));
  QAccessibleTextInterface* ours = textOf(editor);
  QAccessibleTextInterface* theirs = textOf(plain.get());
  ASSERT_TRUE(ours && theirs) << "no accessibility interface";
  const int count = theirs->characterCount();
  ASSERT_EQ(ours->characterCount(), count);
  const int cut = int(QString::fromStdString(c.text.substr(0, 4096)).size());
  std::vector<int> offsets;
  for (int offset = 0; offset <= count; offset += 3) offsets.push_back(offset);
  for (int offset = cut - 6; offset <= cut + 6; ++offset) offsets.push_back(offset);
  offsets.push_back(count);
  const std::vector<std::pair<QAccessible::TextBoundaryType, const char*>> types = {
      {QAccessible::CharBoundary, "char"},
      {QAccessible::WordBoundary, "word"},
      {QAccessible::SentenceBoundary, "sentence"},
      {QAccessible::ParagraphBoundary, "paragraph"},
  };
  using Read = QString (QAccessibleTextInterface::*)(int, QAccessible::TextBoundaryType, int*, int*) const;
  const std::vector<std::pair<Read, const char*>> reads = {
      {&QAccessibleTextInterface::textAtOffset, "at"},
      {&QAccessibleTextInterface::textBeforeOffset, "before"},
      {&QAccessibleTextInterface::textAfterOffset, "after"},
  };
  int differ = 0;
  std::string first;
  for (const auto& [type, name] : types) {
    for (const auto& [read, where] : reads) {
      for (int offset : offsets) {
        int oursStart = -1, oursEnd = -1, theirsStart = -1, theirsEnd = -1;
        const QString oursText = (ours->*read)(offset, type, &oursStart, &oursEnd);
        const QString theirsText = (theirs->*read)(offset, type, &theirsStart, &theirsEnd);
        if (oursStart == theirsStart && oursEnd == theirsEnd && oursText == theirsText) continue;
        if (differ++ == 0)
          first = std::string(name) + " " + where + " " + std::to_string(offset) + ": ours " +
                  std::to_string(oursStart) + ".." + std::to_string(oursEnd) + ", the plain editor's " +
                  std::to_string(theirsStart) + ".." + std::to_string(theirsEnd);
      }
    }
  }
  EXPECT_EQ(differ, 0) << "answers differ from the plain editor's; the first: " << first;
}

std::string boundaryTextName(const ::testing::TestParamInfo<int>& info) {
  return boundaryTexts()[size_t(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(LongParagraphs, BoundariesUnderX, ::testing::Range(0, int(boundaryTexts().size())),
                         boundaryTextName);

} // namespace
} // namespace vod::qtui::boundaries
