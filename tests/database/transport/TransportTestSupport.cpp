/*
 * Lets a test drive a websocket client against either a real backend in its own temporary folder
 * or a raw TCP peer that handles the handshake and frames byte by byte. Socket reports arrive
 * through the delegate callbacks, which store them under one mutex and wake the waiting calls. On
 * the raw side, acceptUpgrade comes first, then answer, then frames. Bytes received beyond the
 * request stay in pending_, which later reads empty before touching the socket.
 */
#include "tests/database/transport/TransportTestSupport.h"

#include "platform/crypto/Crypto.h"
#include "platform/threads/DispatchQueue.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vod::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs this writable string, and path_ is
  // taken only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "vod-transport-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which matters inside a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

LocalBackend::LocalBackend(bool realtimeDatabase) {
  backend::BackendOptions options;
  options.dataDir = dir_.path() / "data";
  options.realtimeDatabase = realtimeDatabase;
  backend_ = std::make_unique<backend::Backend>(options);
  // When start fails, the throw leaves the object unconstructed, so the destructor and its stop()
  // do not run; the members are still destroyed.
  if (OptionalError error = backend_->start()) throw std::runtime_error(error->localizedDescription());
}

LocalBackend::~LocalBackend() {
  // Runs before the members go: backend_ is then destroyed ahead of dir_, so the data folder
  // outlives the backend using it.
  backend_->stop();
}

std::string LocalBackend::url(bool secure, const std::string& host) const {
  uint16_t port = secure ? backend_->httpsPort() : backend_->httpPort();
  return std::string(secure ? "wss" : "ws") + "://" + host + ":" + std::to_string(port) +
         "/.ws?v=5&ns=vod-local";
}

void RecordingDelegate::webSocketDidReceiveMessage(FSRWebSocket&, const Value& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(message);
  changed_.notify_all();
}

void RecordingDelegate::webSocketDidOpen(FSRWebSocket&) {
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = true;
  changed_.notify_all();
}

void RecordingDelegate::webSocketDidFailWithError(FSRWebSocket&, const Error& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = error;
  // Failures and closes share this counter, so a socket that reports its end twice shows up as 2
  // even though failure_ and close_ each keep only the latest value.
  ++endReports_;
  changed_.notify_all();
}

void RecordingDelegate::webSocketDidCloseWithCode(FSRWebSocket&, int64_t code,
                                                  const std::optional<std::string>& reason, bool wasClean) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_ = Close{code, reason, wasClean};
  ++endReports_;
  changed_.notify_all();
}

bool RecordingDelegate::waitForOpen() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An end report also wakes the wait, so a refused handshake returns false at once instead of
  // after kWait. A socket that opened and has already ended still gives true.
  return changed_.wait_for(lock, kWait, [&] { return opened_ || endReports_ > 0; }) && opened_;
}

bool RecordingDelegate::waitForEnd() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWait, [&] { return endReports_ > 0; });
}

std::optional<Value> RecordingDelegate::nextMessage() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, kWait, [&] { return messages_.size() > nextMessage_ || endReports_ > 0; })) {
    return std::nullopt;
  }
  // Messages that arrived before the end are still handed out one by one; nullopt comes only once
  // the cursor has caught up with them.
  if (messages_.size() <= nextMessage_) return std::nullopt;
  return messages_[nextMessage_++];
}

bool RecordingDelegate::opened() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

std::optional<Error> RecordingDelegate::failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::optional<RecordingDelegate::Close> RecordingDelegate::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_;
}

int RecordingDelegate::endReports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return endReports_;
}

std::shared_ptr<FSRWebSocket> makeSocket(const std::string& url,
                                         const std::shared_ptr<RecordingDelegate>& delegate,
                                         const std::string& caFile) {
  FSRURLRequest request(url);
  request.trustedCAFile = caFile;
  auto socket =
      FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("test.delegate"));
  socket->setDelegate(delegate);
  return socket;
}

// ---- raw peer ------------------------------------------------------------------------------------

RawPeer::RawPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still zero here, so the kernel picks a free one, and getsockname reads
  // it back below.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

RawPeer::~RawPeer() {
  closeConnection();
  if (listener_ >= 0) ::close(listener_);
}

