/*
 * Keeps a TLS connection to a push gateway, registers the device or proves an earlier registration
 * over it, and passes incoming notifications to the application. Public calls post their work to
 * the network run loop. Opening the stream leads to a first message, whose reply makes the client
 * ready and completes the waiting handlers; notifications are accepted only after that. A failed
 * attempt closes the stream, reports the error to the handlers and, while the connection is still
 * wanted, sets a timer to try again. A generation number ties stream events and acknowledgements
 * to the connection they belong to.
 */
#include "platform/application/PushGatewayClient.h"

#include "platform/crypto/Crypto.h"
#include "platform/stores/Keychain.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/RunLoop.h"

namespace vod {
namespace {

constexpr size_t kMaxFrameBytes = 64 * 1024;
constexpr size_t kTokenBytes = 32;
constexpr int kPushWarningLevel = 4;
constexpr int kNoticeLevel = 5;

Error gatewayError(int64_t code, const std::string& description) {
  return Error(kPushGatewayErrorDomain, code, {{kLocalizedDescriptionKey, Value(description)}});
}

const std::string* stringField(const Dictionary& message, std::string_view key) {
  const Value* value = message.find(key);
  return value && value->isString() ? &value->asString() : nullptr;
}

} // namespace

std::shared_ptr<PushGatewayClient> PushGatewayClient::create(Options options) {
  return std::shared_ptr<PushGatewayClient>(new PushGatewayClient(std::move(options)));
}

PushGatewayClient::PushGatewayClient(Options options)
    : options_(std::move(options)), keychain_(options_.keychain), retryDelay_(options_.firstRetryDelay) {}

PushGatewayClient::~PushGatewayClient() {
  if (stream_) stream_->close();
  if (retryTimer_ != 0) RunLoop::network().cancelTimer(retryTimer_);
}

void PushGatewayClient::registerDevice(RegistrationHandler handler) {
  std::weak_ptr<PushGatewayClient> weak = weak_from_this();
  RunLoop::network().post([weak, handler = std::move(handler)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->wanted_ = true;
    // The token alone is not enough, since token_ outlives a closed connection; ready_ tells that
    // the present one was accepted.
    if (self->ready_ && self->token_) {
      if (handler) handler(self->token_, std::nullopt);
      return;
    }
    if (handler) self->handlers_.push_back(std::move(handler));
    // With no stream this connects at once, even if a retry is pending, because open cancels the
    // timer. With a stream under way the handler waits for its outcome.
    if (!self->stream_) self->open();
  });
}

void PushGatewayClient::connect() {
  std::weak_ptr<PushGatewayClient> weak = weak_from_this();
  RunLoop::network().post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->wanted_ = true;
    if (!self->stream_) self->open();
  });
}

void PushGatewayClient::disconnect() {
  std::weak_ptr<PushGatewayClient> weak = weak_from_this();
  RunLoop::network().post([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before anything else so that neither a retry nor a later failure reopens the
    // connection; registerDevice or connect sets it again.
    self->wanted_ = false;
    if (self->retryTimer_ != 0) RunLoop::network().cancelTimer(self->retryTimer_);
    self->retryTimer_ = 0;
    self->closeStream();
    self->completeHandlers(std::nullopt, gatewayError(2, "The push client was disconnected."));
  });
}

// Expects stream_ to be empty: callers test it or call closeStream first. Buffers and proving_ are
// reset so that nothing of the last connection leaks into the new one.
void PushGatewayClient::open() {
  if (retryTimer_ != 0) RunLoop::network().cancelTimer(retryTimer_);
  retryTimer_ = 0;
  SocketStreamOptions streamOptions;
  streamOptions.tls = true;
  streamOptions.trustedCAFile = options_.trustedCAFile;
  stream_ = SocketStream::create(options_.host, options_.port, streamOptions);
  uint64_t generation = ++generation_;
  proving_ = false;
  inbox_.clear();
  outbox_.clear();
  // The stream belongs to the client, so its handler holds only a weak pointer; a strong one would
  // form a cycle and keep both alive.
  std::weak_ptr<PushGatewayClient> weak = weak_from_this();
  stream_->setEventHandler([weak, generation](StreamEvent event) {
    auto self = weak.lock();
    if (self) self->onEvent(generation, event);
  });
  stream_->open();
}

void PushGatewayClient::onEvent(uint64_t generation, StreamEvent event) {
  // Drops events of a stream that has since been closed or replaced.
  if (generation != generation_ || !stream_) return;
  switch (event) {
  case StreamEvent::kOpenCompleted: {
    // The credential methods use keychain_ without testing it, so the default is filled in before
    // the first of them runs.
    if (!keychain_) keychain_ = Keychain::shared();
    if (auto credentials = loadCredentials()) {
      proving_ = true;
      send(Dictionary{{"type", Value("hello")},
                      {"token", Value(hexEncode(credentials->first))},
                      {"secret", Value(base64Encode(credentials->second))}});
    } else {
      send(Dictionary{{"type", Value("register")}});
    }
    break;
  }
  case StreamEvent::kHasBytesAvailable:
    readAvailable();
    break;
  case StreamEvent::kHasSpaceAvailable:
    flush();
    break;
  case StreamEvent::kErrorOccurred:
    // value_or yields its own copy of the error, which therefore outlives the stream that
    // failAttempt releases.
    failAttempt(stream_->error().value_or(gatewayError(3, "The push gateway connection failed.")));
    break;
  case StreamEvent::kEndEncountered:
    failAttempt(gatewayError(3, "The push gateway closed the connection."));
    break;
  }
}

