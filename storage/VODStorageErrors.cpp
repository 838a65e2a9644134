/*
 * Builds the storage client's errors, each with a readable description made from its code and user
 * info. errorWithServerError translates a failed fetch: it picks a storage code from the response
 * status, adds the response and the object's location to the user info, and hands both to
 * errorWithCode. That method has the text composed and puts it into the same dictionary, so
 * whatever a text quotes must be in the info beforehand.
 */
#include "storage/VODStorageErrors.h"

#include "platform/network/FetcherService.h"
#include "platform/text/Strings.h"
#include "storage/VODStorageReference.h"
#include "storage/VODStorageUtils.h"

namespace vod {

namespace {

// The user-info text under `key` as the description shows it.
std::string infoText(const Dictionary& info, const char* key) {
  // A missing entry and an explicit null both read "(null)", so a description can be composed even
  // when the caller gave no info.
  const Value* value = info.find(key);
  if (!value || value->isNull()) return "(null)";
  return value->isString() ? value->asString() : value->description();
}

// Differs from infoText in its word for a missing entry: "unknown", which fits the sentence about
// sizes.
std::string sizeText(const Dictionary& info, const char* key) {
  const Value* value = info.find(key);
  if (!value) return "unknown";
  return value->isString() ? value->asString() : value->description();
}

// Zero means that no length was announced, so 0, "0" and an empty text all count as unknown. The
// download task stores 0 when its fetcher is already gone.
bool totalSizeKnown(const Dictionary& info) {
  const Value* value = info.find(kVODStorageTotalSizeKey);
  if (!value) return false;
  if (value->isString()) return !value->asString().empty() && value->asString() != "0";
  if (value->isNumber()) return value->asDouble() != 0;
  return true;
}

// Relies on the caller for the info entries each code needs; a missing one shows up as a
// placeholder in the text, not as a failure. Codes without a case of their own get the general
// text at the end.
std::string descriptionFor(int64_t code, const Dictionary& info) {
  switch (code) {
  case VODStorageErrorCodeObjectNotFound:
    return "Object " + infoText(info, kVODStorageObjectKey) + " does not exist.";
  case VODStorageErrorCodeBucketNotFound:
    return "Bucket " + infoText(info, kVODStorageBucketKey) + " does not exist.";
  case VODStorageErrorCodeProjectNotFound:
    return "Project " + infoText(info, kVODStorageProjectKey) + " does not exist.";
  case VODStorageErrorCodeQuotaExceeded:
    return "Quota for bucket " + infoText(info, kVODStorageBucketKey) + " exceeded, please view quota on " +
           VODStorageUtils::consoleAddress() + ".";
  case VODStorageErrorCodeUnauthenticated:
    return "User is not authenticated, please authenticate using Rivudiza Authentication and try again.";
  case VODStorageErrorCodeUnauthorized:
    return "User does not have permission to access ds://" + infoText(info, kVODStorageBucketKey) + "/" +
           infoText(info, kVODStorageObjectKey) + ".";
  case VODStorageErrorCodeRetryLimitExceeded:
    return "Max retry time for operation exceeded, please try again.";
  case VODStorageErrorCodeNonMatchingChecksum:
    return "Uploaded/downloaded object object has checksum: client checksum which does not match server "
           "checksum: server checksum. Please retry the upload/download.";
  case VODStorageErrorCodeDownloadSizeExceeded: {
    bool known = totalSizeKnown(info);
    std::string total = known ? sizeText(info, kVODStorageTotalSizeKey) : "unknown";
    std::string max = known ? sizeText(info, kVODStorageMaxAllowedSizeKey) : "unknown";
    return "Attempeted to download object with size of " + total +
           " bytes, which exceeds the maximum size of " + max +
           " bytes. Consider raising the maximum download size, or using [VODStorageReference writeToFile:]";
  }
  case VODStorageErrorCodeCancelled:
    return "User cancelled the upload/download.";
  default:
    return "An unknown error occurred, please check the server response.";
  }
}

} // namespace

Error VODStorageErrors::errorWithCode(int64_t code) {
  return errorWithCode(code, std::nullopt);
}

Error VODStorageErrors::errorWithCode(int64_t code, const std::optional<Dictionary>& info) {
  // A copy, so the caller's dictionary stays as it was.
  Dictionary userInfo = info.value_or(Dictionary());
  // The text is composed from the info before it is stored there. For a translated server error it
  // takes the place of any description the fetcher had supplied under this key.
  userInfo.set(kLocalizedDescriptionKey, Value(descriptionFor(code, userInfo)));
  return Error(kVODStorageErrorDomain, code, std::move(userInfo));
}

OptionalError VODStorageErrors::errorWithServerError(const OptionalError& serverError,
                                                     const VODStorageReference& reference) {
  if (!serverError) return std::nullopt;
  // Already a storage error (the authorizer's -13020 for a failed token fetch): kept as it is, so
  // the caller learns why no request went out.
  if (serverError->domain == kVODStorageErrorDomain) return serverError;
  int64_t code = VODStorageErrorCodeUnknown;
  // Only the number is looked at, not the error's domain. HTTP 403 gives Unauthorized, while HTTP
  // 500 and a connection failure such as -1009 both end as Unknown. A 404 is always reported as a
  // missing object; this switch never yields the codes for a missing bucket or project.
  switch (serverError->code) {
  case 400:
    code = VODStorageErrorCodeUnknown;
    break;
  case 401:
    code = VODStorageErrorCodeUnauthenticated;
    break;
  case 402:
    code = VODStorageErrorCodeQuotaExceeded;
    break;
  case 403:
    code = VODStorageErrorCodeUnauthorized;
    break;
  case 404:
    code = VODStorageErrorCodeObjectNotFound;
    break;
  default:
    code = VODStorageErrorCodeUnknown;
    break;
  }
  // Starts from the server error's own info, so its details survive the translation. The original
  // domain and code are added because several codes collapse into Unknown and could not be told
  // apart otherwise.
  Dictionary info = serverError->userInfo;
  info.set(kVODStorageResponseErrorDomainKey, Value(serverError->domain));
  info.set(kVODStorageResponseErrorCodeKey, Value(serverError->code));
  // Without status data no body entry is added at all.
  if (const Value* data = serverError->userInfo.find(kFetcherStatusDataKey)) {
    std::string text;
    bool decoded = false;
    if (data->isData()) {
      text.assign(data->asData().begin(), data->asData().end());
      // Bytes count as text only if they are valid UTF-8. Other bytes, or a value that is neither
      // data nor string, give the fixed sentence instead.
      decoded = isValidUtf8(text);
    } else if (data->isString()) {
      text = data->asString();
      decoded = true;
    }
    info.set(kVODStorageResponseBodyKey, Value(decoded ? text : std::string("No Response from Server.")));
  }
  info.set(kVODStorageBucketKey, Value(reference.bucket()));
  info.set(kVODStorageObjectKey, Value(reference.fullPath()));
  return errorWithCode(code, info);
}

} // namespace vod
