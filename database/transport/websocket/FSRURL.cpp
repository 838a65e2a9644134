/*
 * Splits a URL into its parts and rebuilds from them the strings needed to connect and to fill in
 * request headers. parse() returns nullopt as soon as a part breaks a rule, so a value it returns
 * has a non-empty scheme and host and a target that starts with "/". The other methods rely on
 * those checks and make none of their own.
 */
#include "database/transport/websocket/FSRURL.h"

#include "platform/text/Strings.h"

namespace vod {
namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~';
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

} // namespace

std::optional<FSRURL> FSRURL::parse(std::string_view url) {
  // Read as unsigned char so that bytes from 0x80 up are not negative and taken for control
  // characters; after the later checks they can remain only in the target.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  FSRURL result;
  result.scheme = std::string(url.substr(0, schemeEnd));
  for (char c : result.scheme) {
    if (!isSchemeChar(c)) return std::nullopt;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view portText;
  bool hasPort = false;
  // A bracketed host is taken apart separately because its own colons would be read as the start
  // of a port.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(authority.substr(0, close + 1));
    for (char c : authority.substr(1, close - 1)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
            c == '.')) {
        return std::nullopt;
      }
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = authority.find(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
    for (char c : result.host) {
      if (!isHostChar(c)) return std::nullopt;
    }
  }
  if (result.host.empty()) return std::nullopt;
  if (hasPort) {
    // Five digits at most keep the sum far from overflow: 99999 fits in port and is then refused
    // by the range check.
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    if (port != 0) result.port = static_cast<uint16_t>(port);
  }
  if (target.empty()) {
    result.target = "/";
  } else if (target.front() == '?') {
    result.target = "/" + std::string(target);
  } else {
    result.target = std::string(target);
  }
  return result;
}

std::string FSRURL::connectHost() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string FSRURL::hostHeader() const {
  return port ? host + ":" + std::to_string(*port) : host;
}

std::string FSRURL::origin() const {
  std::string lower = toLower(scheme);
  if (lower == "wss") lower = "https";
  if (lower == "ws") lower = "http";
  if (port) return lower + "://" + host + ":" + std::to_string(*port) + "/";
  return lower + "://" + host + "/";
}

} // namespace vod