// Reads until the stream has no more to give and cuts the bytes into frames: a four-byte
// big-endian length, then that many bytes of JSON. The bytes 00 00 01 02 announce 258 bytes, so
// the frame is complete once inbox_ holds 262. Both loops test stream_ again because handling a
// frame can close it.
void PushGatewayClient::readAvailable() {
  uint8_t buffer[16384];
  while (stream_) {
    long count = stream_->read(buffer, sizeof buffer);
    if (count <= 0) break;
    inbox_.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
    while (stream_ && inbox_.size() >= 4) {
      uint32_t size = 0;
      for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<uint8_t>(inbox_[i]);
      if (size == 0 || size > kMaxFrameBytes) {
        failAttempt(gatewayError(4, "The push gateway sent a frame of a size it never sends."));
        return;
      }
      // An incomplete frame stays in inbox_ until later reads bring the rest.
      if (inbox_.size() < 4 + size) break;
      std::string json = inbox_.substr(4, size);
      // Removed before onFrame runs, since onFrame may clear inbox_ or start a new connection.
      inbox_.erase(0, 4 + size);
      onFrame(json);
    }
  }
}

// Acts on one frame by its type. Only "registered" and "welcome" reach the end, where the client
// becomes ready; the other branches return early. A frame with a missing or non-string type counts
// as unknown and leaves the connection open.
void PushGatewayClient::onFrame(const std::string& json) {
  Result<Value> parsed = parseJson(json);
  if (!parsed.ok() || !parsed.value().isDictionary()) {
    failAttempt(gatewayError(4, "The push gateway sent a frame that is not a JSON object."));
    return;
  }
  const Dictionary& message = parsed.value().asDictionary();
  const std::string* type = stringField(message, "type");
  std::string kind = type ? *type : std::string();
  if (kind == "registered") {
    const std::string* token = stringField(message, "token");
    const std::string* secret = stringField(message, "secret");
    std::optional<Bytes> tokenBytes = token ? hexDecode(*token) : std::nullopt;
    std::optional<Bytes> secretBytes = secret ? base64Decode(*secret) : std::nullopt;
    if (!tokenBytes || tokenBytes->size() != kTokenBytes || !secretBytes || secretBytes->empty()) {
      failAttempt(gatewayError(4, "The push gateway's registration reply is incomplete."));
      return;
    }
    // Stored before token_ is set, so no handler is given a token whose secret was not kept.
    if (!saveCredentials(*tokenBytes, *secretBytes)) {
      // A device that cannot keep its secret could never prove itself again.
      wanted_ = false;
      closeStream();
      completeHandlers(std::nullopt, gatewayError(5, "The device's push credentials cannot be kept."));
      return;
    }
    token_ = *tokenBytes;
  } else if (kind == "welcome") {
    // proving_ is set only when a hello with stored credentials was sent, so a welcome that
    // answers a register is refused.
    if (!proving_) {
      failAttempt(gatewayError(4, "The push gateway welcomed a device that did not prove itself."));
      return;
    }
    if (auto credentials = loadCredentials()) token_ = credentials->first;
  } else if (kind == "notification") {
    const Value* id = message.find("id");
    const Value* payload = message.find("payload");
    if (ready_ && id && id->isInteger() && payload && payload->isDictionary()) {
      deliver(id->asInt64(), payload->asDictionary());
    } else {
      LogSink::write(kPushWarningLevel, "Push gateway: a notification without id or payload was dropped");
    }
    return;
  } else if (kind == "error") {
    const std::string* reason = stringField(message, "reason");
    if (proving_ && reason && *reason == "unknown-device") {
      // The gateway lost this device: register anew on a fresh connection.
      LogSink::write(kNoticeLevel, "Push gateway: the device is unknown to the gateway; registering again");
      // The credentials must go before open, or the new connection would find them and send the
      // same hello again instead of a register.
      forgetCredentials();
      closeStream();
      open();
      return;
    }
    failAttempt(
        gatewayError(1, "The push gateway refused the device: " + (reason ? *reason : std::string("?"))));
    return;
  } else {
    LogSink::write(kPushWarningLevel, "Push gateway: a frame of unknown type was ignored");
    return;
  }
  ready_ = true;
  // The delay starts over only once the gateway has accepted the device. A connection that opens
  // but is then dropped keeps lengthening the wait.
  retryDelay_ = options_.firstRetryDelay;
  completeHandlers(token_, std::nullopt);
}

