// The baseline of the HTTP benchmarks: a blocking libcurl POST on one reused handle, the least a
// client can do to send the same bytes to the same URL over the same TLS connection.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vod::bench {

class RawCurlPost {
 public:
  // `caFile` is the certificate the local backend's TLS is verified against; `headers` are whole
  // header lines ("Content-Type: application/json").
  RawCurlPost(const std::string& url, const std::string& caFile, const std::vector<std::string>& headers);
  ~RawCurlPost();
  RawCurlPost(const RawCurlPost&) = delete;
  RawCurlPost& operator=(const RawCurlPost&) = delete;

  // Posts `size` bytes at `data` and discards the reply body. Returns the HTTP status, or 0 when
  // the transfer itself failed.
  long post(const void* data, std::size_t size);
  long post(const std::string& body) { return post(body.data(), body.size()); }

 private:
  void* easy_;
  void* headers_;
  std::string caFile_;
};

} // namespace vod::bench
