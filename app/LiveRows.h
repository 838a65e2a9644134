// The rows of a live list of records (users, levels): one row per record id (the row's `id`), in
// the order the records first came. put() replaces a listed record's row where it stands, or adds
// the row at the end; drop() takes a record's row out. The screens call them from their child
// added, changed and removed listeners, so a list follows the records while it is open.
//
// Thread safety: main queue only, like the screens that own the rows.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vod::app {

template <class Row> void putRow(std::vector<std::shared_ptr<Row>>& rows, std::shared_ptr<Row> row) {
  auto found =
      std::find_if(rows.begin(), rows.end(), [&](const auto& listed) { return listed->id == row->id; });
  if (found != rows.end())
    *found = std::move(row);
  else
    rows.push_back(std::move(row));
}

// True when a row went.
template <class Row> bool dropRow(std::vector<std::shared_ptr<Row>>& rows, const std::string& id) {
  auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& listed) { return listed->id == id; });
  if (found == rows.end()) return false;
  rows.erase(found);
  return true;
}

} // namespace vod::app
