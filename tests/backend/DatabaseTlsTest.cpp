// The realtime database over TLS, reached by the app's own websocket client at the database host
// the client configuration names: the two independent websocket implementations check each other.
#include "database/transport/websocket/FSRWebSocket.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/backend/DatabaseFixture.h"

#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>

namespace vod::testing {
namespace {

// Events may arrive on another thread than the one that waits for them, so mutex_ guards all the
// state and each callback changes it under the lock before it notifies.
class Recorder : public FSRWebSocketDelegate {
 public:
  void webSocketDidReceiveMessage(FSRWebSocket&, const Value& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Text that is not JSON is still queued, as an empty Value, so a waiting next() wakes and the
    // test fails on the content rather than on a timeout.
    messages_.push_back(parseJson(message.asString()).valueOr(Value()));
    changed_.notify_all();
  }
  void webSocketDidFailWithError(FSRWebSocket&, const Error& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = error.description();
    changed_.notify_all();
  }
  void webSocketDidCloseWithCode(FSRWebSocket&, int64_t, const std::optional<std::string>&, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool waitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A failure ends the wait too, so true means closed or failed; false means that neither came
    // within kDatabaseWait.
    return changed_.wait_for(lock, kDatabaseWait, [&] { return closed_ || !failure_.empty(); });
  }
  std::optional<Value> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kDatabaseWait, [&] { return !messages_.empty() || !failure_.empty(); }))
      return std::nullopt;
    // Messages queued before a failure are handed out first; only an empty queue turns the failure
    // into a test failure. A timeout returns nullopt without one, so the caller must check the
    // result.
    if (messages_.empty()) {
      ADD_FAILURE() << failure_;
      return std::nullopt;
    }
    Value message = messages_.front();
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Value> messages_;
  std::string failure_;
  bool closed_ = false;
};

class DatabaseTlsTest : public DatabaseTest {};

TEST_F(DatabaseTlsTest, TheAppsWebSocketClientIsServedOverTls) {
  openRules();
  ASSERT_FALSE(db().write(kNamespace, "/greeting", "hola"));
  // The same string, port included, is what the handshake must name as its host below.
  std::string host = "vod-local.db.localhost:" + std::to_string(backend_->httpsPort());
  FSRURLRequest request("wss://" + host + "/.ws?v=5&ns=vod-local");
  request.trustedCAFile = backend_->caFile().string();
  auto recorder = std::make_shared<Recorder>();
  auto socket =
      FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("tls.test"), "Test/5");
  // The delegate is set before open(), so that the handshake cannot arrive with nobody to record
  // it.
  socket->setDelegate(recorder);
  socket->open();

  // The backend sends the handshake unasked; it has to be taken off the queue first, or the next
  // two reads would each be one message off.
  std::optional<Value> handshake = recorder->next();
  ASSERT_TRUE(handshake);
  EXPECT_EQ((*handshake)["d"]["t"], Value("h"));
  EXPECT_EQ((*handshake)["d"]["d"]["h"], Value(host));

  Value listen(Dictionary{
      {"t", "d"}, {"d", Dictionary{{"r", 1}, {"a", "q"}, {"b", Dictionary{{"p", "/greeting"}, {"h", ""}}}}}});
  socket->send(Value(writeJson(listen).value()));
  // The order is part of the check: the value at the path is pushed before the reply to the
  // listen.
  std::optional<Value> data = recorder->next();
  std::optional<Value> reply = recorder->next();
  ASSERT_TRUE(data && reply);
  EXPECT_EQ(pushBody(*data, "d")["d"], Value("hola"));
  EXPECT_EQ((*reply)["d"]["b"]["s"], Value("ok"));
  // Closed before the backend stops, so that no write of the client meets a closed socket.
  socket->close();
  EXPECT_TRUE(recorder->waitClosed());
}

} // namespace
} // namespace vod::testing
