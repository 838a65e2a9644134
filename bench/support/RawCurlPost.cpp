/*
 * Sets up one libcurl easy handle with its fixed options, then sends each body through it, so that
 * later posts can reuse the open connection.
 */
#include "bench/support/RawCurlPost.h"

#include <curl/curl.h>

namespace vod::bench {

RawCurlPost::RawCurlPost(const std::string& url, const std::string& caFile,
                         const std::vector<std::string>& headers)
    : easy_(curl_easy_init()), headers_(nullptr), caFile_(caFile) {
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  headers_ = list;
  CURL* easy = static_cast<CURL*>(easy_);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Claims every byte as taken: libcurl's default would print the body, and a smaller return would
  // fail the transfer.
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
}

RawCurlPost::~RawCurlPost() {
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  curl_easy_cleanup(static_cast<CURL*>(easy_));
}

long RawCurlPost::post(const void* data, std::size_t size) {
  CURL* easy = static_cast<CURL*>(easy_);
  // The size is given because the body may hold zero bytes; libcurl does not copy it, so data must
  // live until perform returns.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
  if (curl_easy_perform(easy) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

} // namespace vod::bench
