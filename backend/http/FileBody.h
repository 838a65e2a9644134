// A response body read from a file of the data folder as the connection takes it.
//
// Threading: openFileBody is a plain function; the body it gives is read as any HttpBodySource.
#pragma once

#include "backend/http/Http.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace vod::backend {

// A response body read from `length` bytes of the regular file at `path` from `offset`, through a
// descriptor opened now (so the file may be renamed or removed meanwhile); nullptr when it cannot be
// opened or is shorter.
std::shared_ptr<HttpBodySource> openFileBody(const std::filesystem::path& path, uint64_t offset,
                                             uint64_t length);

} // namespace vod::backend
