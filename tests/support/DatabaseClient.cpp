// The raw wire client: one of the translation units that include Boost.Beast.
#include "tests/support/DatabaseClient.h"

#include "platform/text/Json.h"
#include "platform/text/Strings.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vod::backend {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Shared by the io thread, which runs the handlers, and the test's thread, which waits on
// `changed`. `mutex` guards `frames`, `closed` and `closeCode`; the stream, once the io thread
// runs, is used from its handlers, so other threads post their work to `ioc`.
struct DatabaseClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> frames;
  bool closed = false;
  uint16_t closeCode = 0;

  std::deque<std::string> outgoing; // on the io thread only
  bool writing = false;

  // Each completed read starts the next, so one read is pending until the connection ends or
  // fails. Asio never runs a completion handler inside the call that starts the operation, so
  // calling read() with `mutex` held does not lock it twice.
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      std::lock_guard<std::mutex> lock(mutex);
      if (ec) {
        closed = true;
        closeCode = static_cast<uint16_t>(ws.reason().code);
        changed.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      changed.notify_all();
      read();
    });
  }

  void write(std::string text) {
    net::post(ioc, [this, text = std::move(text)]() mutable {
      outgoing.push_back(std::move(text));
      pump();
    });
  }

  // Beast allows one write at a time, so `writing` holds back later frames until the current one
  // completes. The front string stays in the deque until then because the write's buffer points
  // into it.
  void pump() {
    if (writing || outgoing.empty()) return;
    writing = true;
    ws.text(true);
    ws.async_write(net::buffer(outgoing.front()), [this](beast::error_code ec, size_t) {
      writing = false;
      outgoing.pop_front();
      if (!ec) pump();
    });
  }

  // Frames queued before the connection ended are still handed out; nullopt comes once the queue
  // is empty.
  std::optional<std::string> nextFrame(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [&] { return !frames.empty() || closed; });
    if (frames.empty()) return std::nullopt;
    std::string frame = std::move(frames.front());
    frames.pop_front();
    return frame;
  }
};

// `host` goes into the Host header alone; the connection is made to 127.0.0.1.
DatabaseClient::DatabaseClient(uint16_t port, const std::string& ns, const std::string& host)
    : impl_(std::make_unique<Impl>()) {
  tcp::resolver resolver(impl_->ioc);
  auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
  beast::get_lowest_layer(impl_->ws).connect(endpoints);
  // 256u << 20 is 268435456 bytes, 256 MiB, well above Beast's default limit for a message.
  impl_->ws.read_message_max(256u << 20);
  std::string target = ns.empty() ? "/.ws?v=5" : "/.ws?v=5&ns=" + ns;
  impl_->ws.handshake(host + ":" + std::to_string(port), target);
  // The first read must be pending before the thread starts: run() returns at once when the
  // context has no work.
  impl_->read();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Closing the socket fails the pending read, which starts no other; run() then has no work left
// and returns, which lets join() finish. The thread must end before `impl_` is freed.
DatabaseClient::~DatabaseClient() {
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  });
  impl_->thread.join();
}

// Takes the next message unchecked, so call it before anything else reads. The outer "d" is the
// control message, the inner one its content; null on time-out.
Value DatabaseClient::handshake() {
  std::optional<Value> message = next();
  if (!message) return Value();
  return (*message)["d"]["d"];
}

void DatabaseClient::sendFrame(std::string text) {
  impl_->write(std::move(text));
}

int64_t DatabaseClient::send(const std::string& action, const Value& body) {
  int64_t r = nextRequest_++;
  Value envelope(Dictionary{{"t", "d"}, {"d", Dictionary{{"r", r}, {"a", action}, {"b", body}}}});
  std::string text = writeJson(envelope).value();
  // A longer text goes out as a frame with the number of pieces, then the pieces: "3" is followed
  // by three frames.
  if (utf16Length(text) <= 16384) {
    sendFrame(std::move(text));
  } else {
    std::vector<std::string> pieces = splitUtf16(text, 16384);
    sendFrame(std::to_string(pieces.size()));
    for (std::string& piece : pieces) sendFrame(std::move(piece));
  }
  return r;
}

std::optional<Value> DatabaseClient::next(std::chrono::milliseconds timeout) {
  // One deadline covers the count and all its pieces, so a message in many frames cannot stretch
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  std::optional<std::string> frame = impl_->nextFrame(left());
  if (!frame) return std::nullopt;
  std::string text = *frame;
  // One to four digits worth at least 1 announce pieces: "12" joins the next twelve frames, while
  // "0" is parsed as a message itself. The length limit also keeps std::stoi in range.
  if (text.size() <= 4 && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      std::stoi(text) >= 1) {
    int count = std::stoi(text);
    text.clear();
    for (int i = 0; i < count; ++i) {
      std::optional<std::string> piece = impl_->nextFrame(left());
      if (!piece) return std::nullopt;
      text += *piece;
    }
  }
  Result<Value> parsed = parseJson(text);
  // Text that is not JSON comes back as a string value, so a test can still see it.
  if (!parsed.ok()) return Value(text);
  return parsed.value();
}

std::vector<Value> DatabaseClient::untilReply(int64_t r, std::chrono::milliseconds timeout) {
  std::vector<Value> messages;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<Value> message = next(left);
    if (!message) break;
    messages.push_back(*message);
    // Messages without this "r", such as pushes, are collected and the wait goes on.
    const Value* number = (*message)["d"].find("r");
    if (number && number->asInt64() == r) return messages;
  }
  return {};
}

Value DatabaseClient::call(const std::string& action, const Value& body, std::vector<Value>* pushes) {
  std::vector<Value> messages = untilReply(send(action, body));
  if (messages.empty()) return Value();
  if (pushes) pushes->insert(pushes->end(), messages.begin(), messages.end() - 1);
  return messages.back()["d"]["b"];
}

// Looks without taking a frame: one already queued gives false at once, and the end of the
// connection does not count as a message.
bool DatabaseClient::nothingWithin(std::chrono::milliseconds quiet) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return !impl_->changed.wait_for(lock, quiet, [&] { return !impl_->frames.empty(); });
}

bool DatabaseClient::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; });
}

// Set together with `closed`, so read it after waitClosed() has returned true.
uint16_t DatabaseClient::closeCode() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->closeCode;
}

void DatabaseClient::close() {
  net::post(impl_->ioc,
            [this] { impl_->ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
}

void DatabaseClient::drop() {
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  });
}

// The result can refer into `message`, which must outlive it.
const Value& pushBody(const Value& message, const std::string& action) {
  const Value& data = message["d"];
  if (message["t"] != Value("d") || data["a"] != Value(action)) return Value::null();
  return data["b"];
}

bool isReply(const Value& message) {
  return message["d"].find("r") != nullptr;
}

} // namespace vod::backend
