// Boost.Asio is included here only (with HttpServer.cpp and WebSocketEndpoint.cpp).
#include "backend/push/PushGateway.h"

#include "backend/datafolder/Files.h"
#include "backend/http/Listen.h"
#include "backend/http/Router.h"
#include "backend/push/PushGatewayStore.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <openssl/crypto.h>
#include <set>
#include <thread>

namespace vod::backend {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Checked against an incoming length prefix before any memory is set aside for the body; outgoing
// frames are not measured against it.
constexpr size_t kMaxFrameBytes = 64 * 1024;
constexpr size_t kTokenBytes = 32;
constexpr size_t kSecretBytes = 32;
constexpr const char* kFolderName = "push-gateway";
constexpr const char* kServerKeyFileName = "server-key";
constexpr const char* kPortFileName = "port";
// What the queue keeps for devices that are away: each device's 100 most recent notifications and
// all devices' 20,000 most recent; past either the oldest go.
constexpr size_t kMaxQueuedPerDevice = 100;
constexpr size_t kMaxQueued = 20000;

// A frame is a 4-byte big-endian length followed by that many bytes of JSON, the same form
// readHeader() takes apart. For 300 bytes of JSON (0x12c) the prefix is 00 00 01 2c.
std::string frameOf(const Dictionary& message) {
  std::string json = writeJson(Value(message)).value();
  std::string frame(4, '\0');
  uint32_t size = static_cast<uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  return frame + json;
}

// The lengths must match first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the bytes differ, which an ordinary comparison would
// reveal.
bool equalSecrets(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The device token (64 lowercase hex digits) named by a push token "p_<hex>" or "s_<hex>".
std::optional<std::string> deviceOfPushToken(std::string_view pushToken) {
  // Two characters of prefix and two hex digits for each of the 32 bytes: exactly 66 characters.
  if (pushToken.size() != 2 + 2 * kTokenBytes ||
      (pushToken.substr(0, 2) != "p_" && pushToken.substr(0, 2) != "s_"))
    return std::nullopt;
  // Decoding and encoding again rejects non-hex text and yields the spelling registerDevice()
  // stored, so the result can be used directly as a key into the store and the session map.
  std::optional<Bytes> bytes = hexDecode(pushToken.substr(2));
  if (!bytes) return std::nullopt;
  return hexEncode(*bytes);
}

// The name is pasted in without escaping, so it must hold nothing that JSON would need escaped.
HttpResponse jsonError(int status, const char* error) {
  return HttpResponse::json(status, std::string("{\"error\":\"") + error + "\"}");
}

} // namespace

class GatewaySession;

// State shared by the gateway, the accept loop and the sessions, each holding a shared_ptr, so a
// session's destructor can still call detach(). The mutex guards the store, the server key, the
// limits and the session map. helloTimeout is read without it, which works because start() sets it
// before the network thread exists.
struct PushGateway::Impl {
  explicit Impl(PushTokenLookup lookup) : lookup(std::move(lookup)) {}

  // The session of `device` now, replacing (and closing) an older one.
  void attach(const std::string& device, const std::shared_ptr<GatewaySession>& session);
  // `session` serves only to tell one connection from another; the call comes from the session's
  // destructor, when no shared_ptr to it can be made any more.
  void detach(const std::string& device, const GatewaySession* session);

  // Const, so queueNotification() can call it without holding the mutex.
  const PushTokenLookup lookup;
  mutable std::mutex mutex;
  // A null store is what the request handlers and sessions take as "not running"; they test it
  // under the mutex each time.
  std::unique_ptr<PushGatewayStore> store; // open while running
  std::string serverKey;
  size_t maxPayloadBytes = 4096;
  std::chrono::milliseconds helloTimeout{30000};
  QueueBounds queueBounds{kMaxQueuedPerDevice, kMaxQueued};
  // Weak, so the map does not keep a connection alive. The handlers of its pending reads, writes
  // and timer do that, and the session dies when the last of them is gone.
  std::map<std::string, std::weak_ptr<GatewaySession>> sessions;
};

// One device connection. Lives on its socket's strand; deliver() and close() may be called from
// anywhere (they post there).
class GatewaySession : public std::enable_shared_from_this<GatewaySession> {
 public:
  // Members are initialised in the order they are declared: executor_ has to be taken from the
  // socket before the socket is moved into stream_.
  GatewaySession(std::shared_ptr<PushGateway::Impl> gateway, tcp::socket socket, ssl::context& context)
      : gateway_(std::move(gateway)), executor_(socket.get_executor()), stream_(std::move(socket), context),
        timer_(executor_) {}
  // A connection that never registered or proved itself has no map entry to remove. detach() locks
  // the gateway's mutex, which is not recursive, so the last reference to a session must not be
  // dropped while that mutex is held.
  ~GatewaySession() {
    if (!device_.empty()) gateway_->detach(device_, this);
  }

