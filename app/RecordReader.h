// RecordReader: typed reads of one database record (a snapshot's value) for building a row model.
// Each read of a required field that is missing or of the wrong type marks the record bad; valid()
// then logs one line naming the record and the first bad field, and answers false, so the caller
// skips the record instead of showing a half-filled row.
//
// Thread safety: a reader is used on one thread; logging goes to standard output.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod::app {

class RecordReader {
 public:
  RecordReader(std::string key, Value value);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // A required text field; "" when bad.
  std::string text(std::string_view field);
  // An optional text field: "" when missing or not a text (never marks the record bad).
  std::string optionalText(std::string_view field) const;
  // A required whole number (an integer, or a double with no fraction); 0 when bad.
  int64_t integer(std::string_view field);

  // True when every required read succeeded; otherwise logs one line (once) and answers false.
  bool valid();

  const std::string& key() const { return key_; }

 private:
  void fail(std::string_view field, std::string_view expected);

  std::string key_;
  Value value_; // a copy: the reader may outlive the snapshot it was made from
  const Value* dictionary_ = nullptr;
  std::optional<std::string> firstFault_;
  bool logged_ = false;
};

} // namespace vod::app
