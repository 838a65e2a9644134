// The table data-source code the screens with a table share. Each such screen shows its records
// (users, levels, photos, comments, tasks), one row per record in one section, from a vector of
// shared records: the row count is the number of records; a row's cell is the table's prototype
// cell filled from the row's record; a selected row is the record of that row, and an index outside
// the records (a table not yet reloaded after the records changed) selects nothing.
//
// Thread safety: main queue only, like the screens and their tables.
#pragma once

#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/Types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vod::app {

// One reload of a screen's table for rows that change together: however many times it is asked
// for before it runs, one reload is posted to the main queue, so records that arrive together (a
// list opened on many of them) cost one reload instead of one each. The posted reload does nothing
// once its owner (the screen holding it) is gone, or once the table was reloaded now meanwhile.
class TableReload {
 public:
  // Posts one reload of `table`, unless one is posted already.
  void schedule(const std::shared_ptr<uikit::TableView>& table) {
    VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
    if (state_->posted) return;
    state_->posted = true;
    std::weak_ptr<State> weakState = state_;
    std::weak_ptr<uikit::TableView> weakTable = table;
    DispatchQueue::main()->async([weakState, weakTable] {
      auto state = weakState.lock();
      if (!state || !state->posted) return;
      state->posted = false;
      if (auto shown = weakTable.lock()) shown->reloadData();
    });
  }
  // Reloads `table` now; the reload posted, if any, then does nothing.
  void now(uikit::TableView& table) {
    VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
    state_->posted = false;
    table.reloadData();
  }
  // Whether a reload is posted and has not run.
  bool posted() const { return state_->posted; }

 private:
  struct State {
    bool posted = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class Row> int64_t rowCount(const std::vector<std::shared_ptr<Row>>& rows) {
  return static_cast<int64_t>(rows.size());
}

// The record of the row at `indexPath`; nullptr when the row is outside the records.
template <class Row>
std::shared_ptr<Row> rowAt(const std::vector<std::shared_ptr<Row>>& rows, const uikit::IndexPath& indexPath) {
  if (indexPath.row < 0 || static_cast<size_t>(indexPath.row) >= rows.size()) return nullptr;
  return rows[static_cast<size_t>(indexPath.row)];
}

// A new cell of the prototype `identifier` for the row at `indexPath`, given to `fill(cell, record)`
// when it is a `Cell` and the row holds a record; returned as made either way.
template <class Cell, class Row, class Fill>
std::shared_ptr<uikit::TableViewCell>
cellForRow(uikit::TableView& tableView, const uikit::IndexPath& indexPath, std::string_view identifier,
           const std::vector<std::shared_ptr<Row>>& rows, Fill&& fill) {
  std::shared_ptr<uikit::TableViewCell> cell =
      tableView.dequeueReusableCellWithIdentifier(identifier, indexPath);
  std::shared_ptr<Cell> typed = std::dynamic_pointer_cast<Cell>(cell);
  std::shared_ptr<Row> row = rowAt(rows, indexPath);
  if (typed && row) fill(*typed, *row);
  return cell;
}

} // namespace vod::app