namespace {

// Waits until `fd` is readable, for at most kWait in all. A signal the process catches meanwhile
// (a fuzzing engine's timer, a profiler's) interrupts poll() without ending the wait.
bool waitReadable(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (true) {
    // Recomputed from the fixed deadline on each pass, so repeated signals cannot stretch the
    // wait. Less than a whole millisecond left rounds down to 0 and counts as a time-out.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 1) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

ssize_t receive(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

} // namespace

std::string RawPeer::acceptUpgrade() {
  if (!waitReadable(listener_)) return {};
  do {
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (connection_ < 0 && errno == EINTR);
  if (connection_ < 0) return {};
  while (pending_.find("\r\n\r\n") == std::string::npos) {
    if (!waitReadable(connection_)) return {};
    char buffer[4096];
    ssize_t n = receive(connection_, buffer, sizeof buffer);
    if (n <= 0) return {};
    pending_.append(buffer, static_cast<size_t>(n));
  }
  // The 4 covers the blank line's own characters, so the request keeps them and whatever followed
  // stays in pending_ for read().
  size_t end = pending_.find("\r\n\r\n") + 4;
  std::string request = pending_.substr(0, end);
  pending_.erase(0, end);
  return request;
}

void RawPeer::answer(const std::string& request, int status, std::optional<std::string> acceptOverride) {
  std::string key;
  size_t at = request.find("Sec-WebSocket-Key: ");
  // 19 is the length of the header name with its colon and space; the match is case-sensitive, and
  // without it key stays empty.
  if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  std::string accept =
      acceptOverride ? *acceptOverride : base64Encode(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
  std::string response = "HTTP/1.1 " + std::to_string(status) +
                         " Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         accept + "\r\n\r\n";
  write(response);
}

void RawPeer::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error, which ends the loop quietly, instead of a SIGPIPE that would kill
    // the process.
    ssize_t n = ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string RawPeer::read(size_t count) {
  std::string out;
  size_t fromPending = std::min(count, pending_.size());
  out = pending_.substr(0, fromPending);
  pending_.erase(0, fromPending);
  while (out.size() < count) {
    if (!waitReadable(connection_)) break;
    char buffer[65536];
    // Asks for no more than is still missing, so bytes of the next frame stay in the socket.
    ssize_t n = receive(connection_, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::pair<uint8_t, std::string>> RawPeer::readFrame(std::string* rawHeader) {
  std::string head = read(2);
  if (head.size() < 2) return std::nullopt;
  // The low seven bits hold the length up to 125; 126 and 127 announce two or eight big-endian
  // length bytes instead. For example, 126 followed by 01 00 gives 256.
  uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
  std::string extended;
  if (length == 126) extended = read(2);
  if (length == 127) extended = read(8);
  if (length >= 126) {
    length = 0;
    for (char c : extended) length = (length << 8) | static_cast<uint8_t>(c);
  }
  std::string key = (static_cast<uint8_t>(head[1]) & 0x80) ? read(4) : std::string();
  if (rawHeader) *rawHeader = head + extended + key;
  std::string payload = read(length);
  if (payload.size() < length) return std::nullopt;
  // Unmasks by XOR with the four key bytes in rotation; an unmasked frame has an empty key and
  // skips the loop.
  for (size_t i = 0; i < payload.size() && key.size() == 4; ++i) payload[i] ^= key[i % 4];
  return std::make_pair(static_cast<uint8_t>(head[0] & 0x0F), payload);
}

void RawPeer::closeConnection() {
  if (connection_ >= 0) {
    ::close(connection_);
    connection_ = -1;
  }
}

void RawPeer::finish() {
  if (connection_ < 0) return;
  ::shutdown(connection_, SHUT_WR);
  pending_.clear();
  // Unread input at close can make TCP reset the connection and cost the client bytes it has not
  // read yet, so the input is drained first. Each chunk received starts a new kWait.
  while (waitReadable(connection_)) {
    char buffer[4096];
    if (receive(connection_, buffer, sizeof buffer) <= 0) break;
  }
  closeConnection();
}

std::string serverFrame(uint8_t opcode, const std::string& payload, bool fin) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // Picks the shortest length form: 5 bytes give 05, 200 give 126 00 C8, and 70000 give 127
  // followed by 00 00 00 00 00 01 11 70.
  if (payload.size() <= 125) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(126);
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size()));
  } else {
    frame.push_back(127);
    for (int i = 7; i >= 0; --i)
      frame.push_back(static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * i)));
  }
  return frame + payload;
}

} // namespace vod::testing
