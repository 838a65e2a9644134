/*
 * Chooses a handler for a request from a route table guarded by one mutex, and runs it after that
 * lock is released. handle() looks the route up before anything else, inflates a gzip body within
 * the limit found with it, and then calls the handler or answers that there is none. unrouted()
 * uses the same lookup, so both give the same 404 or 405.
 */
#include "backend/http/Router.h"

#include "backend/http/Gzip.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace vod::backend {
namespace {

bool prefixMatches(std::string_view prefix, std::string_view path) {
  if (!startsWith(path, prefix)) return false;
  // Equal sizes must be ruled out before the index below is read. back() needs a non-empty prefix,
  // which the leading "/" asked of addRoute() ensures.
  if (path.size() == prefix.size() || prefix.back() == '/') return true;
  return path[prefix.size()] == '/';
}

} // namespace

Router::Router(size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

void Router::addRoute(std::string method, std::string pathPrefix, HttpHandler handler,
                      size_t maxInflatedBytes) {
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  for (Route& route : routes_) {
    if (route.method == method && route.prefix == pathPrefix) {
      // Swaps the pointer and leaves the old handler untouched: a request that already matched
      // holds its own reference and finishes with it.
      route.handler = std::move(shared);
      route.maxInflatedBytes = maxInflatedBytes;
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(pathPrefix), std::move(shared), maxInflatedBytes});
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match found;
  std::lock_guard lock(mutex_);
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!prefixMatches(route.prefix, path)) continue;
    // Set before the method is compared, so a path found only under other methods gives 405.
    found.pathKnown = true;
    if (route.method != kAnyMethod && route.method != method) continue;
    // Two matching prefixes of equal length are the same text, so a tie is between an exact method
    // and "*". For GET /log/x, GET on "/log" beats "*" on "/log" in whatever order they were
    // added, but "*" on "/log/x" beats both.
    if (best == nullptr || route.prefix.size() > best->prefix.size() ||
        (route.prefix.size() == best->prefix.size() && best->method == kAnyMethod)) {
      best = &route;
    }
  }
  if (best != nullptr) {
    found.handler = best->handler;
    found.maxInflatedBytes = best->maxInflatedBytes;
  }
  return found;
}

HttpResponse Router::noRoute(bool pathKnown) {
  return pathKnown ? HttpResponse::text(405, "Method not allowed.\n")
                   : HttpResponse::text(404, "Not found.\n");
}

std::optional<HttpResponse> Router::unrouted(std::string_view method, std::string_view path) const {
  Match found = match(method, path);
  if (found.handler) return std::nullopt;
  return noRoute(found.pathKnown);
}

HttpResponse Router::handle(HttpRequest request) const {
  // The route is chosen first, so that a gzip body inflates no further than that route accepts.
  Match found = match(request.method, request.path);
  size_t inflateLimit = maxBodyBytes_;
  if (found.maxInflatedBytes != 0) inflateLimit = std::min(inflateLimit, found.maxInflatedBytes);

  // Runs even when no route was found, so such a request can get 400, 413 or 415 in place of its
  // 404 or 405.
  if (auto encoding = request.header("Content-Encoding")) {
    std::string coding = toLower(trim(*encoding));
    if (coding == "gzip" || coding == "x-gzip") {
      InflateResult inflated = gunzip(request.body, inflateLimit);
      if (inflated.status == InflateStatus::kCorrupt) {
        return HttpResponse::text(400, "The gzip body is corrupt.\n");
      }
      if (inflated.status == InflateStatus::kTooLarge) {
        HttpResponse response = HttpResponse::text(413, "The inflated body is too large.\n");
        response.closeConnection = true;
        return response;
      }
      request.body = std::move(inflated.data);
    } else if (!coding.empty() && coding != "identity") {
      return HttpResponse::text(415, "Unsupported content encoding.\n");
    }
  }

  if (!found.handler) return noRoute(found.pathKnown);
  try {
    // No lock is held here, so a slow handler does not hold up other requests and a handler may
    // itself call addRoute().
    return (*found.handler)(request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "local-backend: the handler of %s %s failed: %s\n", request.method.c_str(),
                 request.path.c_str(), e.what());
    return HttpResponse::text(500, "Internal error.\n");
  } catch (...) {
    return HttpResponse::text(500, "Internal error.\n");
  }
}

} // namespace vod::backend
