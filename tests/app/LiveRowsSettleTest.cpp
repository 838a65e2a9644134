// settleRows: after a change, the rows take the order of the query's value (its children's keys):
// rows move to their place, a row whose record is gone goes, keys without a row stay in the order.
#include "app/LiveRows.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod::app {
namespace {

struct Row {
  std::string id;
};

struct SettleCase {
  const char* name;
  std::vector<std::string> rows; // the ids of the rows before
  std::vector<std::string> keys; // the query's children, in its order
  std::vector<std::string> after;
  bool changed;
};

TEST(LiveRowsSettleTest, RowsTakeTheOrderOfTheQuerysValue) {
  const SettleCase cases[] = {
      // One change renamed "b" past "c" and added "z" after it: placed by the events one by one,
      // "z" stood after "b" where "b" was.
      {"RenamedAndAdded", {"a", "z", "c", "b"}, {"a", "c", "b", "z"}, {"a", "c", "b", "z"}, true},
      {"AlreadyInOrder", {"a", "c"}, {"a", "b", "c"}, {"a", "c"}, false},
      {"UnlistedKeysKeepNoRow", {"d", "a"}, {"x", "a", "y", "d"}, {"a", "d"}, true},
      {"ARowWhoseRecordWentGoes", {"a", "b", "c"}, {"a", "c"}, {"a", "c"}, true},
      {"Empty", {}, {}, {}, false},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Row>> rows;
    for (const auto& id : c.rows) rows.push_back(std::make_shared<Row>(Row{id}));
    auto first = rows.empty() ? nullptr : rows.front();
    std::vector<std::string> order = {"stale"};
    EXPECT_EQ(settleRows(rows, order, c.keys), c.changed);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row->id);
    EXPECT_EQ(ids, c.after);
    EXPECT_EQ(order, c.keys);
    // The rows are the same objects, moved.
    if (first && !c.after.empty() && c.after.front() == first->id) {
      EXPECT_EQ(rows.front(), first);
    }
  }
}

} // namespace
} // namespace vod::app
