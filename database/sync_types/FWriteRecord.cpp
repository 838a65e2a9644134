/*
 * Stores a write as one of two shapes, told apart by which payload is present: a set fills
 * overwrite_ and leaves merge_ empty, an update does the reverse. The constructors establish this,
 * and description() relies on it when it reads merge_ unchecked. isEqual() and hash() cover the
 * same fields, so equal records hash alike.
 */
#include "database/sync_types/FWriteRecord.h"

#include "platform/text/Error.h"
#include "platform/text/Format.h"

namespace vod {

FWriteRecord::FWriteRecord(FPath path, FNodePtr overwrite, int64_t writeId, bool visible)
    : writeId_(writeId), path_(std::move(path)), overwrite_(std::move(overwrite)), visible_(visible) {
  // Tests the member because the parameter has already been moved from.
  if (!overwrite_) {
    throw Exception(kInvalidArgumentException,
                    "Can't pass nil as overwrite parameter to an overwrite write record");
  }
}

// overwrite_ is left null, which makes isOverwrite() false and overwrite() throw.
FWriteRecord::FWriteRecord(FPath path, FCompoundWrite merge, int64_t writeId)
    : writeId_(writeId), path_(std::move(path)), merge_(std::move(merge)), visible_(true) {}

const FNodePtr& FWriteRecord::overwrite() const {
  if (!overwrite_) throw Exception(kInvalidArgumentException, "Can't get overwrite for merge write record!");
  return overwrite_;
}

bool FWriteRecord::isEqual(const FWriteRecord& other) const {
  if (this == &other) return true;
  if (writeId_ != other.writeId_ || path_ != other.path_ || visible_ != other.visible_) return false;
  if (overwrite_ != other.overwrite_ &&
      !(overwrite_ && other.overwrite_ && overwrite_->isEqual(*other.overwrite_))) {
    return false;
  }
  // Presence must match first, because the next line dereferences other.merge_ whenever this
  // record has a merge.
  if (merge_.has_value() != other.merge_.has_value()) return false;
  return !merge_ || merge_->isEqual(*other.merge_);
}

uint64_t FWriteRecord::hash() const {
  uint64_t h = 527 * static_cast<uint64_t>(writeId_) + path_.hash();
  h = 31 * h + (overwrite_ ? overwrite_->hash() : 0);
  h = 31 * h + (merge_ ? merge_->hash() : 0);
  return 31 * h + (visible_ ? 1 : 0);
}

std::string FWriteRecord::description() const {
  if (overwrite_) {
    return format("FWriteRecord { writeId = %lu, path = %@, overwrite = %@, visible = %d }",
                  static_cast<unsigned long>(writeId_), path_.description(), overwrite_->description(),
                  visible_ ? 1 : 0);
  }
  return format("FWriteRecord { writeId = %lu, path = %@, merge = %@ }", static_cast<unsigned long>(writeId_),
                path_.description(), merge_->description());
}

} // namespace vod