// Hands the payload to the application on the main queue and acknowledges it only when the
// application calls the completion.
void PushGatewayClient::deliver(int64_t id, Dictionary payload) {
  std::weak_ptr<PushGatewayClient> weak = weak_from_this();
  uint64_t generation = generation_;
  auto confirm = [weak, generation, id](BackgroundFetchResult) {
    RunLoop::network().post([weak, generation, id] {
      auto self = weak.lock();
      // An acknowledgement goes out only on the connection that brought the notification; after a
      // reconnect it is dropped.
      if (!self || generation != self->generation_ || !self->ready_) return;
      self->send(Dictionary{{"type", Value("ack")}, {"id", Value(id)}});
    });
  };
  std::weak_ptr<Application> weakApplication = options_.application;
  DispatchQueue::main()->async([weakApplication, payload = std::move(payload), confirm] {
    std::shared_ptr<Application> target = weakApplication.lock();
    // Used when no application was given in the options or the given one is gone.
    if (!target) target = Application::shared();
    target->deliverRemoteNotification(payload, confirm);
  });
}

void PushGatewayClient::send(const Dictionary& message) {
  Result<std::string> json = writeJson(Value(message));
  if (!json.ok()) return;
  uint32_t size = static_cast<uint32_t>(json.value().size());
  // Writes the length high byte first, matching readAvailable: 258 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) outbox_.push_back(static_cast<char>((size >> (24 - 8 * i)) & 0xff));
  outbox_ += json.value();
  flush();
}

void PushGatewayClient::flush() {
  while (stream_ && !outbox_.empty()) {
    long written = stream_->write(reinterpret_cast<const uint8_t*>(outbox_.data()), outbox_.size());
    if (written <= 0) return; // kHasSpaceAvailable or kErrorOccurred follows
    // A write may take only part of the data; the rest stays at the front of outbox_ for the next
    // pass or the next space event.
    outbox_.erase(0, static_cast<size_t>(written));
  }
}

void PushGatewayClient::closeStream() {
  ready_ = false;
  // Raised before close, so that events the old stream still reports no longer match in onEvent.
  ++generation_;
  if (stream_) stream_->close();
  stream_.reset();
  inbox_.clear();
  outbox_.clear();
}

// Waiting handlers get the error now even if a retry follows; a later success does not call them
// again.
void PushGatewayClient::failAttempt(const Error& error) {
  closeStream();
  completeHandlers(std::nullopt, error);
  if (wanted_) scheduleRetry();
}

void PushGatewayClient::scheduleRetry() {
  if (retryTimer_ != 0) return;
  std::weak_ptr<PushGatewayClient> weak = weak_from_this();
  std::chrono::milliseconds delay = retryDelay_;
  // The present delay is used first, then doubled up to the maximum. With a first delay of 1 s and
  // a maximum of 5 s, the waits are 1, 2, 4, 5 and 5 s.
  retryDelay_ = std::min(retryDelay_ * 2, options_.maxRetryDelay);
  retryTimer_ = RunLoop::network().addTimer(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->retryTimer_ = 0;
    if (self->wanted_ && !self->stream_) self->open();
  });
}

void PushGatewayClient::completeHandlers(const std::optional<Bytes>& token, const OptionalError& error) {
  // The list is taken over before the calls, so each handler runs once and one added meanwhile
  // waits for the next outcome.
  std::vector<RegistrationHandler> handlers = std::move(handlers_);
  handlers_.clear();
  for (RegistrationHandler& handler : handlers) handler(token, error);
}

std::optional<std::pair<Bytes, Bytes>> PushGatewayClient::loadCredentials() {
  KeychainAttributes query;
  query.itemClass = KeychainItemClass::GenericPassword;
  query.service = kPushGatewayKeychainService;
  query.account = options_.host;
  KeychainMatches matches = keychain_->copyMatching(query, 1);
  if (matches.status != kKeychainSuccess || matches.items.empty()) return std::nullopt;
  const Bytes& data = matches.items.front().data;
  // The item is the 32-byte token followed directly by the secret, so 48 bytes hold a 16-byte
  // secret. With 32 bytes or fewer there is no secret, and the device registers anew.
  if (data.size() <= kTokenBytes) return std::nullopt;
  return std::make_pair(Bytes(data.begin(), data.begin() + kTokenBytes),
                        Bytes(data.begin() + kTokenBytes, data.end()));
}

bool PushGatewayClient::saveCredentials(const Bytes& token, const Bytes& secret) {
  KeychainAttributes item;
  item.itemClass = KeychainItemClass::GenericPassword;
  item.service = kPushGatewayKeychainService;
  item.account = options_.host;
  Bytes data = token;
  data.insert(data.end(), secret.begin(), secret.end());
  // Any earlier item for this host is removed first, so that the new one takes its place rather
  // than standing beside it.
  forgetCredentials();
  item.accessible = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  return keychain_->add(item, data) == kKeychainSuccess;
}

// The query must name the same class, service and account as saveCredentials, or the stored item
// would not be found.
void PushGatewayClient::forgetCredentials() {
  KeychainAttributes query;
  query.itemClass = KeychainItemClass::GenericPassword;
  query.service = kPushGatewayKeychainService;
  query.account = options_.host;
  keychain_->remove(query);
}

} // namespace vod