  // Needs a shared_ptr owner already, since shared_from_this() is used at once. The timer starts
  // before the handshake, so the time limit covers the TLS handshake as well as the first message.
  void run() {
    auto self = shared_from_this();
    timer_.expires_after(gateway_->helloTimeout);
    timer_.async_wait([self](error_code ec) {
      // Cancelling a timer does not recall a handler already queued with success, so device_ is
      // checked too; otherwise a device that proved itself at the last moment would be cut off.
      if (!ec && self->device_.empty()) self->closeNow();
    });
    stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
      if (ec) return self->closeNow();
      self->readHeader();
    });
  }

  // Posts to the strand, because outbox_, sent_ and closed_ belong to it. An id goes out once per
  // connection, whichever caller brings it first. If the connection is already closed the
  // notification is dropped here, but it stays in the store until confirmed and goes out on a
  // later connection.
  void deliver(QueuedNotification notification) {
    net::post(executor_, [self = shared_from_this(), notification = std::move(notification)] {
      if (self->closed_ || !self->sent_.insert(notification.id).second) return;
      Result<Value> payload = parseJson(notification.payload);
      if (!payload.ok() || !payload.value().isDictionary()) return; // only objects are ever queued
      self->send(Dictionary{{"type", Value("notification")},
                            {"id", Value(notification.id)},
                            {"payload", std::move(payload).value()}});
    });
  }

  // Posted rather than run directly, since attach() calls it from the newer connection's handler.
  void close() {
    net::post(executor_, [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  // One round of the read loop: four length bytes, then the body, then onFrame(), which starts the
  // next round if it accepted the frame. Only one read is outstanding at a time, so header_ and
  // body_ can be reused.
  void readHeader() {
    auto self = shared_from_this();
    net::async_read(stream_, net::buffer(header_), [self](error_code ec, size_t) {
      if (ec) return self->closeNow();
      uint32_t size = 0;
      // Puts the big-endian length together byte by byte: 00 00 01 2c gives 0, 0, 1, then (1 << 8)
      // | 0x2c = 300.
      for (uint8_t byte : self->header_) size = (size << 8) | byte;
      if (size == 0 || size > kMaxFrameBytes) return self->fail("bad-frame");
      self->body_.resize(size);
      net::async_read(self->stream_, net::buffer(self->body_), [self](error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->onFrame();
      });
    });
  }

  // Until device_ is set only "register" and "hello" are accepted, afterwards only "ack"; so a
  // connection cannot change its device. A missing or non-string type becomes an empty kind and
  // ends as "bad-frame". Every refusal returns before readHeader(), so nothing more is read from
  // that peer.
  void onFrame() {
    Result<Value> parsed = parseJson(body_);
    if (!parsed.ok() || !parsed.value().isDictionary()) return fail("bad-frame");
    const Dictionary& message = parsed.value().asDictionary();
    const Value* type = message.find("type");
    std::string kind = type && type->isString() ? type->asString() : std::string();
    if (device_.empty()) {
      if (kind == "register") {
        if (!registerDevice()) return fail("unavailable");
      } else if (kind == "hello") {
        if (!proveDevice(message)) return fail("unknown-device");
      } else {
        return fail("bad-frame");
      }
    } else if (kind == "ack") {
      const Value* id = message.find("id");
      if (!id || !id->isInteger()) return fail("bad-frame");
      std::lock_guard lock(gateway_->mutex);
      // The device is the one this connection proved, not one named in the frame. An ack gets no
      // answer.
      if (gateway_->store) gateway_->store->confirm(device_, id->asInt64());
    } else {
      return fail("bad-frame");
    }
    readHeader();
  }

  // Only the hash of the secret is stored; the secret itself leaves in this one reply and cannot
  // be sent again. Returns false when the gateway has stopped or the store does not take the
  // device.
  bool registerDevice() {
    std::string device = hexEncode(randomBytes(kTokenBytes));
    Bytes secret = randomBytes(kSecretBytes);
    {
      std::lock_guard lock(gateway_->mutex);
      if (!gateway_->store || !gateway_->store->addDevice(device, sha256(secret))) return false;
    }
    // Queued before authenticated(), so the device has its token and secret before any
    // notification reaches it.
    send(Dictionary{
        {"type", Value("registered")}, {"token", Value(device)}, {"secret", Value(base64Encode(secret))}});
    authenticated(device);
    return true;
  }

  // An unknown device, a malformed field and a wrong secret all give the same false, so the peer
  // sees "unknown-device" in each case. The token is re-encoded to match the stored spelling.
  bool proveDevice(const Dictionary& message) {
    const Value* token = message.find("token");
    const Value* secret = message.find("secret");
    if (!token || !token->isString() || !secret || !secret->isString()) return false;
    std::optional<Bytes> tokenBytes = hexDecode(token->asString());
    std::optional<Bytes> secretBytes = base64Decode(secret->asString());
    if (!tokenBytes || tokenBytes->size() != kTokenBytes || !secretBytes) return false;
    std::string device = hexEncode(*tokenBytes);
    std::optional<Bytes> expected;
    {
      std::lock_guard lock(gateway_->mutex);
      if (gateway_->store) expected = gateway_->store->secretHash(device);
    }
    // Hashed the same way as at registration, so two digests are compared and the secret's own
    // length needs no check.
    Bytes offered = sha256(*secretBytes);
    if (!expected ||
        !equalSecrets(std::string_view(reinterpret_cast<const char*>(offered.data()), offered.size()),
                      std::string_view(reinterpret_cast<const char*>(expected->data()), expected->size())))
      return false;
    send(Dictionary{{"type", Value("welcome")}});
    authenticated(device);
    return true;
  }

  // From now on the connection is `device`'s: what waits for it goes out, oldest first.
  void authenticated(const std::string& device) {
    // Set first: from here onFrame() expects acks, the hello timer no longer closes the
    // connection, and the destructor will detach it.
    device_ = device;
    timer_.cancel();
    // Attach before reading the queue. queueNotification() stores and looks up the session under
    // one lock, so a notification is either in `pending` or handed to this session, possibly both,
    // which sent_ reduces to one. In the opposite order, one stored between the two steps would
    // wait for the next connection.
    gateway_->attach(device_, shared_from_this());
    std::vector<QueuedNotification> pending;
    {
      std::lock_guard lock(gateway_->mutex);
      if (gateway_->store) pending = gateway_->store->pending(device_);
    }
    for (QueuedNotification& notification : pending) deliver(std::move(notification));
  }

  // Call on the strand only. The frame being written stays at the front of outbox_ until it is
  // done, so a size of 1 after the push means that no write is running and one must be started.
  // With 2 or more, the running write picks the new frame up when it finishes.
  void send(const Dictionary& message) {
    outbox_.push_back(frameOf(message));
    if (outbox_.size() == 1) writeNext();
  }

  void writeNext() {
    auto self = shared_from_this();
    // The buffer points into the front string, which must stay put until the handler runs;
    // push_back on a deque does not move existing elements. Writes are chained because a stream
    // allows only one async_write at a time.
    net::async_write(stream_, net::buffer(outbox_.front()), [self](error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->outbox_.pop_front();
      // Frames queued ahead of the error frame still go out; the connection closes once the queue
      // is empty.
      if (self->closingAfterWrite_ && self->outbox_.empty()) return self->closeNow();
      if (!self->outbox_.empty()) self->writeNext();
    });
  }

  // Tells the device why and closes once that is written.
  void fail(const char* reason) {
    if (closed_) return;
    send(Dictionary{{"type", Value("error")}, {"reason", Value(reason)}});
    // Setting this after send() is early enough: Asio never runs a completion handler inside the
    // call that starts the operation.
    closingAfterWrite_ = true;
  }

  // Safe to repeat, as several handlers may fail one after another. Closing the socket makes
  // pending operations complete with an error; their handlers come back here, return at once and
  // release their references. The map entry goes later, in the destructor.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  const std::shared_ptr<PushGateway::Impl> gateway_;
  const net::any_io_executor executor_; // the connection's strand; posted to from any thread
  ssl::stream<tcp::socket> stream_;
  net::steady_timer timer_;
  // Pending reads write into header_ and body_, so both must live as long as the session.
  std::array<uint8_t, 4> header_{};
  std::string body_;
  std::deque<std::string> outbox_;
  std::set<int64_t>
      sent_;           // ids sent on this connection, so a race between queueing and catching up sends once
  std::string device_; // set once the device registered or proved itself
  bool closed_ = false;
  bool closingAfterWrite_ = false;
};

void PushGateway::Impl::attach(const std::string& device, const std::shared_ptr<GatewaySession>& session) {
  // Declared outside the locked block so that, if this is the last reference, the session's
  // destructor runs after the mutex is released; it calls detach(), which locks it again.
  std::shared_ptr<GatewaySession> older;
  {
    std::lock_guard lock(mutex);
    std::weak_ptr<GatewaySession>& slot = sessions[device];
    older = slot.lock();
    slot = session;
  }
  if (older && older != session) older->close();
}

// Removes the entry only if it is dead or belongs to the caller. When connection B has replaced A
// for the same device, A's destructor finds B alive in the slot and leaves it alone. Called from a
// destructor, the caller's own weak_ptr has already expired, so its entry counts as dead.
void PushGateway::Impl::detach(const std::string& device, const GatewaySession* session) {
  std::lock_guard lock(mutex);
  auto it = sessions.find(device);
  if (it == sessions.end()) return;
  std::shared_ptr<GatewaySession> current = it->second.lock();
  if (!current || current.get() == session) sessions.erase(it);
}

struct PushGateway::Running {
  Running() : context(ssl::context::tls_server), acceptor(ioc), acceptRetry(ioc) {}
  ssl::context context;
  // After what sessions use, so sessions still queued in it die first.
  net::io_context ioc;
  // The acceptor and the timer come after `ioc` because they are destroyed in reverse order and
  // must go before the io_context they use.
  tcp::acceptor acceptor;
  net::steady_timer acceptRetry;
  // Must be joined before this object is destroyed, or std::thread ends the program; stop() does
  // so.
  std::thread thread;
  uint16_t port = 0;
};

namespace {

// Accepts one connection and then calls itself again from the handler. The references point into
// Running, so the handlers may run only while it exists: stop() joins the thread before releasing
// it.
void acceptNext(const std::shared_ptr<PushGateway::Impl>& impl, tcp::acceptor& acceptor,
                net::steady_timer& retry, ssl::context& context, net::io_context& ioc) {
  // Each connection gets its own strand, which its socket, TLS stream and timer then share.
  acceptor.async_accept(net::make_strand(ioc),
                        [impl, &acceptor, &retry, &context, &ioc](error_code ec, tcp::socket socket) {
                          if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
                          if (ec) {
                            // Out of descriptors or similar: try again shortly instead of spinning.
                            retry.expires_after(kAcceptRetryDelay);
                            retry.async_wait([impl, &acceptor, &retry, &context, &ioc](error_code waitError) {
                              if (!waitError) acceptNext(impl, acceptor, retry, context, ioc);
                            });
                            return;
                          }
                          error_code ignored;
                          // The connection is given up at once, but the loop goes on accepting.
                          if (leavesTooFewDescriptors(socket)) {
                            socket.close(ignored);
                          } else {
                            // Frames are small and should not wait to be merged with later ones.
                            socket.set_option(tcp::no_delay(true), ignored);
                            std::make_shared<GatewaySession>(impl, std::move(socket), context)->run();
                          }
                          acceptNext(impl, acceptor, retry, context, ioc);
                        });
}

// from_chars stops at the newline start() writes, so "49152\n" gives 49152. A number over 65535,
// text without leading digits and 0 all give nullopt; 0 cannot be kept because it asks the system
// to choose.
std::optional<uint16_t> readKeptPort(const std::filesystem::path& file) {
  std::optional<std::string> text = readSmallFile(file, 64);
  if (!text) return std::nullopt;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || port == 0) return std::nullopt;
  return port;
}

} // namespace

PushGateway::PushGateway(PushTokenLookup lookup) : impl_(std::make_shared<Impl>(std::move(lookup))) {}

PushGateway::~PushGateway() {
  stop();
}

// Everything that can fail is done on local objects first; the store and key are published under
// the mutex only after that. An early return therefore leaves the gateway not running, though a
// key or port file may already have been written.
OptionalError PushGateway::start(const PushGatewayOptions& options) {
  if (running_) return backendError("The push gateway is already running.");
  std::filesystem::path folder = options.dataDir / kFolderName;
  auto opened = PushGatewayStore::open(folder);
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  {
    // A queue left by a run with other bounds keeps only what these allow.
    std::lock_guard lock(impl_->mutex);
    // A failed trim is only reported, and the start goes on with the longer queue.
    if (!std::get<std::unique_ptr<PushGatewayStore>>(opened)->trim(impl_->queueBounds))
      std::fprintf(stderr, "local-backend: the push gateway cannot trim its queue\n");
  }

  std::filesystem::path keyFile = folder / kServerKeyFileName;
  std::optional<std::string> key = readSmallFile(keyFile, 256);
  if (!key || key->empty()) {
    // Written to disk before it is used, so senders can read it there and the next start finds the
    // same key.
    key = webSafeBase64Encode(randomBytes(32), false);
    if (OptionalError error = writeFileAtomically(keyFile, *key, 0600)) return error;
  }

  auto running = std::make_unique<Running>();
  uint16_t port = options.port;
  std::filesystem::path portFile = folder / kPortFileName;
  // Without a readable kept port this stays 0, and the system picks a free one.
  if (port == 0 && options.keepPort) port = readKeptPort(portFile).value_or(0);
  try {
    ssl::context& context = running->context;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
      return backendError("Cannot require TLS 1.2.");
    error_code ec;
    context.use_certificate_chain_file(options.certificateFile.string(), ec);
    // Skipped after a failed certificate load, so `ec` still holds the first error.
    if (!ec) context.use_private_key_file(options.keyFile.string(), ssl::context::pem, ec);
    if (ec) return backendError("Cannot load the push gateway's TLS certificate or key: " + ec.message());
    tcp::endpoint endpoint(net::ip::make_address(options.bindAddress, ec), port);
    if (ec) return backendError("Invalid bind address " + options.bindAddress + ": " + ec.message());
    ec = listenOn(running->acceptor, endpoint, options.keepPort);
    // The kept port is only a wish: another program may have asked for it since. Devices learn the
    // port from the client configuration written at each start, so a free one serves as well. A port
    // asked for explicitly is not replaced.
    if (ec == net::error::address_in_use && options.port == 0 && port != 0) {
      endpoint.port(0);
      ec = listenOn(running->acceptor, endpoint, options.keepPort);
    }
    if (ec)
      return backendError("The push gateway cannot listen on " + options.bindAddress + ":" +
                          std::to_string(port) + ": " + ec.message() +
                          (options.port == 0 && port != 0
                               ? " (the port of the last start, kept in " + portFile.string() + ")"
                               : ""));
    // Asked of the socket, since the endpoint may have been bound with port 0.
    running->port = running->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return backendError(std::string("Cannot start the push gateway: ") + e.what());
  }
  if (options.keepPort) {
    if (OptionalError error = writeFileAtomically(portFile, std::to_string(running->port) + "\n", 0600))
      return error;
  }

  {
    std::lock_guard lock(impl_->mutex);
    impl_->store = std::move(std::get<std::unique_ptr<PushGatewayStore>>(opened));
    impl_->serverKey = *key;
    impl_->maxPayloadBytes = options.maxPayloadBytes;
    impl_->helloTimeout = options.helloTimeout;
  }
  // Must come before the thread starts: io_context::run() returns at once when it has no work, and
  // the pending accept is that work.
  acceptNext(impl_, running->acceptor, running->acceptRetry, running->context, running->ioc);
  // `running` is moved into running_ below; the object itself stays where it is, so the thread
  // uses its plain address.
  Running* raw = running.get();
  running->thread = std::thread([raw] {
    // An exception from a handler leaves run(), which may simply be called again to carry on with
    // the remaining handlers. A normal return means the context was stopped, and the thread ends.
    while (true) {
      try {
        raw->ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "local-backend: unexpected exception in the push gateway: %s\n", e.what());
      }
    }
  });
  port_ = running->port;
  running_ = std::move(running);
  return std::nullopt;
}

