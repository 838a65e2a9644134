// Routes HTTP requests to service handlers by method and path prefix.
//
// A route matches a request when its method equals the request's method (or the route takes any
// method) and its prefix equals the request path or is followed in the path by "/" (so "/log"
// matches "/log" and "/log/x" but not "/logs"; a prefix ending in "/" matches everything below it).
// Among matching routes the longest prefix wins, then a route with an exact method over one that
// takes any method. A path that matches only by prefix under other methods is answered 405.
//
// Threading: safe for concurrent use; routes may be added while requests are being served.
#pragma once

#include "backend/http/Http.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod::backend {

class Router {
 public:
  // The method of a route that takes every method.
  static constexpr std::string_view kAnyMethod = "*";

  explicit Router(size_t maxBodyBytes);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. A later route with the same method and prefix replaces the earlier one.
  // `maxInflatedBytes` (0: the router's body limit) caps the inflated body of a gzip request this
  // route answers; a cap above the router's body limit is the body limit.
  // REQUIRES: `pathPrefix` starts with "/".
  void addRoute(std::string method, std::string pathPrefix, HttpHandler handler, size_t maxInflatedBytes = 0);

  // Answers one request: inflates a gzip body (400 when it is corrupt, 413 as soon as it inflates
  // beyond the matching route's cap, or the body limit when no route matches; other content
  // encodings are answered 415), finds the route and runs its handler (404 or 405 when none
  // matches, 500 when the handler throws).
  HttpResponse handle(HttpRequest request) const;
  // The answer handle() gives a request no route takes (404 or 405), known from its method and
  // path alone, so that its body need not be read; nullopt when a route takes it.
  std::optional<HttpResponse> unrouted(std::string_view method, std::string_view path) const;

 private:
  // The route of a request: its handler (null when none) and the cap of its gzip body, and whether
  // some route takes the path under another method.
  struct Match {
    std::shared_ptr<const HttpHandler> handler;
    size_t maxInflatedBytes = 0; // 0: maxBodyBytes_
    bool pathKnown = false;
  };
  Match match(std::string_view method, std::string_view path) const;
  // The answer when no route takes a request: 405 for a known path, else 404.
  static HttpResponse noRoute(bool pathKnown);

  struct Route {
    std::string method;
    std::string prefix;
    std::shared_ptr<const HttpHandler> handler;
    size_t maxInflatedBytes = 0; // 0: maxBodyBytes_
  };

  const size_t maxBodyBytes_;
  mutable std::mutex mutex_;
  std::vector<Route> routes_;
};

} // namespace vod::backend
