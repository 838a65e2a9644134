// TableView: rows of cells, asked of a data source.
//
// reloadData asks the data source for the number of sections and rows and fixes those counts until
// the next reload; it then asks for the cell of every row below them, and only those. A table that
// was never reloaded loads itself the first time its controller appears. Cells come from prototypes
// registered by reuse identifier (a new cell each time); an unknown identifier raises. The data
// source and delegate are held weakly. A cell's layout (View::setLayout) runs when the table takes
// the cell, so its frame has the height of what it shows; rows are as tall as their cells.
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/View.h"

#include <optional>

namespace vod::uikit {

class TableView;

class TableViewCell : public View {
 public:
  explicit TableViewCell(std::string reuseIdentifier = {}) : reuseIdentifier_(std::move(reuseIdentifier)) {}
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }

 private:
  std::string reuseIdentifier_;
};

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int64_t numberOfSectionsInTableView(TableView& tableView) { return 1; }
  virtual int64_t tableViewNumberOfRowsInSection(TableView& tableView, int64_t section) = 0;
  virtual std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& tableView,
                                                                        const IndexPath& indexPath) = 0;
};

class TableViewDelegate {
 public:
  virtual ~TableViewDelegate() = default;
  virtual void tableViewDidSelectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {}
};

class TableView : public View {
 public:
  using CellFactory = std::function<std::shared_ptr<TableViewCell>()>;
  using View::View;

  void setDataSource(std::weak_ptr<TableViewDataSource> dataSource);
  void setDelegate(std::weak_ptr<TableViewDelegate> delegate);
  std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
  std::shared_ptr<TableViewDelegate> delegate() const { return delegate_.lock(); }

  // The prototype cell of a reuse identifier: `factory` makes one cell with its outlets.
  void registerPrototype(std::string reuseIdentifier, CellFactory factory);
  // A new cell of the prototype. Raises vod::Exception (NSInternalInconsistencyException) naming
  // the identifier when there is no such prototype.
  std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(std::string_view reuseIdentifier,
                                                                   const IndexPath& indexPath);

  // Fixes the section and row counts from the data source, then asks for each row's cell.
  void reloadData();
  bool hasLoaded() const { return loaded_; }
  int64_t numberOfSections() const { return static_cast<int64_t>(rowCounts_.size()); }
  // The row count fixed by the last reload; 0 for a section outside it.
  int64_t numberOfRowsInSection(int64_t section) const;
  // The cell shown for a row, or nullptr outside the fixed counts.
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(const IndexPath& indexPath) const;
  // The row `cell` is shown for, or nullopt when this table does not show it.
  std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
  // How many times the data source has been asked for a cell (for tests of what is asked).
  uint64_t cellRequests() const { return cellRequests_; }

  void layoutIfNeeded() override;
  std::string describe() const override;

 private:
  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> delegate_;
  std::vector<std::pair<std::string, CellFactory>> prototypes_;
  std::vector<int64_t> rowCounts_;
  std::vector<std::vector<std::shared_ptr<TableViewCell>>> cells_;
  bool loaded_ = false;
  uint64_t cellRequests_ = 0;
};

} // namespace vod::uikit
