/*
 * Vets requests before they become transfers, and implements the ordered header list that requests
 * and responses share. Starting a request runs its checks on the caller's thread, in order: URL,
 * method, headers, then the body file. Only a request that passes them all is wrapped in a
 * Transfer and submitted to the shared Engine, so a refusal is returned directly and its
 * completion is never called. The remaining Http functions pass through to that Engine or to the
 * partial-file helpers.
 */
#include "platform/network/Http.h"

#include "platform/network/HttpEngine.h"
#include "platform/network/Url.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace vod {

// ---------------------------------------------------------------------------------------------
// Headers

bool httpHeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds only A to Z, so the result does not depend on the locale: "ETag" equals "etag", while
    // bytes outside ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

// Rebuilds the list in one pass: the first match is replaced in place and later matches are
// dropped. With A:1, B:2, a:3, setting "A" to 9 leaves A:9, B:2. The stored name takes the
// caller's spelling.
void HttpHeaders::set(std::string_view name, std::string_view value) {
  bool placed = false;
  std::vector<Field> out;
  out.reserve(fields_.size() + 1);
  for (auto& field : fields_) {
    if (!httpHeaderNameEquals(field.first, name)) {
      out.push_back(std::move(field));
    } else if (!placed) {
      out.emplace_back(std::string(name), std::string(value));
      placed = true;
    }
  }
  if (!placed) out.emplace_back(std::string(name), std::string(value));
  fields_ = std::move(out);
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return httpHeaderNameEquals(field.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (httpHeaderNameEquals(field.first, name)) return field.second;
  }
  return std::nullopt;
}

namespace {

using detail::Engine;
using detail::isPartialFileOf;
using detail::makeError;
using detail::removePartialFile;
using detail::Transfer;

bool isHeaderTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so NUL has to be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isHeaderTokenChar(c)) return false;
  }
  return true;
}

// A line break would end the field early and turn the rest of the value into another header line.
// An empty value passes.
bool isValidHeaderValue(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Http

Result<std::shared_ptr<HttpTask>> Http::start(HttpRequest request, HttpTaskOptions options,
                                              HttpCompletion completion) {
  using R = Result<std::shared_ptr<HttpTask>>;
  std::optional<Url> url = Url::parse(request.url);
  if (!url) return R(makeError(kURLErrorBadURL, "bad URL", "the URL is not an absolute URL", request.url));
  if (!url->isHttpOrHttps())
    return R(makeError(kURLErrorUnsupportedURL, "unsupported URL", "only http and https are supported",
                       request.url));
  request.url = url->toString();
  // A method follows the same token rule as a header name, so an empty one, or one with a space or
  // line break, is refused.
  if (!isValidHeaderName(request.method))
    return R(makeError(kURLErrorBadURL, "bad URL", "invalid method", request.url));
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      return R(makeError(kURLErrorBadURL, "bad URL", "invalid header field", request.url));
    }
  }
  FILE* file = nullptr;
  int64_t fileSize = 0;
  // Bytes in memory win over a file. Opening the file here lets a missing one be reported by the
  // return value.
  if (!request.bodyData && !request.bodyFile.empty()) {
    file = std::fopen(request.bodyFile.c_str(), "rbe");
    if (!file) {
      int64_t code = errno == ENOENT ? kURLErrorFileDoesNotExist : kURLErrorCannotOpenFile;
      return R(makeError(code, "The file could not be opened.", std::strerror(errno), request.url));
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so type and size belong to the very file opened.
    // This also refuses a directory, which can open for reading.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
      // No Transfer exists yet to take the handle, so this exit must close it.
      std::fclose(file);
      return R(makeError(kURLErrorCannotOpenFile, "The file could not be opened.", "not a regular file",
                         request.url));
    }
    fileSize = st.st_size;
  }
  // The atomic counter gives concurrent callers distinct numbers, starting at 1.
  static std::atomic<uint64_t> nextId{1};
  auto transfer = std::make_shared<Transfer>(nextId++, std::move(request), std::move(options),
                                             std::move(completion), file, fileSize);
  Engine::shared().submit(transfer);
  return R(std::shared_ptr<HttpTask>(transfer));
}

void Http::discardPartialBody(const HttpPartialBody& partial, const std::filesystem::path& destination) {
  // A body held in memory has an empty file path, so there is nothing to remove.
  if (!partial.file.empty() && !destination.empty() && isPartialFileOf(partial.file, destination))
    removePartialFile(partial);
}

void Http::setExtraTrustedCAFile(const std::filesystem::path& path) {
  Engine::shared().setExtraCAFile(path);
}

std::filesystem::path Http::extraTrustedCAFile() {
  return Engine::shared().extraCAFile();
}

size_t Http::activeTransferCount() {
  return Engine::shared().activeCount();
}

} // namespace vod
