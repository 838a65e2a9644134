// HttpResponseHead: the status line and header fields of an HTTP/1.x response, parsed from the
// bytes up to and including the blank line that ends them.
//
// The parser is strict: a status line "HTTP/1.<d> <3 digits>[ <reason>]", header lines
// "<token>:<value>" with optional white space around the value, no folded lines, no control
// characters other than horizontal tab in values, every line ended by CR LF. The total size is
// capped; a head that grows beyond the cap is refused without being parsed further.
//
// Thread safety: a plain value; not for concurrent mutation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

class HttpResponseHead {
 public:
  enum class State { kIncomplete, kComplete, kInvalid, kTooLarge };

  static constexpr size_t kDefaultMaxBytes = 16 * 1024;

  explicit HttpResponseHead(size_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}

  // Adds bytes of the head. Bytes after the blank line that ends the head are ignored. Once the
  // state is not kIncomplete, further calls change nothing and return the same state.
  State append(std::string_view bytes);
  State state() const { return state_; }
  bool isComplete() const { return state_ == State::kComplete; }

  // Valid when complete.
  int statusCode() const { return status_; }
  const std::string& reasonPhrase() const { return reason_; }
  // Header fields in arrival order, names as received.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The first field of this name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;

 private:
  bool parse();

  size_t maxBytes_;
  State state_ = State::kIncomplete;
  std::string raw_;
  int status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

} // namespace vod
