#include "bench/support/RawPutToPush.h"

#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "bench/support/HandOffThread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace vod::bench {
namespace {

std::string request(int64_t number, const std::string& action, const std::string& body) {
  return R"({"t":"d","d":{"r":)" + std::to_string(number) + R"(,"a":")" + action + R"(","b":)" + body + "}}";
}

// Reads until the reply to request `number`; pushes before it are skipped.
bool readReply(BeastWebSocketClient& client, int64_t number) {
  std::string mark = R"("r":)" + std::to_string(number) + ",";
  for (;;) {
    std::optional<std::string> message = client.read();
    if (!message) return false;
    if (message->find(mark) != std::string::npos) return true;
  }
}

} // namespace

std::unique_ptr<BeastWebSocketClient> RawPutToPush::connectAs(backend::Backend& backend,
                                                              const std::string& uid) {
  auto client =
      std::make_unique<BeastWebSocketClient>(backend.httpPort(), false, "", "/.ws?v=5&ns=vod-local");
  if (!client->read()) return nullptr; // the handshake
  std::string token = backend.database().mintIdToken(uid);
  if (!client->write(request(1, "auth", R"({"cred":")" + token + R"("})")) || !readReply(*client, 1))
    return nullptr;
  return client;
}

std::string RawPutToPush::open(backend::Backend& backend) {
  if (backend.database().write("vod-local", "/bench/value", Value(0))) return "no write";
  try {
    writer_ = connectAs(backend, "writer");
    reader_ = connectAs(backend, "reader");
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!writer_ || !reader_) return "cannot connect";
  if (!reader_->write(request(2, "q", R"({"p":"/bench","h":""})")) || !readReply(*reader_, 2))
    return "no listen";
  return "";
}

std::string RawPutToPush::putAndWaitForPush() {
  writer_->write(request(++number_, "p", R"({"p":"/bench/value","d":)" + std::to_string(++value_) + "}"));
  if (!reader_->read()) return "no push";
  if (!readReply(*writer_, number_)) return "no reply";
  return "";
}

std::string RawPutToPush::putsThroughHandOffs(benchmark::State& state, int queues) {
  const benchmark::IterationCount count = state.max_iterations;
  auto worker = std::make_unique<HandOffThread>(); // writes the puts, the first to take each push
  std::vector<std::unique_ptr<HandOffThread>> onward;
  for (int i = 1; i < queues; ++i) onward.push_back(std::make_unique<HandOffThread>());
  DoneSignal pushed;
  std::function<void(size_t)> handOn = [&](size_t next) {
    if (next == onward.size()) return pushed.signal();
    onward[next]->post([&handOn, next] { handOn(next + 1); });
  };
  std::atomic<bool> readFailed{false};
  // The network thread: the reader's socket is only ever read here, once for each put to come.
  std::thread network([&] {
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      if (!reader_->read()) {
        readFailed = true;
        pushed.signal();
        return;
      }
      worker->post([&handOn] { handOn(0); });
    }
  });
  std::string error;
  for (auto _ : state) {
    pushed.reset();
    int64_t number = ++number_;
    std::string put = request(number, "p", R"({"p":"/bench/value","d":)" + std::to_string(++value_) + "}");
    // The writer is used by the worker until the push has come through it, then here.
    worker->post([this, put = std::move(put)] { writer_->write(put); });
    pushed.wait();
    if (readFailed) {
      error = "no push";
      break;
    }
    if (!readReply(*writer_, number)) {
      // The network thread still waits for pushes that will never come: nothing to end it with.
      std::fprintf(stderr, "raw put to push: no reply to put %lld\n", static_cast<long long>(number));
      std::abort();
    }
  }
  network.join();
  // Joined before what their last tasks use goes: a thread may still be returning from the task
  // that woke this one.
  onward.clear();
  worker.reset();
  return error;
}

void RawPutToPush::close() {
  if (writer_) writer_->close();
  if (reader_) reader_->close();
}

} // namespace vod::bench
