// VODStorageErrors: every error of the storage client, in "VODStorageErrorDomain", with the
// descriptions of the table in VODStorageErrors.cpp; and the mapping of a failed fetch (an HTTP
// status, or a transport failure of the platform) to those codes.
//
// Thread safety: plain functions.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <optional>

namespace vod {

class VODStorageReference;

inline constexpr const char* kVODStorageErrorDomain = "VODStorageErrorDomain";

enum VODStorageErrorCode : int64_t {
  VODStorageErrorCodeUnknown = -13000,
  VODStorageErrorCodeObjectNotFound = -13010,
  VODStorageErrorCodeBucketNotFound = -13011,
  VODStorageErrorCodeProjectNotFound = -13012,
  VODStorageErrorCodeQuotaExceeded = -13013,
  VODStorageErrorCodeUnauthenticated = -13020,
  VODStorageErrorCodeUnauthorized = -13021,
  VODStorageErrorCodeRetryLimitExceeded = -13030,
  VODStorageErrorCodeNonMatchingChecksum = -13031,
  VODStorageErrorCodeDownloadSizeExceeded = -13032,
  VODStorageErrorCodeCancelled = -13040,
};

// User-info keys of storage errors.
inline constexpr const char* kVODStorageResponseErrorDomainKey = "ResponseErrorDomain";
inline constexpr const char* kVODStorageResponseErrorCodeKey = "ResponseErrorCode";
inline constexpr const char* kVODStorageResponseBodyKey = "ResponseBody";
inline constexpr const char* kVODStorageBucketKey = "bucket";
inline constexpr const char* kVODStorageObjectKey = "object";
inline constexpr const char* kVODStorageProjectKey = "project";
inline constexpr const char* kVODStorageTotalSizeKey = "totalSize";
inline constexpr const char* kVODStorageMaxAllowedSizeKey = "maxAllowedSize";

class VODStorageErrors {
 public:
  static Error errorWithCode(int64_t code);
  // An error of the domain with `code`; its user info is `info` plus the localized description.
  static Error errorWithCode(int64_t code, const std::optional<Dictionary>& info);
  // nullopt for nullopt; else the storage error of a failed fetch on `reference`: 400 -> -13000,
  // 401 -> -13020, 402 -> -13013, 403 -> -13021, 404 -> -13010, anything else -13000. The user
  // info keeps the fetch error's, adds "ResponseErrorDomain", "ResponseErrorCode", "ResponseBody"
  // (when the error carried a body) and the reference's "bucket" and "object". An error that is
  // already a storage error (the authorizer's) is returned unchanged.
  static OptionalError errorWithServerError(const OptionalError& serverError,
                                            const VODStorageReference& reference);

  VODStorageErrors() = delete;
};

} // namespace vod
