// Small file helpers of the local backend's data folder.
//
// Threading: plain functions, safe from any thread for different paths.
#pragma once

#include "backend/http/Http.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vod::backend {

// The error domain of the local backend's start-up failures.
inline constexpr const char* kBackendErrorDomain = "LocalBackend";

// An error of kBackendErrorDomain with `message` as its description.
Error backendError(std::string message);

// Makes sure `folder` is a directory owned by this user with mode `mode`: creates it (and missing
// parents) when absent, tightens its mode when it is wider. Fails on a symbolic link, a
// non-directory or a folder owned by someone else.
OptionalError ensurePrivateDirectory(const std::filesystem::path& folder, mode_t mode = 0700);

// Replaces `path` with `data` atomically, created with exactly `mode` (the platform's
// writeFileAtomically), with failures in kBackendErrorDomain.
OptionalError writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Reads a whole regular file of at most `maxBytes` bytes without following a final symbolic link.
// nullopt when it does not exist, is not a regular file, is larger, or cannot be read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes = 1 << 20);

// A response body read from `length` bytes of the regular file at `path` from `offset`, through a
// descriptor opened now (so the file may be renamed or removed meanwhile); nullptr when it cannot be
// opened or is shorter.
std::shared_ptr<HttpBodySource> openFileBody(const std::filesystem::path& path, uint64_t offset,
                                             uint64_t length);

} // namespace vod::backend
