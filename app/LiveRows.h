// The rows of a live list of records (users, levels): one row per record id (the row's `id`), in
// the order of the query that lists them. Each child event says which record stands before the one
// it brings (its previous sibling's key), so `order` keeps every child's key in the query's order,
// listed or not, and a row stands after the rows of the records before it. This holds however the
// children come: the first ones from the device's offline store (the record of the signed-in
// person alone, say), the rest from the server. putRow() places a record added or changed (a
// changed record moves where its new value puts it) and lists its row, or unlists it when the
// screen does not show it; dropRow() takes a removed record out. The screens call them from their
// child added, changed and removed listeners, so a list follows the records while it is open.
//
// Thread safety: main queue only, like the screens that own the rows.
#pragma once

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

} // namespace vod::app
