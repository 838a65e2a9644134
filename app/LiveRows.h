// The rows of a live list of records (users, levels, comments): one row per record id (the row's
// `id`), in the order of the query that lists them. Each child event says which record stands
// before the one it brings (its previous sibling's key), so `order` keeps every child's key in the
// query's order, listed or not, and a row stands after the rows of the records before it. This
// holds however the children come: the first ones from the device's offline store (the record of
// the signed-in person alone, say), the rest from the server. putRow() places a record added or
// changed (a changed record moves where its new value puts it: its changed event comes with the
// same previous key as its moved event) and lists its row, or unlists it when the screen does not
// show it; dropRow() takes a removed record out. The screens call them from their child added,
// changed and removed listeners, so a list follows the records while it is open.
//
// One change of the data may bring several events at once: the database raises them grouped by
// kind (removed, added, moved, changed, each kind in the query's order), and every previous key
// names the sibling of the order after the whole change. Placed one by one, a row can then land
// after a sibling that a later event of the same change moves away (a record renamed and another
// added in one change), and nothing in the events alone tells one change from two. The value event
// of the same query comes after the child events of each change and holds the children in the
// query's order: settleRows() takes that order, so after every change the list stands as the
// query has it. Without a value event (a query the device knows only in part, offline) the rows
// stand where the previous keys put them.
//
// Thread safety: main queue only, like the screens that own the rows.
#pragma once

#include "database/sync/VODDataSnapshot.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vod::app {

// True when a row went.
template <class Row> bool dropRow(std::vector<std::shared_ptr<Row>>& rows, const std::string& id) {
  auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& listed) { return listed->id == id; });
  if (found == rows.end()) return false;
  rows.erase(found);
  return true;
}

// Takes `key` out of `order` and its row (if listed) out of `rows`; true when a row went.
template <class Row>
bool dropRow(std::vector<std::shared_ptr<Row>>& rows, std::vector<std::string>& order,
             const std::string& key) {
  order.erase(std::remove(order.begin(), order.end(), key), order.end());
  return dropRow(rows, key);
}

// Puts `key` right after `previous` in `order` (first when there is none; last when `previous` is
// not known, which a query never sends).
inline void placeKey(std::vector<std::string>& order, const std::string& key,
                     const std::optional<std::string>& previous) {
  order.erase(std::remove(order.begin(), order.end(), key), order.end());
  auto at = order.begin();
  if (previous) {
    // Children mostly come in order: the previous one is looked for from the end.
    auto found = std::find(order.rbegin(), order.rend(), *previous);
    at = found == order.rend() ? order.end() : found.base();
  }
  order.insert(at, key);
}

// The record `key`, standing after `previous` in the query's order, now shows as `row` (its id is
// `key`), or is not listed when `row` is null.
template <class Row>
void putRow(std::vector<std::shared_ptr<Row>>& rows, std::vector<std::string>& order, const std::string& key,
            const std::optional<std::string>& previous, std::shared_ptr<Row> row) {
  placeKey(order, key, previous);
  dropRow(rows, key);
  if (!row) return;
  if (order.back() == key) { // the last in the query's order: the last row
    rows.push_back(std::move(row));
    return;
  }
  std::unordered_map<std::string_view, size_t> rank;
  rank.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
  size_t mine = rank.at(key);
  auto at = std::find_if(rows.begin(), rows.end(), [&](const auto& listed) {
    auto found = rank.find(listed->id);
    return found != rank.end() && found->second > mine;
  });
  rows.insert(at, std::move(row));
}

// The keys of `value`'s children in the query's order (a value event of the list's query).
inline std::vector<std::string> childKeys(const VODDataSnapshot& value) {
  std::vector<std::string> keys;
  keys.reserve(value.childrenCount());
  auto children = value.children();
  while (auto child = children.nextObject()) keys.push_back(child->key().value_or(""));
  return keys;
}

// The query's children are `keys`, in its order (after a change: its value event): `order`
// becomes `keys` and the rows stand in that order; a row whose record is no longer among them
// goes. True when a row moved or went.
template <class Row>
bool settleRows(std::vector<std::shared_ptr<Row>>& rows, std::vector<std::string>& order,
                std::vector<std::string> keys) {
  order = std::move(keys);
  std::unordered_map<std::string_view, size_t> rank;
  rank.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
  std::vector<std::pair<size_t, std::shared_ptr<Row>>> ranked;
  ranked.reserve(rows.size());
  for (auto& row : rows)
    if (auto found = rank.find(row->id); found != rank.end()) ranked.emplace_back(found->second, row);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  bool changed = ranked.size() != rows.size();
  for (size_t i = 0; !changed && i < ranked.size(); ++i) changed = ranked[i].second != rows[i];
  if (!changed) return false;
  rows.clear();
  for (auto& [at, row] : ranked) rows.push_back(std::move(row));
  return true;
}

} // namespace vod::app
