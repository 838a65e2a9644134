// The new-task form refuses, with a message, a task whose write the backend would refuse for its
// size (its three copies go in one message), before anything is written, and keeps what was typed;
// the largest task it lets through is stored by the backend.
#include "app/CommentSize.h"
#include "app/DateText.h"
#include "app/NewTaskViewController.h"
#include "app/TaskRecords.h"
#include "database/sync/VODServerValue.h"
#include "tests/app/TaskFixture.h"

#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

class TaskSizeE2ETest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    ASSERT_TRUE(signUp(5));
    seedUser("beto0001", "Beto", 10);
    ASSERT_TRUE(showTabBarAndSettle());
    openNewTaskFor("Beto");
    onMain([&] { std::static_pointer_cast<uikit::DatePicker>(driver().find("datePicker"))->setDate(when_); });
  }

  // The longest details of x's the form lets through with `title` (task ids are 20 characters).
  std::string largestDetails(const std::string& title) {
    size_t empty = onMain([&] {
      const std::string date = dateText(when_);
      const std::string id(20, 'x');
      Dictionary record{{"Owner", Value(me_)},
                        {"Status", Value(0)},
                        {"User", Value("beto0001")},
                        {"Title", Value(title)},
                        {"Details", Value("")},
                        {"Date", Value(date)},
                        {"Updated", Value(date)},
                        {"Asigned", Value("Beto")},
                        {"Mail", Value("Beto@tienda.mx")},
                        {"ID", Value(id)},
                        {"OwnerName", Value("Ana")},
                        {"TimeStamp", Value(VODServerValue::timestamp())}};
      std::optional<Dictionary> update = taskUpdate(id, record);
      return update ? writeMessageBytes("/", Value(*update)) : kDatabaseMessageBytes;
    });
    // Each character of the details is in each of the three copies.
    return std::string((kDatabaseMessageBytes - empty) / 3, 'x');
  }

  // Types `title` and `details` into the emptied fields, as a person's keys do.
  void typeTask(const std::string& title, const std::string& details) {
    onMain([&] {
      std::static_pointer_cast<uikit::TextField>(driver().find("txtDescrip"))->setText("");
      std::static_pointer_cast<uikit::TextView>(driver().find("txtDes"))->setText("");
    });
    ASSERT_TRUE(driver().type("txtDescrip", title));
    ASSERT_TRUE(driver().type("txtDes", details));
  }

  std::pair<std::string, std::string> typed() {
    return onMain([&] {
      return std::make_pair(std::static_pointer_cast<uikit::TextField>(driver().find("txtDescrip"))->text(),
                            std::static_pointer_cast<uikit::TextView>(driver().find("txtDes"))->text());
    });
  }

  static std::string repeat(const std::string& unit, size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
  }

  const std::chrono::system_clock::time_point when_ = std::chrono::system_clock::from_time_t(1520240820);
};

TEST_F(TaskSizeE2ETest, TheFormRefusesWhatTheBackendWouldRefuseWritesNothingAndKeepsTheText) {
  struct Case {
    const char* name;
    std::string title;
    std::string details;
  };
  const Case cases[] = {
      {"details one character past the largest", "Inventario", largestDetails("Inventario") + "x"},
      {"400,000 characters of details", "Inventario", std::string(400000, 'x')},
      {"details of quotes, each written as two bytes", "Inventario", repeat("\"", 200000)},
      {"details of words and lines", "Inventario", repeat("Contar cajas\n", 30000)},
      {"a title of 400,000 characters", std::string(400000, 't'), "Contar cajas"},
  };
  auto form = std::dynamic_pointer_cast<NewTaskViewController>(driver().topController());
  ASSERT_TRUE(form);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typeTask(c.title, c.details);
    ASSERT_TRUE(driver().tap("btAsignar"));
    auto alert = driver().alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, kTaskTooLargeTitle);
    EXPECT_EQ(alert->message, kTaskTooLarge);
    ASSERT_TRUE(driver().tapAlert("Cerrar"));
    // The form stays with what was typed, ready for another try; nothing went out.
    EXPECT_EQ(topTitle(), "Nueva tarea");
    EXPECT_TRUE(typed() == std::make_pair(c.title, c.details)) << "the typed text was not kept";
    EXPECT_FALSE(onMain([&] { return form->isWriting(); }));
    EXPECT_FALSE(ignoring());
  }
  pump();
  EXPECT_TRUE(read("/tasks").isNull()) << "the backend holds part of a refused task";
  EXPECT_TRUE(read("/notificaciones").isNull());
  EXPECT_FALSE(driver().alert());
}

TEST_F(TaskSizeE2ETest, TheLargestTaskTheFormTakesIsStored) {
  const std::string details = largestDetails("Inventario");
  ASSERT_GT(details.size(), 300000u);
  typeTask("Inventario", details);
  ASSERT_TRUE(driver().tap("btAsignar"));
  EXPECT_FALSE(driver().alert()) << driver().alert()->message;
  ASSERT_TRUE(driver().runUntil([&] { return read("/tasks/by-owner/" + me_).isDictionary(); }, kWait))
      << "the task was not stored";
  Value global = read("/tasks/global");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global.asDictionary().entries().front().second["Details"], Value(details));
}

} // namespace
} // namespace vod::app::testing
