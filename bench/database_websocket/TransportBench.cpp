// Websocket client costs, each beside a baseline from the same run:
//  - unmasking 1 MiB read in 2048-byte pieces, against copying it with memcpy;
//  - echo round trips of 100 B and 16 KiB messages through the local backend, our client against
//    a Boost.Beast client, plain and TLS.
#include "backend/Backend.h"
#include "backend/WebSocketEndpoint.h"
#include "database/transport/websocket/FSRFrame.h"
#include "database/transport/websocket/FSRWebSocket.h"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdlib.h>

namespace vod {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kChunk = 2048;

void BM_Unmask1MiBIn2048ByteReads(benchmark::State& state) {
  Bytes data(kMiB, 0x5A);
  const uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    uint64_t offset = 0;
    for (size_t at = 0; at < data.size(); at += kChunk) FSRMaskBytes(data.data() + at, kChunk, key, offset);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Unmask1MiBIn2048ByteReads);

void BM_Baseline_Memcpy1MiBIn2048ByteReads(benchmark::State& state) {
  Bytes source(kMiB, 0x5A);
  Bytes target(kMiB);
  for (auto _ : state) {
    for (size_t at = 0; at < source.size(); at += kChunk)
      std::memcpy(target.data() + at, source.data() + at, kChunk);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Baseline_Memcpy1MiBIn2048ByteReads);

// One echoing backend for the whole run.
struct EchoServer {
  EchoServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    backend::BackendOptions options;
    options.dataDir = dir / "data";
    server = std::make_unique<backend::Backend>(options);
    if (server->start()) std::abort();
    backend::WebSocketBehaviour behaviour;
    behaviour.sendHandshake = false;
    behaviour.echo = true;
    server->webSocketEndpoint().setBehaviour(behaviour);
  }
  ~EchoServer() {
    server->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<backend::Backend> server;
};

EchoServer& echoServer() {
  static EchoServer server;
  return server;
}

class Waiter : public FSRWebSocketDelegate {
 public:
  void webSocketDidReceiveMessage(FSRWebSocket&, const Value&) override { signal(messages_); }
  void webSocketDidOpen(FSRWebSocket&) override { signal(opened_); }
  void webSocketDidFailWithError(FSRWebSocket&, const Error&) override { signal(ended_); }
  void webSocketDidCloseWithCode(FSRWebSocket&, int64_t, const std::optional<std::string>&, bool) override {
    signal(ended_);
  }
  bool waitOpen() { return wait(opened_, 1); }
  bool waitMessages(uint64_t count) { return wait(messages_, count); }

 private:
  void signal(uint64_t& counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  bool wait(uint64_t& counter, uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return counter >= count || ended_ > 0; });
    return counter >= count;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t opened_ = 0;
  uint64_t messages_ = 0;
  uint64_t ended_ = 0;
};

void BM_EchoOurClient(benchmark::State& state) {
  bool secure = state.range(0) != 0;
  size_t size = static_cast<size_t>(state.range(1));
  EchoServer& echo = echoServer();
  uint16_t port = secure ? echo.server->httpsPort() : echo.server->httpPort();
  FSRURLRequest request(std::string(secure ? "wss" : "ws") + "://localhost:" + std::to_string(port) + "/.ws");
  request.trustedCAFile = echo.server->caFile().string();
  auto waiter = std::make_shared<Waiter>();
  auto socket =
      FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("bench.delegate"));
  socket->setDelegate(waiter);
  socket->open();
  if (!waiter->waitOpen()) return state.SkipWithError("cannot connect");
  Value message(std::string(size, 'm'));
  uint64_t sent = 0;
  for (auto _ : state) {
    socket->send(message);
    if (!waiter->waitMessages(++sent)) return state.SkipWithError("connection ended");
  }
  socket->close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_EchoOurClient)
    ->ArgNames({"tls", "bytes"})
    ->Args({0, 100})
    ->Args({0, 16384})
    ->Args({1, 100})
    ->Args({1, 16384})
    ->Iterations(10000)
    ->UseRealTime();

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

template <class Stream>
void echoLoop(benchmark::State& state, beast::websocket::stream<Stream>& ws, size_t size) {
  std::string message(size, 'm');
  beast::flat_buffer buffer;
  ws.text(true);
  for (auto _ : state) {
    ws.write(net::buffer(message));
    ws.read(buffer);
    buffer.consume(buffer.size());
  }
  beast::error_code ignored;
  ws.close(beast::websocket::close_code::normal, ignored);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void BM_Baseline_EchoBeastClient(benchmark::State& state) {
  bool secure = state.range(0) != 0;
  size_t size = static_cast<size_t>(state.range(1));
  EchoServer& echo = echoServer();
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  uint16_t port = secure ? echo.server->httpsPort() : echo.server->httpPort();
  auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
  std::string host = "localhost:" + std::to_string(port);
  try {
    if (secure) {
      ssl::context ctx(ssl::context::tls_client);
      ctx.load_verify_file(echo.server->caFile().string());
      ctx.set_verify_mode(ssl::verify_peer);
      beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
      SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
      ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
      net::connect(beast::get_lowest_layer(ws), endpoints);
      beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
      ws.next_layer().handshake(ssl::stream_base::client);
      ws.handshake(host, "/.ws");
      echoLoop(state, ws, size);
    } else {
      beast::websocket::stream<tcp::socket> ws(ioc);
      net::connect(ws.next_layer(), endpoints);
      ws.next_layer().set_option(tcp::no_delay(true));
      ws.handshake(host, "/.ws");
      echoLoop(state, ws, size);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Baseline_EchoBeastClient)
    ->ArgNames({"tls", "bytes"})
    ->Args({0, 100})
    ->Args({0, 16384})
    ->Args({1, 100})
    ->Args({1, 16384})
    ->Iterations(10000)
    ->UseRealTime();

} // namespace
} // namespace vod
