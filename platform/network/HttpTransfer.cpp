/*
 * Gives an HTTP transfer its error values, its checks on response headers and its naming rule for
 * partial download files. Transfer::beginBody continues an earlier download when contentRangeStart
 * equals the length already held, isContentCoded is false and isPartialFileOf accepts the file.
 * The functions keep no state between calls.
 */
#include "platform/network/HttpTransfer.h"

#include "platform/network/Url.h"

#include <cstring>

namespace vod::detail {

Error makeError(int64_t code, std::string_view description, std::string_view detail, std::string_view url) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey, std::string(description));
  if (!detail.empty()) info.set(kDebugDescriptionKey, std::string(detail));
  if (!url.empty()) info.set(kURLErrorFailingURLKey, redactedUrlForLog(url));
  return Error(kURLErrorDomain, code, std::move(info));
}

bool isSuccessStatus(long status) {
  return status >= 200 && status < 300;
}

// Whether `file` is named as the private partial files of downloads are: ".<name>.partial-XXXXXX".
bool isPartialFileName(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  size_t mark = name.rfind(".partial-");
  // Exactly six characters must follow the mark: ".a.partial-Ab12Cd" has mark 2 and size 2 + 9 + 6
  // = 17. A mark of 1 means nothing stands between the dots, which is refused.
  return name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark > 1 &&
         name.size() == mark + std::strlen(".partial-") + 6;
}

// Whether `file` is one of the partial files of downloads to `destination`.
bool isPartialFileOf(const std::filesystem::path& file, const std::filesystem::path& destination) {
  std::string prefix = "." + destination.filename().string() + ".partial-";
  return file.parent_path() == destination.parent_path() && isPartialFileName(file) &&
         file.filename().string().compare(0, prefix.size(), prefix) == 0;
}

void removePartialFile(const HttpPartialBody& partial) {
  // Unlinks nothing whose name lacks the partial-file form, whatever path was stored.
  if (!partial.file.empty() && isPartialFileName(partial.file)) ::unlink(partial.file.c_str());
}

// The first byte of a "Content-Range: bytes a-b/total" value, or -1.
int64_t contentRangeStart(const std::optional<std::string>& value) {
  if (!value || value->compare(0, 6, "bytes ") != 0) return -1;
  int64_t first = 0;
  size_t i = 6;
  if (i >= value->size() || (*value)[i] < '0' || (*value)[i] > '9') return -1;
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    // Stops before first * 10 + 9 could pass INT64_MAX.
    if (first > (INT64_MAX - 9) / 10) return -1;
    first = first * 10 + ((*value)[i] - '0');
  }
  // "bytes 500-999/1000" gives 500; digits without a following dash give -1.
  return i < value->size() && (*value)[i] == '-' ? first : -1;
}

bool isContentCoded(const HttpHeaders& headers) {
  std::optional<std::string> coding = headers.get("Content-Encoding");
  return coding && !coding->empty() && !httpHeaderNameEquals(*coding, "identity");
}

} // namespace vod::detail
