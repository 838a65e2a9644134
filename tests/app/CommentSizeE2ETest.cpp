// The comment field refuses, with a message, what the backend would refuse for its size, before
// anything is written or shown; the largest comment it lets through is stored by the backend, and
// a review holding it opens with the row laid out in its lines.
#include "app/CommentSize.h"
#include "app/Comments.h"
#include "app/DateText.h"
#include "app/ReviewTaskViewController.h"
#include "app/TaskRecords.h"
#include "app/UserDatabase.h"
#include "tests/app/TaskFixture.h"

#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

class CommentSizeE2ETest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    olga_ = addUser("olga@tienda.mx", "Olga", 1, "Gerente");
    ana_ = addUser("ana@tienda.mx", "Ana", 5, "Supervisor");
    ASSERT_FALSE(olga_.empty());
    ASSERT_FALSE(ana_.empty());
    seedTask(task_, olga_, ana_, "Piso", 0, 1000);
  }

  std::shared_ptr<ReviewTaskViewController> openReview() {
    auto screen = showReview(task_);
    if (!screen ||
        !driver().runUntil([&] { return screen->taskLoaded() && !screen->author().empty(); }, kWait))
      return nullptr;
    return screen;
  }

  // The longest comment of x's the field lets through for this task and author (the date takes
  // the same room at any minute of the test).
  std::string largestComment() {
    const std::string date = dateNow();
    Dictionary record{{"Comment", Value("")},
                      {"Author", Value("Olga")},
                      {"Date", Value(date)},
                      {"Foto", Value(int64_t(0))},
                      {"TimeStamp", Value(Dictionary{{".sv", Value("timestamp")}})}};
    // The comment goes in one update with its marker and the copies' state: that is the message.
    size_t empty = onMain([&] {
      std::optional<Dictionary> update =
          commentUpdate(userDatabaseRoot(), task_, olga_, ana_, olga_, record, date);
      return update ? writeMessageBytes("/", Value(*update)) : kDatabaseMessageBytes;
    });
    return std::string(kDatabaseMessageBytes - empty, 'x');
  }
  static std::string repeat(const std::string& unit, size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
  }
  std::string dateNow() {
    return onMain([] { return dateText(std::chrono::system_clock::now()); });
  }

  std::string olga_, ana_;
  std::string task_ = taskId(1);
};

TEST_F(CommentSizeE2ETest, TheFieldRefusesWhatTheBackendWouldRefuseAndNothingIsWritten) {
  ASSERT_TRUE(signIn("olga@tienda.mx"));
  auto screen = openReview();
  ASSERT_TRUE(screen);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"one byte past the bound", largestComment() + "x"},
      {"1.1 million characters without a space", std::string(1100000, 'x')},
      {"1.1 MB of words", repeat("palabra ", 140000)},
      {"quotes, each written as two bytes", repeat("\"", 600000)},
      {"emoji", repeat("\U0001F469\u200D\U0001F467", 100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] { screen->txtComment()->setText(c.text); });
    ASSERT_TRUE(driver().tap("btAdd"));
    auto alert = driver().alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, kCommentTooLargeTitle);
    EXPECT_EQ(alert->message, kCommentTooLarge);
    ASSERT_TRUE(driver().tapAlert("Cerrar"));
    // The text stays for the person to shorten; nothing went out and the thread shows nothing.
    EXPECT_EQ(onMain([&] { return screen->txtComment()->text(); }), c.text);
    EXPECT_TRUE(screen->comments().empty());
  }
  pump();
  EXPECT_TRUE(read("/comments").isNull());
  EXPECT_TRUE(read("/oncomments").isNull());
  EXPECT_EQ(read("/tasks/global/" + task_ + "/TimeStamp"), Value(1000));
}

TEST_F(CommentSizeE2ETest, TheLargestCommentTheFieldTakesIsStoredAndOpensLaidOut) {
  ASSERT_TRUE(signIn("olga@tienda.mx"));
  auto screen = openReview();
  ASSERT_TRUE(screen);
  const std::string largest = largestComment();
  ASSERT_GT(largest.size(), 1000000u);
  onMain([&] { screen->txtComment()->setText(largest); });
  ASSERT_TRUE(driver().tap("btAdd"));
  EXPECT_FALSE(driver().alert()) << driver().alert()->message;
  ASSERT_TRUE(driver().runUntil(
      [&] {
        Value thread = read("/comments/" + task_);
        return thread.isDictionary() && thread.size() == 1;
      },
      kWait));
  EXPECT_EQ(read("/comments/" + task_).asDictionary().entries().front().second["Comment"], Value(largest));

  // Another device opens the review: the row shows its first lines and offers the rest.
  reinstallApp();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  screen = openReview();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(driver().runUntil([&] { return screen->table()->numberOfRowsInSection(0) == 1; }, kWait));
  onMain([&] {
    auto cell = std::dynamic_pointer_cast<CommTableViewCell>(screen->table()->cellForRowAtIndexPath({0, 0}));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->txtComm->text(), largest);
    EXPECT_EQ(cell->txtComm->numberOfLines(), kCommentLines);
    EXPECT_FALSE(cell->btMore->isHidden());
  });
  EXPECT_FALSE(driver().alert());
}

} // namespace
} // namespace vod::app::testing