// The order matters: stop the context, join the thread so no handler is running, then destroy the
// sessions with the context. The mutex is taken only afterwards, because handlers and session
// destructors lock it themselves and would block for good.
void PushGateway::stop() {
  if (!running_) return;
  port_ = 0;
  running_->ioc.stop();
  running_->thread.join();
  running_.reset(); // the sessions go with the io context
  std::lock_guard lock(impl_->mutex);
  impl_->sessions.clear();
  impl_->store.reset();
  impl_->serverKey.clear();
}

void PushGateway::registerRoutes(Router& router) {
  router.addRoute("POST", "/notify", [this](const HttpRequest& request) { return handleNotify(request); });
}

bool PushGateway::authorizesSender(const HttpRequest& request) const {
  if (!request.secure) return false;
  // Copied out so that the comparison runs without the lock.
  std::string serverKey;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->store) return false;
    serverKey = impl_->serverKey;
  }
  std::string authorization = request.header("Authorization").value_or("");
  constexpr std::string_view kScheme = "key=";
  // rfind with position 0 tests only the start of the header, so it must begin with exactly
  // "key=", in lower case; the remainder is compared whole.
  return !serverKey.empty() && authorization.rfind(kScheme, 0) == 0 &&
         equalSecrets(std::string_view(authorization).substr(kScheme.size()), serverKey);
}

