// The local backend's realtime database service: one connection per input, each line of the input
// one text message from the client (requests, counted frames, keep-alives, anything). Nothing may
// crash, the connection never holds more than its bounds, and closing it leaves nothing behind.
#include "backend/database/DatabaseService.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxListens = 20;
constexpr size_t kMaxOnDisconnect = 20;
constexpr size_t kMaxHeldBytes = 16 * 1024;

// One service for the whole run, its store in a temporary folder removed at exit.
struct Service {
  Service() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-fuzz-database-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    vod::backend::DatabaseServiceOptions options;
    options.maxListensPerConnection = kMaxListens;
    options.maxOnDisconnectPerConnection = kMaxOnDisconnect;
    options.maxHeldBytesPerConnection = kMaxHeldBytes;
    service = std::make_shared<vod::backend::DatabaseService>(options);
    service->setLogSink([](const std::string&) {});
    if (service->open(folder)) std::abort();
    if (service->setRules({{"/", "true", "true"}})) std::abort();
  }
  ~Service() {
    service->close();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  std::shared_ptr<vod::backend::DatabaseService> service;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service fixture;
  static uint64_t nextPeer = 1;
  vod::backend::DatabaseService& service = *fixture.service;
  auto peer = std::make_shared<vod::backend::WebSocketPeer>(nextPeer++, "/.ws?v=5&ns=vod-local",
                                                            vod::backend::HeaderList{}, false);
  service.didOpen(peer);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    service.didReceive(peer, vod::backend::WebSocketMessage{false, std::string(line)});
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  for (const std::string& session : service.sessions()) {
    std::optional<vod::backend::DatabaseService::Holding> held = service.holding(session);
    if (!held) continue;
    FUZZ_CHECK(held->listens <= kMaxListens);
    FUZZ_CHECK(held->onDisconnect <= kMaxOnDisconnect);
    FUZZ_CHECK(held->bytes <= kMaxHeldBytes);
  }
  service.didClose(peer, "");
  FUZZ_CHECK(service.sessions().empty());
  return 0;
}
