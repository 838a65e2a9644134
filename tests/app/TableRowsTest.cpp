// The table data-source helper the screens share: row counts, a row's record and a row's cell.
#include "app/TableRows.h"

#include "app/Levels.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/testing/Driver.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod::app {
namespace {

using uikit::testing::onMain;

// One label beyond the plain cell, so a test can tell a filled cell from an untouched one by its
// text, and a cell of this type from a plain `TableViewCell` by a cast.
class LevelCell : public uikit::TableViewCell {
 public:
  using uikit::TableViewCell::TableViewCell;
  std::shared_ptr<uikit::Label> txtLevel = std::make_shared<uikit::Label>();
};

std::vector<std::shared_ptr<Levels>> levels() {
  std::vector<std::shared_ptr<Levels>> rows;
  for (const char* name : {"Gerente", "Supervisor", "Empleado"}) {
    auto row = std::make_shared<Levels>();
    row->level = name;
    // The size is read before this row is added, so numbering starts at 1: "Gerente" gets "1" and
    // "L1", "Empleado" gets "3" and "L3".
    row->levelID = std::to_string(rows.size() + 1);
    row->id = "L" + row->levelID;
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(TableRowsTest, ARowIsARecordAndAnIndexOutsideTheRecordsIsNone) {
  const auto rows = levels();
  EXPECT_EQ(rowCount(rows), 3);
  EXPECT_EQ(rowCount(std::vector<std::shared_ptr<Levels>>()), 0);
  struct Case {
    int64_t row;
    const char* level; // nullptr: no record
  };
  // Three records make 0 to 2 the valid rows. 3 is the first index past the end, and -1 checks
  // that a negative index is refused rather than wrapped into a large unsigned one.
  const Case cases[] = {{0, "Gerente"}, {2, "Empleado"}, {3, nullptr}, {-1, nullptr}, {1'000'000, nullptr}};
  for (const Case& c : cases) {
    std::shared_ptr<Levels> found = rowAt(rows, uikit::IndexPath{0, c.row});
    if (c.level) {
      ASSERT_TRUE(found) << c.row;
      EXPECT_EQ(found->level, c.level);
    } else {
      EXPECT_FALSE(found) << c.row;
    }
  }
}

TEST(TableRowsTest, ACellIsThePrototypesFilledFromItsRowOnlyWhenBothFit) {
  onMain([] {
    const auto rows = levels();
    auto table = std::make_shared<uikit::TableView>();
    table->registerPrototype("LabelCell", [] { return std::make_shared<LevelCell>("LabelCell"); });
    table->registerPrototype("Plain", [] { return std::make_shared<uikit::TableViewCell>("Plain"); });
    // Counts calls of `fill`. It reaches 1 with the first cell and must still be 1 at the end,
    // which shows that neither the row past the records nor the plain cell was filled.
    int fills = 0;
    auto fill = [&](LevelCell& cell, const Levels& row) {
      cell.txtLevel->setText(row.level);
      ++fills;
    };

    auto cell = cellForRow<LevelCell>(*table, {0, 1}, "LabelCell", rows, fill);
    auto level = std::dynamic_pointer_cast<LevelCell>(cell);
    ASSERT_TRUE(level);
    EXPECT_EQ(level->txtLevel->text(), "Supervisor");
    EXPECT_EQ(fills, 1);

    // A row past the records: the prototype's cell, as made.
    level =
        std::dynamic_pointer_cast<LevelCell>(cellForRow<LevelCell>(*table, {0, 3}, "LabelCell", rows, fill));
    // A failed ASSERT leaves just this lambda, not the test; nothing follows the `onMain` call, so
    // no later step runs on a missing cell.
    ASSERT_TRUE(level);
    EXPECT_EQ(level->txtLevel->text(), "");
    // A prototype of another kind of cell: returned, not filled.
    cell = cellForRow<LevelCell>(*table, {0, 0}, "Plain", rows, fill);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->reuseIdentifier(), "Plain");
    EXPECT_EQ(fills, 1);
  });
}

} // namespace
} // namespace vod::app
