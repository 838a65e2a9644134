/*
 * Looks fields up by name in one held value and notes the earliest fault, so callers make all
 * their required reads first and ask valid() last.
 */
#include "app/RecordReader.h"

#include <cmath>
#include <iostream>

namespace vod::app {

RecordReader::RecordReader(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {
  // dictionary_ points into this object's own value_, so a memberwise copy would point into the
  // original. For a non-dictionary it stays null, every lookup finds nothing, and the fault set
  // here outlasts those of later reads.
  if (value_.isDictionary())
    dictionary_ = &value_;
  else
    firstFault_ = "it is not a record";
}

void RecordReader::fail(std::string_view field, std::string_view expected) {
  if (!firstFault_) firstFault_ = "field \"" + std::string(field) + "\" is not " + std::string(expected);
}

std::string RecordReader::text(std::string_view field) {
  const Value* found = dictionary_ ? dictionary_->find(field) : nullptr;
  if (!found || !found->isString()) {
    fail(field, "a text");
    return {};
  }
  return found->asString();
}

std::string RecordReader::optionalText(std::string_view field) const {
  const Value* found = dictionary_ ? dictionary_->find(field) : nullptr;
  return found && found->isString() ? found->asString() : std::string();
}

int64_t RecordReader::integer(std::string_view field) {
  const Value* found = dictionary_ ? dictionary_->find(field) : nullptr;
  if (found && found->isInteger()) return found->asInt64();
  if (found && found->isDouble()) {
    double number = found->asDouble();
    // Below 9.0e15, under 2^53, doubles hold whole numbers exactly and the cast cannot overflow:
    // 3.0 gives 3, while 3.5 and NaN fail.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15)
      return static_cast<int64_t>(number);
  }
  fail(field, "a whole number");
  return 0;
}

bool RecordReader::valid() {
  if (!firstFault_) return true;
  if (!logged_) {
    logged_ = true;
    std::cout << "Skipping record " << key_ << ": " << *firstFault_ << std::endl;
  }
  return false;
}

} // namespace vod::app
