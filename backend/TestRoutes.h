// Routes for exercising HTTP clients against the local backend:
//   ANY  /test/echo...            200, a JSON object describing the request: "method", "target",
//                                 "path", "query", "secure", "headers" (an array of [name, value]
//                                 in arrival order) and "body" (the body when it is UTF-8) or
//                                 "bodyBase64" (otherwise)
//   ANY  /test/status/<code>      answers <code> (200..599) with the body "status <code>\n"
//                                 (no body for 204 and 304)
//   ANY  /test/redirect/<code>?to=<url>
//                                 answers <code> (301, 302, 303, 307 or 308) with Location <url>
//   ANY  /test/slow?ms=<n>        answers 200 "slow\n" after n milliseconds (at most 60000)
//   ANY  /test/drop               closes the connection without answering
//   ANY  /test/bytes?n=<count>    200, application/octet-stream, <count> bytes (at most 64 MiB):
//                                 byte i is i % 251, so a test can check every byte
// Bad parameters are answered 400.
//
// They exist only in test builds: this file is compiled into the tests and benchmarks that link the
// backend (not into the local-backend program), and adds the routes to every backend through
// setTestRouteHook() (Backend.h) as the program loads.
#pragma once

namespace vod::backend {

class Router;

void registerTestRoutes(Router& router);

} // namespace vod::backend
