// The local backend's diagnostics log collector behind its router: any body posted to "/log"
// (gzip-encoded when the first byte is odd, inflated by the router as the server does) is answered
// without a crash, with the upload decoder installed.
#include "backend/http/Router.h"
#include "backend/measurement/ClearlogDecoder.h"
#include "backend/measurement/LogCollector.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vod::backend::LogCollector collector;
  vod::backend::installClearlogDecoder(collector);
  vod::backend::Router router(1 << 20);
  collector.registerRoutes(router);
  vod::backend::HttpRequest request;
  request.method = "POST";
  request.target = request.path = "/log";
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) request.headers.emplace_back("Content-Encoding", "gzip");
  request.headers.emplace_back("Content-Type", "application/x-protobuf");
  auto response = router.handle(request);
  FUZZ_CHECK(response.status == 200 || response.status == 400 || response.status == 413);
  return 0;
}
