// gzip inflation for request bodies, with a cap on the inflated size.
//
// Independent of the client's gzip (platform/gzip/Gzip.h) on purpose: the backend reads what the
// client's compressor writes, so a fault in either shows up as a failed upload instead of
// cancelling out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vod::backend {

enum class InflateStatus { kOk, kCorrupt, kTooLarge };

struct InflateResult {
  InflateStatus status = InflateStatus::kOk;
  std::string data; // the inflated bytes when kOk
};

// Inflates one or more concatenated gzip members. Fails with kTooLarge as soon as the output would
// exceed `maxOutput` bytes, and with kCorrupt on bad or truncated data or trailing garbage.
InflateResult gunzip(std::string_view compressed, size_t maxOutput);

} // namespace vod::backend
