// The persistent connection's handling of what the server sends: a connection to the local
// backend's scripted websocket endpoint gets the realtime handshake, then each line of the input as
// one text message (envelopes, counted frames, keep-alives, anything), then a close. Nothing may
// crash or throw, every push the connection hands on has a valid path and valid data, and the
// connection reports its end. It never reconnects: its retry timer is fired by hand only once,
// for the first attempt, so a redirect in the input goes nowhere.
#include "database/model/FValidation.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FPersistentConnection.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/database/transport/ScriptedDatabasePeer.h"
#include "tests/database/transport/TransportTestSupport.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace vod;
using namespace vod::testing;

// What a push the connection hands on must satisfy, whatever the server sent.
void checkHandedOn(const RecordingConnectionDelegate::Event& event) {
  if (event.kind == "data" || event.kind == "merge" || event.kind == "range") {
    FUZZ_CHECK(FValidation::isValidServerPath(event.path));
  }
  if (event.kind == "data") FUZZ_CHECK(FValidation::isValidServerData(event.value));
  if (event.kind == "merge") {
    FUZZ_CHECK(event.value.isDictionary());
    for (const auto& [path, update] : event.value.asDictionary()) {
      FUZZ_CHECK(!path.empty() && FValidation::isValidServerPath(path));
      FUZZ_CHECK(FValidation::isValidServerData(update));
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One backend for the whole run (its folder removed at exit); every input a connection of its own.
  static LocalBackend server;
  static std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("fuzz.database.worker");

  // A fresh host cache: no host a redirect or handshake of an earlier input named is remembered.
  FHostCache::setShared(std::make_shared<InMemoryHostCache>());
  auto config = std::make_shared<VODDatabaseConfig>("", nullptr);
  config->setAuthTokenProvider(std::make_shared<ScriptedTokenProvider>(queue));
  auto repoInfo = std::make_shared<FRepoInfo>("localhost:" + std::to_string(server.backend().httpPort()),
                                              false, "vod-local");
  FPersistentConnectionOptions options;
  options.monitorReachability = false;
  options.observeForeground = false;
  options.clock = std::make_shared<TestClock>(1000.0);
  auto connection = FPersistentConnection::initWithRepoInfo(repoInfo, queue, config, options);
  auto delegate = std::make_shared<RecordingConnectionDelegate>();
  connection->setDelegate(delegate);
  ManualScheduler timer(queue);
  connection->retryHelper()->setScheduler(timer.scheduler());

  queue->sync([&] { connection->open(); });
  FUZZ_CHECK(waitUntil([&] { return timer.count() == 1; }, kConnWait));
  timer.fire(0);
  std::shared_ptr<backend::WebSocketPeer> socket = server.endpoint().waitForPeer(kConnWait);
  FUZZ_CHECK(socket);
  ScriptedDatabasePeer peer(socket);
  FUZZ_CHECK(delegate->waitForCount("connect", 1));

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t end = input.find('\n');
    peer.peer().sendText(std::string(input.substr(0, end)));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  peer.peer().close(1000, "");
  // Every message before the close has been handled once the end is reported.
  FUZZ_CHECK(delegate->waitForCount("disconnect", 1));
  queue->sync([&] { connection->interruptForReason("fuzz_over"); });
  queue->sync([] {});
  for (const auto& event : delegate->events()) checkHandedOn(event);
  FHostCache::setShared(nullptr);
  return 0;
}
