// A comment's row in the review's thread: whatever the comment holds, the row lays out at most
// kCommentLines lines of it (the label keeps the whole text), "Ver más" shows up only when the text
// goes on and shows more each time, and the row remembers it when the thread is shown again.
#include "app/Comments.h"
#include "app/Layout.h"
#include "app/ReviewTaskViewController.h"
#include "platform/uikit/TextMetrics.h"
#include "platform/uikit/testing/Driver.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace vod::app {
namespace {

using uikit::testing::onMain;

std::string repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::shared_ptr<Comments> comment(std::string text) {
  auto row = std::make_shared<Comments>();
  row->comm = std::move(text);
  row->author = "Olga";
  row->date = "Mon Mar 05 2018 09:07";
  row->id = "-Ncomm00000000000001";
  row->foto = 0;
  return row;
}

// The cell of `row` as the table gives it: filled, then laid out.
std::shared_ptr<CommTableViewCell> cellFor(const std::shared_ptr<Comments>& row) {
  auto cell = std::make_shared<CommTableViewCell>();
  cell->show(*row);
  cell->setNeedsLayout();
  return cell;
}

TEST(CommentRowTest, ARowLaysOutAtMostItsLinesOfAnyComment) {
  struct Case {
    const char* name;
    std::string text;
    bool more; // the text goes on past the row's lines
  };
  const Case cases[] = {
      {"one line", "Listo", false},
      {"a few words", "Empiecen por el anaquel 3 y luego el 4", false},
      {"an unbroken word of 1 MiB", repeat("x", size_t{1} << 20), true},
      {"a megabyte of words", repeat("palabra ", 131072), true},
      {"a hundred thousand short lines", repeat("ok\n", 100000), true},
      {"eight short lines", repeat("ok\n", 7) + "ok", false},
      {"combining marks", repeat("e\u0301", 200000), true},
      {"emoji", repeat("\U0001F469\u200D\U0001F469\u200D\U0001F467", 100000), true},
      {"right-to-left words", repeat("\u05E9\u05DC\u05D5\u05DD ", 100000), true},
  };
  onMain([&] {
    const double lineHeight = uikit::textFont().lineHeight;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto row = comment(c.text);
      auto cell = cellFor(row);
      EXPECT_EQ(cell->txtComm->text(), c.text) << "the label keeps the whole comment";
      EXPECT_EQ(cell->txtComm->numberOfLines(), kCommentLines);
      EXPECT_EQ(cell->btMore->isHidden(), !c.more);
      // The comment's line of the cell holds at most kCommentLines lines.
      EXPECT_LE(cell->txtComm->frame().size.height, lineHeight * double(kCommentLines) + kLabelPadding + 0.5);
      uikit::WrappedText shown =
          uikit::wrapText(c.text, cell->txtComm->frame().size.width, cell->txtComm->numberOfLines());
      EXPECT_EQ(shown.truncated, c.more);
      EXPECT_LE(shown.lines.size(), kCommentLines);
    }
  });
}

TEST(CommentRowTest, VerMasShowsMoreAndTheRowKeepsItWhenShownAgain) {
  onMain([] {
    auto row = comment(repeat("x", size_t{1} << 20));
    auto cell = cellFor(row);
    double before = cell->frame().size.height;
    ASSERT_FALSE(cell->btMore->isHidden());
    cell->btMore->sendActionsForControlEvents(uikit::ControlEvent::TouchUpInside);
    EXPECT_EQ(cell->txtComm->numberOfLines(), kCommentLines * kMoreLinesFactor);
    EXPECT_EQ(row->shownLines, kCommentLines * kMoreLinesFactor);
    EXPECT_GT(cell->frame().size.height, before);
    EXPECT_FALSE(cell->btMore->isHidden()); // a megabyte goes on further

    // The thread shown again (a new cell for the same row) shows as much.
    auto again = cellFor(row);
    EXPECT_EQ(again->txtComm->numberOfLines(), kCommentLines * kMoreLinesFactor);
    EXPECT_EQ(again->frame().size.height, cell->frame().size.height);

    // A comment that ends within the lines shown: nothing more to show.
    auto shorter = comment(repeat("x", 2000));
    auto small = cellFor(shorter);
    ASSERT_FALSE(small->btMore->isHidden());
    small->btMore->sendActionsForControlEvents(uikit::ControlEvent::TouchUpInside);
    EXPECT_TRUE(small->btMore->isHidden());
    uikit::WrappedText all = uikit::wrapText(shorter->comm, small->txtComm->frame().size.width, 0);
    EXPECT_NEAR(small->txtComm->frame().size.height, all.size().height + kLabelPadding, 1.0);
  });
}

} // namespace
} // namespace vod::app