HttpResponse PushGateway::handleNotify(const HttpRequest& request) {
  if (request.path != "/notify") return jsonError(404, "NotFound");
  {
    std::lock_guard lock(impl_->mutex);
    // Checked before the key because authorizesSender() is also false when the gateway is stopped,
    // and that would be answered 401 instead of 503.
    if (!impl_->store) return jsonError(503, "Unavailable");
  }
  if (!request.secure) return jsonError(403, "HttpsRequired");
  if (!authorizesSender(request)) return jsonError(401, "Unauthorized");

  Result<Value> body = parseJson(request.body);
  if (!body.ok() || !body.value().isDictionary()) return jsonError(400, "InvalidJson");
  const Dictionary& fields = body.value().asDictionary();
  const Value* to = fields.find("to");
  const Value* payload = fields.find("payload");
  if (!to || !to->isString() || to->asString().empty()) return jsonError(400, "MissingRegistration");
  if (!payload || !payload->isDictionary()) return jsonError(400, "InvalidPayload");
  return queueNotification(to->asString(), *payload);
}

// Works in two locked steps with the token lookup between them. 200 means the notification is
// stored, not that the device has it.
HttpResponse PushGateway::queueNotification(const std::string& to, const Value& payload) {
  size_t maxPayloadBytes = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->store) return jsonError(503, "Unavailable");
    maxPayloadBytes = impl_->maxPayloadBytes;
  }
  if (!payload.isDictionary()) return jsonError(400, "InvalidPayload");
  std::string payloadJson = writeJson(payload).value();
  if (payloadJson.size() > maxPayloadBytes) return jsonError(413, "MessageTooBig");

  // Runs without the mutex, so a slow lookup does not hold up the sessions. No lookup function
  // counts as no push token: 404.
  std::optional<std::string> pushToken = impl_->lookup ? impl_->lookup(to) : std::nullopt;
  std::optional<std::string> device = pushToken ? deviceOfPushToken(*pushToken) : std::nullopt;
  if (!device) return jsonError(404, "NotRegistered");

  std::shared_ptr<GatewaySession> session;
  std::optional<int64_t> id;
  {
    std::lock_guard lock(impl_->mutex);
    // Tested again because stop() may have closed the store while the mutex was free.
    if (!impl_->store) return jsonError(503, "Unavailable");
    // Used only to see whether the store knows the device; a push token can be well formed and
    // still name none.
    if (!impl_->store->secretHash(*device)) return jsonError(404, "NotRegistered");
    id = impl_->store->enqueue(*device, payloadJson, impl_->queueBounds);
    if (!id) return jsonError(500, "InternalError");
    auto it = impl_->sessions.find(*device);
    // Found under the same lock as the enqueue, which authenticated() relies on to miss nothing.
    if (it != impl_->sessions.end()) session = it->second.lock();
  }
  if (session) session->deliver(QueuedNotification{*id, payloadJson});
  return HttpResponse::json(200, "{\"message_id\":" + std::to_string(*id) + "}");
}

uint16_t PushGateway::port() const {
  return port_;
}

std::string PushGateway::serverKey() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->serverKey;
}

void PushGateway::setQueueLimits(size_t perDevice, size_t total) {
  std::lock_guard lock(impl_->mutex);
  // A bound of 0 becomes 1. Nothing is trimmed here; the next enqueue or start() applies the new
  // bounds.
  impl_->queueBounds = {std::max<size_t>(perDevice, 1), std::max<size_t>(total, 1)};
}

size_t PushGateway::pendingCount(const std::optional<std::string>& deviceTokenHex) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->store ? impl_->store->pendingCount(deviceTokenHex) : 0;
}

size_t PushGateway::deviceCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->store ? impl_->store->deviceCount() : 0;
}

size_t PushGateway::connectedDeviceCount() const {
  std::lock_guard lock(impl_->mutex);
  size_t count = 0;
  // expired() takes no reference, so the loop can never end up destroying a session while holding
  // the mutex its destructor needs.
  for (const auto& [device, session] : impl_->sessions) count += session.expired() ? 0 : 1;
  return count;
}

} // namespace vod::backend
