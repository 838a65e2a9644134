// FSRURL: the parts of a websocket URL the client needs: scheme, host, port, and the request
// target. Parsing is strict: no user info, a host of letters, digits, ".", "-", "_" and "~" (or an
// IPv6 address in brackets), a decimal port up to 65535, and no control characters or spaces
// anywhere, so nothing from the URL can break the request line or a header.
//
// A plain value; safe to share between threads once made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

struct FSRURL {
  std::string scheme; // as written
  std::string host;   // as written (IPv6 with its brackets)
  // The port when the URL has one; a port of 0 counts as none.
  std::optional<uint16_t> port;
  std::string target; // path and query; "/" when the URL has no path

  static std::optional<FSRURL> parse(std::string_view url);

  // The host to connect to: `host` without IPv6 brackets.
  std::string connectHost() const;
  // The Host header: the host, with ":port" when the URL has a port.
  std::string hostHeader() const;
  // The Origin header: the lower-cased scheme with "wss" as "https" and "ws" as "http",
  // "<scheme>://<host>[:<port>]/".
  std::string origin() const;
};

} // namespace vod
