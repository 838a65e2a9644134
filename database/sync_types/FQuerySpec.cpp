/*
 * Pairs a path with shared parameters and compares both by value.
 */
#include "database/sync_types/FQuerySpec.h"

#include "platform/text/Format.h"

namespace vod {

FQuerySpec::FQuerySpec(FPath path, FQueryParamsPtr params)
    : path_(std::move(path)), params_(std::move(params)) {}

FQuerySpec FQuerySpec::defaultQueryAtPath(const FPath& path) {
  return FQuerySpec(path, FQueryParams::defaultInstance());
}

bool FQuerySpec::isEqual(const FQuerySpec& other) const {
  if (this == &other) return true;
  // Comparing pointers first spares the field-by-field comparison when both queries share one
  // parameters object, as those from defaultQueryAtPath() do.
  return path_ == other.path_ && (params_ == other.params_ || params_->isEqual(*other.params_));
}

std::string FQuerySpec::description() const {
  return format("FQuerySpec (path: %@, params: %@)", path_.description(), params_->description());
}

} // namespace vod
