// VODMutableData: the editable view of data that a transaction's update block receives. Every view
// made from another shares its snapshot holder, so a write through a child view changes what the
// parent reads. VODTransactionResult: what the update block returns: commit this data, or abort.
//
// Not locked: a view and the views made from it are used on one thread at a time.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "platform/text/Value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class FSnapshotHolder;
class VODMutableData;

// Yields the child views of a view in priority order.
class VODMutableDataEnumerator {
 public:
  VODMutableDataEnumerator(FNamedNodeEnumerator inner, std::shared_ptr<FSnapshotHolder> holder, FPath prefix)
      : inner_(std::move(inner)), holder_(std::move(holder)), prefix_(std::move(prefix)) {}
  std::optional<VODMutableData> nextObject();

 private:
  FNamedNodeEnumerator inner_;
  std::shared_ptr<FSnapshotHolder> holder_;
  FPath prefix_;
};

class VODMutableData {
 public:
  // A new holder whose root is `node`, viewed at the empty path.
  explicit VODMutableData(const FNodePtr& node);
  VODMutableData(FPath prefixPath, std::shared_ptr<FSnapshotHolder> holder);

  // A view on the same holder at the prefix extended by `path` (empty pieces dropped; not
  // validated).
  VODMutableData childDataByAppendingPath(std::string_view path) const;
  // None at the empty prefix.
  std::optional<VODMutableData> parent() const;
  std::optional<std::string> key() const { return prefixPath_.getBack(); }
  FNodePtr nodeValue() const;
  Value value() const;
  Value priority() const;
  // Replaces the holder's node at the prefix. Throws the value-validation exceptions (name
  // "setValue:").
  void setValue(const Value& value);
  void setPriority(const Value& priority);
  bool hasChildren() const;
  bool hasChildAtPath(std::string_view path) const;
  size_t childrenCount() const;
  VODMutableDataEnumerator children() const;
  // The same holder and equal prefix paths.
  bool isEqualToData(const VODMutableData& other) const;
  std::string description() const;

  const FPath& prefixPath() const { return prefixPath_; }
  const std::shared_ptr<FSnapshotHolder>& data() const { return data_; }

 private:
  std::shared_ptr<FSnapshotHolder> data_;
  FPath prefixPath_;
};

class VODTransactionResult {
 public:
  static VODTransactionResult successWithValue(VODMutableData value) {
    return VODTransactionResult(true, std::move(value));
  }
  static VODTransactionResult abort() { return VODTransactionResult(false, std::nullopt); }

  bool isSuccess() const { return isSuccess_; }
  const std::optional<VODMutableData>& update() const { return update_; }

 private:
  VODTransactionResult(bool success, std::optional<VODMutableData> update)
      : isSuccess_(success), update_(std::move(update)) {}
  bool isSuccess_;
  std::optional<VODMutableData> update_;
};

} // namespace vod
