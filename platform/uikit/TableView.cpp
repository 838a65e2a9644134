/*
 * Keeps a table's rows as real subviews, built in full on reload rather than as they scroll into
 * view. A reload drops the old cells, takes the section and row counts from the data source, then
 * fills a grid indexed by section and row, which the lookups read. The data source typically
 * answers each cell request by calling back into the dequeue method, which runs a registered
 * factory. Layout triggers the first load if none has happened yet.
 */
#include "platform/uikit/TableView.h"

#include "platform/text/Error.h"

namespace vod::uikit {

// Does not itself reload: a table that has already loaded keeps its old cells until reloadData is
// called.
void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource) {
  dataSource_ = std::move(dataSource);
  changed();
}

void TableView::setDelegate(std::weak_ptr<TableViewDelegate> delegate) {
  delegate_ = std::move(delegate);
  changed();
}

void TableView::registerPrototype(std::string reuseIdentifier, CellFactory factory) {
  VOD_UIKIT_DCHECK_MAIN();
  for (auto& entry : prototypes_)
    if (entry.first == reuseIdentifier) {
      entry.second = std::move(factory);
      return;
    }
  prototypes_.emplace_back(std::move(reuseIdentifier), std::move(factory));
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(std::string_view reuseIdentifier,
                                                                            const IndexPath&) {
  VOD_UIKIT_DCHECK_MAIN();
  // An entry whose factory is empty counts as unregistered and ends in the exception below.
  for (auto& entry : prototypes_)
    if (entry.first == reuseIdentifier && entry.second) return entry.second();
  throw Exception(kInternalInconsistencyException,
                  "unable to dequeue a cell with identifier " + std::string(reuseIdentifier) +
                      " - must register a nib or a class for the identifier");
}

void TableView::reloadData() {
  VOD_UIKIT_DCHECK_MAIN();
  // Holds the table for the whole reload, since data source callbacks may release other references
  // to it.
  auto keep = shared_from_this();
  // Set before the callbacks, so a layout they trigger does not start another load. It is set
  // without a data source too, so one attached later needs an explicit reloadData.
  loaded_ = true;
  rowCounts_.clear();
  for (auto& section : cells_)
    for (auto& cell : section)
      if (cell) cell->removeFromSuperview();
  cells_.clear();
  auto source = dataSource_.lock();
  if (source) {
    int64_t sections = std::max<int64_t>(0, source->numberOfSectionsInTableView(*this));
    for (int64_t s = 0; s < sections; ++s)
      rowCounts_.push_back(std::max<int64_t>(0, source->tableViewNumberOfRowsInSection(*this, s)));
    // The counts stand now: cells are asked only below them, whatever the data source holds later.
    for (int64_t s = 0; s < sections; ++s) {
      cells_.emplace_back();
      for (int64_t r = 0; r < rowCounts_[s]; ++r) {
        ++cellRequests_;
        auto cell = source->tableViewCellForRowAtIndexPath(*this, IndexPath{s, r});
        if (cell) {
          cell->setNeedsLayout(); // its lines take the height of the texts it now shows
          addSubview(cell);       // cells lie in the table, so taps and the renderer reach them
        }
        // A null cell still takes its slot, keeping positions equal to row numbers: if row 1 of 3
        // is null, row 2 stays at index 2.
        cells_.back().push_back(std::move(cell));
      }
    }
  }
  changed();
}

int64_t TableView::numberOfRowsInSection(int64_t section) const {
  return section >= 0 && section < numberOfSections() ? rowCounts_[size_t(section)] : 0;
}

std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(const IndexPath& indexPath) const {
  if (indexPath.section < 0 || indexPath.section >= static_cast<int64_t>(cells_.size())) return nullptr;
  const auto& rows = cells_[size_t(indexPath.section)];
  if (indexPath.row < 0 || indexPath.row >= static_cast<int64_t>(rows.size())) return nullptr;
  return rows[size_t(indexPath.row)];
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
  // Matches by address, so null slots never match.
  for (size_t s = 0; s < cells_.size(); ++s)
    for (size_t r = 0; r < cells_[s].size(); ++r)
      if (cells_[s][r].get() == &cell) return IndexPath{static_cast<int64_t>(s), static_cast<int64_t>(r)};
  return std::nullopt;
}

void TableView::layoutIfNeeded() {
  if (!loaded_ && dataSource_.lock()) reloadData();
  View::layoutIfNeeded();
}

std::string TableView::describe() const {
  int64_t rows = 0;
  for (auto count : rowCounts_) rows += count;
  return View::describe() + " rows=" + std::to_string(rows);
}

} // namespace vod::uikit
