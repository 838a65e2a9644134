// Includes Boost.Asio (TLS) and the backend's own generated push socket messages; keep both here.
#include "backend/push/PushSocketService.h"

#include "backend/datafolder/Files.h"
#include "backend/http/Listen.h"
#include "backend/http/RecentRecords.h"
#include "backend/push/PushSocketStore.h"
#include "push_mcs.pb.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <openssl/ssl.h>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

namespace vod::backend {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
namespace mcs = vodbackend_mcs;

namespace {

constexpr uint8_t kVersion = 40;
constexpr const char* kPushSocketFrom = "pushsocket.localhost";
constexpr size_t kMaxBody = size_t{1} << 20;
constexpr int32_t kStreamAckEvery = 10;
constexpr int32_t kAuthServiceDeviceId = 2;
constexpr int kExtensionSelectiveAck = 12;
constexpr int kExtensionStreamAck = 13;
// What one connection may leave unwritten. Answers to the device's own messages (heartbeat acks,
// stream and selective acks): past kMaxUnwrittenAnswers a device that keeps sending without reading
// is closed, so all connections together hold at most the connection total times this (64 KiB x
// 256 = 16 MiB). Data messages are taken from what the device is owed only while fewer than
// kDataLowWater bytes of them wait unwritten, so a device is never closed for what it is sent (a
// message of any size passes); what it has not been sent waits in the store for the next turn or
// the next login.
constexpr size_t kMaxUnwrittenAnswers = size_t{64} << 10;
constexpr size_t kDataLowWater = size_t{64} << 10;
// What is kept of the devices' upstream messages (counted by their serialized stanzas), in memory
// and in the store alike: each device's most recent 64 and at most 2 MiB of them, and all devices'
// together the most recent 4,096 and at most 32 MiB; past a bound the oldest go (the newest message
// always stays). Each kept message was confirmed at once, so a device only ever needs the ids of
// the few it has in flight.
constexpr size_t kMaxUpstreamPerDevice = 64;
constexpr size_t kMaxUpstreamBytesPerDevice = size_t{2} << 20;
constexpr size_t kMaxUpstream = 4096;
constexpr size_t kMaxUpstreamBytes = size_t{32} << 20;
// What is kept of the messages owed to devices (counted by their serialized stanzas), in memory and
// in the store alike: each device's 100, and all devices' together 20,000 and at most 64 MiB. A
// device that would pass its own bound has what it is owed replaced by one message telling it that
// messages were deleted, and the new message follows it; past a total the device owed the most is
// treated the same way until the totals hold. A device thus gets its messages or that notice.
constexpr size_t kMaxPendingPerDevice = 100;
constexpr size_t kMaxPending = 20000;
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// The app data of that notice; the client tells its app that messages were deleted on the server.
constexpr const char* kMessageTypeKey = "message_type";
constexpr const char* kDeletedMessages = "deleted_messages";

enum Tag : uint8_t {
  kPing = 0,
  kAck = 1,
  kLoginRequest = 2,
  kLoginResponse = 3,
  kClose = 4,
  kIq = 7,
  kData = 8,
};

std::optional<int64_t> parseDecimal(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string hexDeviceId(int64_t id) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "device-%llx", static_cast<unsigned long long>(id));
  return buffer;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A downstream message owed to a device: its serialized stanza, without stream ids, and its place
// among all messages queued in this run (increasing along each device's list).
struct Pending {
  std::string persistentId;
  std::string stanza;
  uint64_t order = 0;
  bool notice = false; // the notice that messages were deleted
};

bool isDeletedMessagesNotice(const mcs::DataMessageStanza& data) {
  return data.app_data_size() == 1 && data.app_data(0).key() == kMessageTypeKey &&
         data.app_data(0).value() == kDeletedMessages;
}

// The notice that replaces `pending`, a device's owed messages: from the sender and for the app of
// the most recent of them that an app's server sent to the device's token, else of the most recent
// one sent through a topic, else of the most recent one. It never carries the server's mark: it
// is no instance-identity command.
PushSocketDataMessage deletedMessagesNotice(const std::vector<Pending>& pending) {
  PushSocketDataMessage notice;
  notice.appData.emplace_back(kMessageTypeKey, kDeletedMessages);
  int found = -1; // 0: any message, 1: through a topic, 2: to the token
  for (auto it = pending.rbegin(); it != pending.rend() && found < 2; ++it) {
    mcs::DataMessageStanza data;
    if (!data.ParseFromString(it->stanza)) continue;
    int rank = data.from_trusted_server() || data.from() == kPushSocketFrom ? 0
               : data.from().starts_with("/topics/")                        ? 1
                                                                            : 2;
    if (rank <= found) continue;
    found = rank;
    notice.from = data.from();
    notice.category = data.category();
  }
  return notice;
}

PushSocketUpstreamMessage upstreamMessage(int64_t deviceId, const mcs::DataMessageStanza& data) {
  PushSocketUpstreamMessage message;
  message.deviceId = deviceId;
  message.persistentId = data.persistent_id();
  message.to = data.to();
  message.category = data.category();
  for (const mcs::AppData& item : data.app_data()) message.appData.emplace_back(item.key(), item.value());
  return message;
}

struct Device {
  std::vector<Pending> pending;
  size_t pendingBytes = 0; // of the owed messages' stanzas
  std::set<std::string> upstreamIds;
  size_t upstreamBytes = 0; // of the kept upstream messages' stanzas
};

// An upstream message kept by the service and the size of its serialized stanza.
struct KeptUpstream {
  PushSocketUpstreamMessage message;
  size_t bytes = 0;
};

} // namespace

class PushSocketConnection;

struct PushSocketService::Impl {
  explicit Impl(DeviceCheck check) : isKnownDevice(std::move(check)) {}

  // Running state, made by start() and gone after stop().
  struct Running {
    net::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptRetry{ioc};
    std::thread thread;
    std::vector<std::weak_ptr<PushSocketConnection>> connections; // network thread only
  };

  void accept();
  bool makeRoom(Running& state);
  template <typename Function> void forEachConnection(Function function);

  DeviceCheck isKnownDevice;
  std::unique_ptr<Running> running;
  std::atomic<uint16_t> port{0};

  // Drops the device's owed messages named in `confirmed`. REQUIRES: `mutex` held.
  void confirmDownstream(int64_t deviceId, const std::set<std::string>& confirmed) {
    std::vector<std::string> removed;
    Device& device = devices[deviceId];
    std::erase_if(device.pending, [&](const Pending& pending) {
      if (!confirmed.count(pending.persistentId)) return false;
      removed.push_back(pending.persistentId);
      device.pendingBytes -= pending.stanza.size();
      pendingBytes -= pending.stanza.size();
      --pendingCount;
      return true;
    });
    if (store && !removed.empty()) store->removeDownstream(deviceId, removed);
  }

  // What a change of the owed messages leaves for the store (rows to remove, then rows to add, in
  // order) and the devices whose lists gained a message.
  struct DownstreamChanges {
    std::vector<PushSocketStore::Row> removed;
    std::vector<PushSocketStore::Row> added;
    std::set<int64_t> devices;
  };

  // A downstream message made of `message`, with a new persistent id and the next order.
  // REQUIRES: `mutex` held.
  Pending makePending(const PushSocketDataMessage& message) {
    Pending pending;
    pending.persistentId = "0:" + std::to_string(nowMillis()) + "%" + std::to_string(nextPersistentId++);
    mcs::DataMessageStanza data;
    data.set_from(message.from);
    data.set_category(message.category);
    data.set_persistent_id(pending.persistentId);
    if (!message.collapseKey.empty()) data.set_token(message.collapseKey);
    if (message.immediateAck) data.set_immediate_ack(true);
    if (message.fromTrustedServer) data.set_from_trusted_server(true);
    for (const auto& [key, value] : message.appData) {
      mcs::AppData* item = data.add_app_data();
      item->set_key(key);
      item->set_value(value);
    }
    pending.stanza = data.SerializeAsString();
    pending.order = nextOrder++;
    return pending;
  }
  // Adds `pending` at the end of what the device is owed. REQUIRES: `mutex` held.
  void owe(int64_t deviceId, Pending pending, DownstreamChanges& changes) {
    Device& device = devices[deviceId];
    device.pendingBytes += pending.stanza.size();
    pendingBytes += pending.stanza.size();
    ++pendingCount;
    changes.added.push_back({deviceId, pending.persistentId, pending.stanza});
    changes.devices.insert(deviceId);
    device.pending.push_back(std::move(pending));
  }
  // Replaces everything the device is owed by one notice that messages were deleted.
  // REQUIRES: `mutex` held.
  void replaceWithNotice(int64_t deviceId, DownstreamChanges& changes) {
    Device& device = devices[deviceId];
    Pending notice = makePending(deletedMessagesNotice(device.pending));
    notice.notice = true;
    for (const Pending& pending : device.pending) {
      // One added by this same change never reaches the store.
      auto added =
          std::find_if(changes.added.begin(), changes.added.end(), [&](const PushSocketStore::Row& row) {
            return row.deviceId == deviceId && row.persistentId == pending.persistentId;
          });
      if (added != changes.added.end())
        changes.added.erase(added);
      else
        changes.removed.push_back({deviceId, pending.persistentId, {}});
    }
    pendingCount -= device.pending.size();
    pendingBytes -= device.pendingBytes;
    device.pending.clear();
    device.pendingBytes = 0;
    owe(deviceId, std::move(notice), changes);
  }
  // Past the totals, replaces the list of the device owed the most messages (the most bytes among
  // equals) by a notice, until the totals hold. A single owed message is replaced only for the
  // bytes, and never when it is a notice already: past the total of messages with every device owed
  // one, the service keeps one per device rather than lose any silently. REQUIRES: `mutex` held.
  void trimPending(DownstreamChanges& changes) {
    while (true) {
      bool overCount = pendingCount > pendingLimits.total;
      bool overBytes = pendingBytes > pendingLimits.totalBytes;
      if (!overCount && !overBytes) return;
      const Device* most = nullptr;
      int64_t mostId = 0;
      for (const auto& [deviceId, device] : devices) {
        size_t count = device.pending.size();
        if (count == 0 || (count == 1 && (!overBytes || device.pending.front().notice))) continue;
        if (!most || count > most->pending.size() ||
            (count == most->pending.size() && device.pendingBytes > most->pendingBytes)) {
          most = &device;
          mostId = deviceId;
        }
      }
      if (!most) return;
      replaceWithNotice(mostId, changes);
    }
  }

  // Keeps the device's upstream message `data` (`stanzaBytes` serialized) unless its persistent id is
  // kept already, and drops the oldest kept messages past the bounds. Answers the rows the store
  // must drop. REQUIRES: `mutex` held.
  std::vector<PushSocketStore::Row> keepUpstream(int64_t deviceId, const mcs::DataMessageStanza& data,
                                                 size_t stanzaBytes, bool* added) {
    std::vector<PushSocketStore::Row> dropped;
    Device& device = devices[deviceId];
    *added = device.upstreamIds.insert(data.persistent_id()).second;
    if (!*added) return dropped;
    upstream.push_back({upstreamMessage(deviceId, data), stanzaBytes});
    device.upstreamBytes += stanzaBytes;
    upstreamBytes += stanzaBytes;
    trimUpstream(deviceId, dropped);
    trimUpstream(dropped);
    return dropped;
  }
  // Drops the device's oldest kept upstream messages past its own bounds. REQUIRES: `mutex` held.
  void trimUpstream(int64_t deviceId, std::vector<PushSocketStore::Row>& dropped) {
    Device& device = devices[deviceId];
    auto over = [&] {
      return device.upstreamIds.size() > upstreamLimits.perDevice ||
             (device.upstreamBytes > upstreamLimits.perDeviceBytes && device.upstreamIds.size() > 1);
    };
    while (over()) {
      auto oldest = std::find_if(upstream.begin(), upstream.end(),
                                 [&](const KeptUpstream& kept) { return kept.message.deviceId == deviceId; });
      if (oldest == upstream.end()) break;
      dropUpstream(oldest, dropped);
    }
  }
  // Drops the oldest kept upstream messages of any device past the totals. REQUIRES: `mutex` held.
  void trimUpstream(std::vector<PushSocketStore::Row>& dropped) {
    while (upstream.size() > upstreamLimits.total ||
           (upstreamBytes > upstreamLimits.totalBytes && upstream.size() > 1))
      dropUpstream(upstream.begin(), dropped);
  }
  void dropUpstream(std::deque<KeptUpstream>::iterator kept, std::vector<PushSocketStore::Row>& dropped) {
    Device& device = devices[kept->message.deviceId];
    device.upstreamIds.erase(kept->message.persistentId);
    device.upstreamBytes -= kept->bytes;
    upstreamBytes -= kept->bytes;
    dropped.push_back({kept->message.deviceId, std::move(kept->message.persistentId), {}});
    upstream.erase(kept);
  }

  struct PendingLimits {
    size_t perDevice = kMaxPendingPerDevice;
    size_t total = kMaxPending;
    size_t totalBytes = kMaxPendingBytes;
  };
  struct UpstreamLimits {
    size_t perDevice = kMaxUpstreamPerDevice;
    size_t perDeviceBytes = kMaxUpstreamBytesPerDevice;
    size_t total = kMaxUpstream;
    size_t totalBytes = kMaxUpstreamBytes;
  };

  mutable std::mutex mutex; // guards what follows
  std::unique_ptr<PushSocketStore> store;
  PushSocketBehaviour behaviour;
  std::chrono::milliseconds loginTimeout{std::chrono::seconds(30)};
  size_t maxConnections = 256;
  size_t maxConnectionsPerDevice = 1;
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  std::map<int64_t, Device> devices;
  PendingLimits pendingLimits;
  size_t pendingCount = 0; // all devices' owed messages
  size_t pendingBytes = 0; // and their stanzas' bytes
  UpstreamLimits upstreamLimits;
  std::deque<KeptUpstream> upstream; // oldest first
  size_t upstreamBytes = 0;
  RecentRecords<PushSocketLogin> logins;
  uint64_t nextPersistentId = 1;
  uint64_t nextOrder = 1;
  size_t open = 0;
  size_t pings = 0;
  size_t streamAcks = 0;
};

// One device's socket. Lives on the network thread.
class PushSocketConnection : public std::enable_shared_from_this<PushSocketConnection> {
 public:
  PushSocketConnection(PushSocketService::Impl& service, tcp::socket socket, ssl::context& tls)
      : service_(service), stream_(std::move(socket), tls), loginTimer_(stream_.get_executor()),
        idleTimer_(stream_.get_executor()) {
    std::lock_guard lock(service_.mutex);
    behaviour_ = service_.behaviour;
    loginTimeout_ = service_.loginTimeout;
    idleTimeout_ = service_.idleTimeout;
    ++service_.open;
  }
  ~PushSocketConnection() {
    std::lock_guard lock(service_.mutex);
    --service_.open;
  }

  void start() {
    // A connection that has not finished TLS and signed in by then is closed: idle sockets must not
    // take the descriptors everyone else needs.
    loginTimer_.expires_after(loginTimeout_);
    loginTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      std::shared_ptr<PushSocketConnection> self = weak.lock();
      if (ec || !self || self->signedIn()) return;
      self->close();
    });
    auto self = shared_from_this();
    stream_.async_handshake(ssl::stream_base::server, [self](const error_code& ec) {
      if (ec) return self->close();
      self->read();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    loginTimer_.cancel();
    idleTimer_.cancel();
    error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  bool signedIn() const { return state_ == State::kSignedIn && !closed_; }
  bool closed() const { return closed_; }
  int64_t deviceId() const { return deviceId_; }

  // Queues `bytes` for writing. Past kMaxUnwrittenAnswers of answers still unwritten, the device is
  // not reading what it asks for: the connection closes instead of holding more.
  void writeRaw(std::string bytes, bool data = false) {
    if (closed_) return;
    size_t& queued = data ? dataBytesQueued_ : answerBytesQueued_;
    if (!data && queued >= kMaxUnwrittenAnswers) return close();
    queued += bytes.size() + sizeof(Write);
    writes_.push_back({std::move(bytes), data});
    if (!writing_) writeNext();
  }

  // Sends the device, in order, what it is owed and this connection has not sent yet, while few
  // enough data bytes wait unwritten.
  void sendOwed() {
    while (signedIn() && dataBytesQueued_ < kDataLowWater) {
      Pending next;
      {
        std::lock_guard lock(service_.mutex);
        auto found = service_.devices.find(deviceId_);
        if (found == service_.devices.end()) return;
        const std::vector<Pending>& pending = found->second.pending;
        auto it = std::upper_bound(pending.begin(), pending.end(), sentThrough_,
                                   [](uint64_t order, const Pending& p) { return order < p.order; });
        if (it == pending.end()) return;
        next = *it;
      }
      sentThrough_ = next.order;
      sendData(next);
    }
  }

 private:
  enum class State { kAwaitingLogin, kRefused, kSignedIn };

  void read() {
    auto self = shared_from_this();
    stream_.async_read_some(net::buffer(chunk_), [self](const error_code& ec, size_t count) {
      if (ec) return self->close();
      self->heard();
      self->input_.append(self->chunk_.data(), count);
      if (!self->consume()) return self->close();
      if (!self->closed_) self->read();
    });
  }

  // A signed-in device that stays silent for the idle time is pinged; silent for as long again, it
  // is closed: a connection nobody uses must not hold a descriptor for good.
  void heard() {
    if (state_ != State::kSignedIn || closed_) return;
    pinged_ = false;
    waitIdle();
  }

  void waitIdle() {
    idleTimer_.expires_after(idleTimeout_);
    idleTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      std::shared_ptr<PushSocketConnection> self = weak.lock();
      if (ec || !self || !self->signedIn()) return;
      if (self->pinged_) return self->close();
      self->pinged_ = true;
      self->send(kPing, mcs::HeartbeatPing());
      self->waitIdle();
    });
  }

  // Closes the device's oldest other signed-in connections past the bound per device, this one
  // being the newest.
  void makeRoomForDevice() {
    size_t allowed = 1;
    {
      std::lock_guard lock(service_.mutex);
      allowed = std::max<size_t>(service_.maxConnectionsPerDevice, 1);
    }
    if (!service_.running) return;
    std::vector<std::shared_ptr<PushSocketConnection>> others; // oldest first
    for (const auto& weak : service_.running->connections) {
      std::shared_ptr<PushSocketConnection> other = weak.lock();
      if (other && other.get() != this && other->signedIn() && other->deviceId() == deviceId_)
        others.push_back(std::move(other));
    }
    for (size_t i = 0; i + allowed <= others.size(); ++i) others[i]->close();
  }

  // Walks the complete frames of the input; false when the connection must close.
  bool consume() {
    size_t at = 0;
    if (!versionChecked_) {
      if (input_.empty()) return true;
      if (static_cast<uint8_t>(input_[0]) != kVersion) return false;
      versionChecked_ = true;
      at = 1;
    }
    while (at < input_.size() && !closed_) {
      uint8_t tag = static_cast<uint8_t>(input_[at]);
      if (tag >= 128) return false;
      size_t cursor = at + 1;
      uint64_t length = 0;
      bool complete = false;
      for (int shift = 0; cursor < input_.size(); shift += 7) {
        if (shift > 28) return false; // five bytes at most
        uint8_t byte = static_cast<uint8_t>(input_[cursor++]);
        length |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (byte < 0x80) {
          complete = true;
          break;
        }
      }
      if (!complete) break;
      if (length >= (uint64_t{1} << 31) || length > kMaxBody) return false;
      if (input_.size() - cursor < length) break;
      std::string body = input_.substr(cursor, length);
      at = cursor + length;
      if (!handle(tag, body)) return false;
    }
    input_.erase(0, at);
    return input_.size() <= kMaxBody + 6;
  }

  template <typename Message> static std::optional<Message> parse(const std::string& body) {
    Message message;
    if (!message.ParseFromString(body)) return std::nullopt;
    return message;
  }

  bool handle(uint8_t tag, const std::string& body) {
    if (state_ == State::kAwaitingLogin) {
      if (tag != kLoginRequest) return false;
      auto login = parse<mcs::LoginRequest>(body);
      if (!login) return false;
      ++inStreamId_;
      return handleLogin(*login);
    }
    // Every frame must still parse; a refused device is not listened to beyond that.
    switch (tag) {
    case kPing: {
      auto ping = parse<mcs::HeartbeatPing>(body);
      if (!ping) return false;
      if (state_ != State::kSignedIn) return true;
      received(ping->has_last_stream_id_received() ? ping->last_stream_id_received() : -1);
      bool ignore;
      {
        std::lock_guard lock(service_.mutex);
        ++service_.pings;
        ignore = service_.behaviour.ignorePings;
      }
      if (!ignore) send(kAck, mcs::HeartbeatAck());
      break;
    }
    case kAck: {
      auto ack = parse<mcs::HeartbeatAck>(body);
      if (!ack) return false;
      if (state_ != State::kSignedIn) return true;
      received(ack->has_last_stream_id_received() ? ack->last_stream_id_received() : -1);
      break;
    }
    case kClose:
      if (!parse<mcs::Close>(body)) return false;
      return false;
    case kIq: {
      auto iq = parse<mcs::IqStanza>(body);
      if (!iq) return false;
      if (state_ != State::kSignedIn) return true;
      received(iq->has_last_stream_id_received() ? iq->last_stream_id_received() : -1);
      if (iq->has_extension() && iq->extension().id() == kExtensionStreamAck) {
        std::lock_guard lock(service_.mutex);
        ++service_.streamAcks;
      }
      break;
    }
    case kData: {
      auto data = parse<mcs::DataMessageStanza>(body);
      if (!data) return false;
      if (state_ != State::kSignedIn) return true;
      received(data->has_last_stream_id_received() ? data->last_stream_id_received() : -1);
      if (!data->persistent_id().empty()) keepUpstream(*data);
      break;
    }
    case kLoginRequest: // a second login is ignored, but must still be one
      return parse<mcs::LoginRequest>(body).has_value();
    case kLoginResponse:
      return parse<mcs::LoginResponse>(body).has_value();
    default:
      return true; // a tag that carries no message here
    }
    if (state_ == State::kSignedIn && inStreamId_ - lastReportedInStreamId_ >= kStreamAckEvery) {
      mcs::IqStanza ack;
      ack.set_type(mcs::IqStanza::SET);
      ack.set_id("");
      ack.mutable_extension()->set_id(kExtensionStreamAck);
      ack.mutable_extension()->set_data("");
      send(kIq, ack);
    }
    return true;
  }

  // A message from the signed-in device: counts, and confirms what it says it received.
  void received(int32_t lastStreamIdReceived) {
    ++inStreamId_;
    if (lastStreamIdReceived < 0) return;
    std::set<std::string> confirmed;
    for (auto it = inFlight_.begin(); it != inFlight_.end() && it->first <= lastStreamIdReceived;) {
      confirmed.insert(it->second);
      it = inFlight_.erase(it);
    }
    if (confirmed.empty()) return;
    std::lock_guard lock(service_.mutex);
    service_.confirmDownstream(deviceId_, confirmed);
  }

  bool handleLogin(const mcs::LoginRequest& login) {
    PushSocketLogin record;
    record.id = login.id();
    record.domain = login.domain();
    record.user = login.user();
    record.resource = login.resource();
    record.deviceId = login.device_id();
    record.lastRmqId = login.last_rmq_id();
    for (const mcs::Setting& setting : login.setting())
      record.settings.emplace_back(setting.name(), setting.value());
    record.receivedPersistentIds.assign(login.received_persistent_id().begin(),
                                        login.received_persistent_id().end());

    std::optional<int64_t> id = parseDecimal(login.user());
    std::optional<int64_t> secret = parseDecimal(login.auth_token());
    bool accepted = login.auth_service() == kAuthServiceDeviceId && id && *id > 0 && secret &&
                    login.resource() == login.user() && login.device_id() == hexDeviceId(*id) &&
                    service_.isKnownDevice && service_.isKnownDevice(*id, *secret);
    record.accepted = accepted;
    bool withhold;
    {
      std::lock_guard lock(service_.mutex);
      size_t bytes = record.id.size() + record.domain.size() + record.user.size() + record.resource.size() +
                     record.deviceId.size() + pairBytes(record.settings);
      for (const std::string& persistentId : record.receivedPersistentIds)
        bytes += persistentId.size() + sizeof(void*);
      service_.logins.add(record, bytes);
      withhold = service_.behaviour.withholdLogin;
    }
    if (withhold) {
      state_ = State::kRefused; // never answered
      return true;
    }
    mcs::LoginResponse response;
    response.set_id(login.id());
    if (!accepted) {
      state_ = State::kRefused;
      response.mutable_error()->set_code(401);
      response.mutable_error()->set_message("The device is not checked in or its credentials do not match.");
      response.mutable_error()->set_type("authentication");
      send(kLoginResponse, response);
      return true;
    }
    state_ = State::kSignedIn;
    loginTimer_.cancel();
    deviceId_ = *id;
    makeRoomForDevice();
    waitIdle();
    response.set_server_timestamp(nowMillis());
    response.set_stream_id(outStreamId_ + 1);
    mcs::SelectiveAck kept;
    {
      std::lock_guard lock(service_.mutex);
      std::set<std::string> confirmed(record.receivedPersistentIds.begin(),
                                      record.receivedPersistentIds.end());
      service_.confirmDownstream(deviceId_, confirmed);
      Device& device = service_.devices[deviceId_];
      for (const std::string& upstreamId : device.upstreamIds) kept.add_id(upstreamId);
    }
    send(kLoginResponse, response);
    sendSelectiveAck(kept);
    sendOwed(); // everything still owed, from the first
    return true;
  }

  void keepUpstream(const mcs::DataMessageStanza& data) {
    {
      std::string stanza = data.SerializeAsString();
      std::lock_guard lock(service_.mutex);
      bool added = false;
      std::vector<PushSocketStore::Row> dropped =
          service_.keepUpstream(deviceId_, data, stanza.size(), &added);
      if (added && service_.store)
        service_.store->addUpstream({deviceId_, data.persistent_id(), std::move(stanza)}, dropped);
    }
    mcs::SelectiveAck ack;
    ack.add_id(data.persistent_id());
    sendSelectiveAck(ack);
  }

  // Sends a downstream data message on this signed-in connection.
  void sendData(const Pending& pending) {
    mcs::DataMessageStanza data;
    if (!data.ParseFromString(pending.stanza)) return;
    data.set_sent(nowMillis());
    send(kData, data, pending.persistentId);
  }

  void sendSelectiveAck(const mcs::SelectiveAck& ids) {
    mcs::IqStanza iq;
    iq.set_type(mcs::IqStanza::SET);
    iq.set_id("");
    iq.mutable_extension()->set_id(kExtensionSelectiveAck);
    iq.mutable_extension()->set_data(ids.SerializeAsString());
    send(kIq, iq);
  }

  // Numbers the message, stamps the last client stream id received and writes its frame.
  template <typename Message> void send(uint8_t tag, Message message, const std::string& persistentId = {}) {
    if (closed_) return;
    ++outStreamId_;
    if constexpr (!std::is_same_v<Message, mcs::Close>) message.set_last_stream_id_received(inStreamId_);
    lastReportedInStreamId_ = inStreamId_;
    if (!persistentId.empty()) inFlight_[outStreamId_] = persistentId;
    std::string body = message.SerializeAsString();
    std::string header(1, static_cast<char>(tag));
    uint64_t length = body.size();
    do {
      uint8_t byte = length & 0x7f;
      length >>= 7;
      header.push_back(static_cast<char>(length ? byte | 0x80 : byte));
    } while (length);
    std::string prefix;
    if (!versionSent_) {
      versionSent_ = true;
      prefix.assign(1, static_cast<char>(behaviour_.versionByte));
    }
    bool data = tag == kData;
    if (behaviour_.splitFrames) {
      writeRaw(prefix + header.substr(0, 1), data);
      writeRaw(header.substr(1) + body, data);
    } else if (behaviour_.joinFrames && held_.empty()) {
      held_ = prefix + header + body;
    } else {
      writeRaw(std::exchange(held_, std::string()) + prefix + header + body, data);
    }
  }

  void writeNext() {
    if (writes_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    net::async_write(stream_, net::buffer(writes_.front().bytes), [self](const error_code& ec, size_t) {
      if (ec) return self->close();
      const Write& written = self->writes_.front();
      (written.data ? self->dataBytesQueued_ : self->answerBytesQueued_) -=
          written.bytes.size() + sizeof(Write);
      self->writes_.pop_front();
      self->sendOwed();
      self->writeNext();
    });
  }

  PushSocketService::Impl& service_;
  ssl::stream<tcp::socket> stream_;
  PushSocketBehaviour behaviour_;
  net::steady_timer loginTimer_;
  std::chrono::milliseconds loginTimeout_{0};
  net::steady_timer idleTimer_;
  std::chrono::milliseconds idleTimeout_{0};
  bool pinged_ = false; // pinged for silence, and silent since
  std::array<char, 16384> chunk_{};
  std::string input_;
  struct Write {
    std::string bytes;
    bool data; // a downstream data message (else an answer or a ping)
  };
  std::deque<Write> writes_;
  size_t answerBytesQueued_ = 0; // unwritten, with what holding each costs
  size_t dataBytesQueued_ = 0;
  uint64_t sentThrough_ = 0; // the order of the last owed message sent on this connection
  std::string held_;
  bool writing_ = false;
  bool closed_ = false;
  bool versionChecked_ = false;
  bool versionSent_ = false;
  State state_ = State::kAwaitingLogin;
  int64_t deviceId_ = 0;
  int32_t inStreamId_ = 0;
  int32_t outStreamId_ = 0;
  int32_t lastReportedInStreamId_ = 0;
  std::map<int32_t, std::string> inFlight_; // downstream persistent ids by the stream id that carried them
};

void PushSocketService::Impl::accept() {
  Running* state = running.get();
  state->acceptor.async_accept([this, state](const error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !state->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      state->acceptRetry.expires_after(kAcceptRetryDelay);
      state->acceptRetry.async_wait([this](const error_code& waitError) {
        if (!waitError) accept();
      });
      return;
    }
    if (leavesTooFewDescriptors(socket) || !makeRoom(*state)) {
      // Past the total, with every open connection signed in, a new one is closed at once: the
      // descriptors are everyone's.
      error_code ignored;
      socket.close(ignored);
    } else {
      // Each frame is an answer the device waits for: no holding small writes back for coalescing.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<PushSocketConnection>(*this, std::move(socket), state->tls);
      std::erase_if(state->connections, [](const auto& weak) { return weak.expired(); });
      state->connections.push_back(connection);
      connection->start();
    }
    accept();
  });
}

// Whether one more connection fits in the total. When the open ones fill it, the oldest that has
// not signed in yet (still in TLS, awaiting its login, or refused) is closed to make room: silent
// sockets must not lock devices out. Signed-in connections are never closed for a newcomer.
// Network thread only.
bool PushSocketService::Impl::makeRoom(Running& state) {
  size_t limit;
  {
    std::lock_guard lock(mutex);
    limit = maxConnections;
  }
  // Closed connections no longer hold a descriptor, even while their handlers finish.
  size_t holding = 0;
  std::vector<std::shared_ptr<PushSocketConnection>> notSignedIn; // oldest first
  for (const auto& weak : state.connections) {
    std::shared_ptr<PushSocketConnection> connection = weak.lock();
    if (!connection || connection->closed()) continue;
    ++holding;
    if (!connection->signedIn()) notSignedIn.push_back(std::move(connection));
  }
  if (holding < limit) return true;
  size_t excess = holding - limit + 1; // more than one only when the total was lowered
  if (excess > notSignedIn.size()) return false;
  for (size_t i = 0; i < excess; ++i) notSignedIn[i]->close();
  return true;
}

template <typename Function> void PushSocketService::Impl::forEachConnection(Function function) {
  if (!running) return;
  Running* state = running.get();
  net::post(state->ioc, [state, function = std::move(function)] {
    for (const auto& weak : state->connections)
      if (auto connection = weak.lock()) function(*connection);
  });
}

PushSocketService::PushSocketService(DeviceCheck isKnownDevice)
    : impl_(std::make_shared<Impl>(std::move(isKnownDevice))) {}

PushSocketService::~PushSocketService() {
  stop();
}

OptionalError PushSocketService::start(const std::filesystem::path& dataDir,
                                       const std::filesystem::path& certificateFile,
                                       const std::filesystem::path& keyFile, uint16_t port, bool keptPort) {
  if (impl_->running) return backendError("The push socket is already running.");
  auto state = std::make_unique<Impl::Running>();
  error_code ec;
  state->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (SSL_CTX_set_min_proto_version(state->tls.native_handle(), TLS1_2_VERSION) != 1)
    return backendError("The push socket cannot require TLS 1.2.");
  state->tls.use_certificate_chain_file(certificateFile.string(), ec);
  if (!ec) state->tls.use_private_key_file(keyFile.string(), ssl::context::pem, ec);
  if (ec) return backendError("The push socket cannot load its certificate: " + ec.message());
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  ec = listenOn(state->acceptor, endpoint, keptPort);
  if (ec == net::error::address_in_use && keptPort && port != 0) {
    endpoint.port(0);
    ec = listenOn(state->acceptor, endpoint, keptPort);
  }
  if (ec)
    return backendError("The push socket cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                        ec.message());
  OptionalError storeError;
  std::unique_ptr<PushSocketStore> store = PushSocketStore::open(dataDir, &storeError);
  if (!store) return storeError;
  {
    // What was owed to devices and what they sent, as the last run left it.
    std::lock_guard lock(impl_->mutex);
    impl_->devices.clear();
    impl_->upstream.clear();
    impl_->upstreamBytes = 0;
    impl_->pendingCount = 0;
    impl_->pendingBytes = 0;
    for (PushSocketStore::Row& row : store->downstream()) {
      mcs::DataMessageStanza data;
      bool notice = data.ParseFromString(row.stanza) && isDeletedMessagesNotice(data);
      Device& device = impl_->devices[row.deviceId];
      device.pendingBytes += row.stanza.size();
      impl_->pendingBytes += row.stanza.size();
      ++impl_->pendingCount;
      device.pending.push_back({row.persistentId, std::move(row.stanza), impl_->nextOrder++, notice});
    }
    for (const PushSocketStore::Row& row : store->upstream()) {
      mcs::DataMessageStanza data;
      if (!data.ParseFromString(row.stanza)) continue;
      Device& device = impl_->devices[row.deviceId];
      if (!device.upstreamIds.insert(row.persistentId).second) continue;
      impl_->upstream.push_back({upstreamMessage(row.deviceId, data), row.stanza.size()});
      device.upstreamBytes += row.stanza.size();
      impl_->upstreamBytes += row.stanza.size();
    }
    // A store left by a run with other bounds keeps only what these allow.
    std::vector<PushSocketStore::Row> dropped;
    for (auto& [deviceId, device] : impl_->devices) impl_->trimUpstream(deviceId, dropped);
    impl_->trimUpstream(dropped);
    store->removeUpstream(dropped);
    Impl::DownstreamChanges changes;
    for (auto& [deviceId, device] : impl_->devices)
      if (device.pending.size() > impl_->pendingLimits.perDevice) impl_->replaceWithNotice(deviceId, changes);
    impl_->trimPending(changes);
    store->changeDownstream(changes.removed, changes.added);
    impl_->store = std::move(store);
  }
  impl_->port = state->acceptor.local_endpoint().port();
  impl_->running = std::move(state);
  impl_->accept();
  Impl::Running* raw = impl_->running.get();
  raw->thread = std::thread([raw] {
    while (true) {
      try {
        raw->ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "local-backend: unexpected exception on the push socket thread: %s\n", e.what());
      }
    }
  });
  return std::nullopt;
}

void PushSocketService::stop() {
  if (!impl_->running) return;
  impl_->port = 0;
  impl_->running->ioc.stop();
  impl_->running->thread.join();
  impl_->running.reset(); // the connections go with the context's pending handlers
  std::lock_guard lock(impl_->mutex);
  impl_->store.reset();
}

uint16_t PushSocketService::port() const {
  return impl_->port;
}

std::string PushSocketService::sendToDevice(int64_t deviceId, const std::string& category,
                                            const std::vector<std::pair<std::string, std::string>>& appData,
                                            bool immediateAck) {
  PushSocketDataMessage message;
  message.from = kPushSocketFrom;
  message.category = category;
  message.appData = appData;
  message.immediateAck = immediateAck;
  return sendDataMessage(deviceId, message);
}

std::string PushSocketService::sendDataMessage(int64_t deviceId, const PushSocketDataMessage& message) {
  std::string persistentId;
  Impl::DownstreamChanges changes;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->devices[deviceId].pending.size() >= impl_->pendingLimits.perDevice)
      impl_->replaceWithNotice(deviceId, changes);
    Pending pending = impl_->makePending(message);
    persistentId = pending.persistentId;
    impl_->owe(deviceId, std::move(pending), changes);
    impl_->trimPending(changes);
    if (impl_->store) impl_->store->changeDownstream(changes.removed, changes.added);
  }
  impl_->forEachConnection([devices = std::move(changes.devices)](PushSocketConnection& connection) {
    if (connection.signedIn() && devices.count(connection.deviceId())) connection.sendOwed();
  });
  return persistentId;
}

std::vector<std::string> PushSocketService::pendingDownstream(int64_t deviceId) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> ids;
  auto found = impl_->devices.find(deviceId);
  if (found != impl_->devices.end())
    for (const Pending& pending : found->second.pending) ids.push_back(pending.persistentId);
  return ids;
}

std::vector<PushSocketUpstreamMessage> PushSocketService::upstreamMessages() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<PushSocketUpstreamMessage> messages;
  for (const KeptUpstream& kept : impl_->upstream) messages.push_back(kept.message);
  return messages;
}

std::vector<PushSocketLogin> PushSocketService::logins() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logins.list();
}

size_t PushSocketService::openConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

size_t PushSocketService::pingsReceived() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

size_t PushSocketService::streamAcksReceived() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streamAcks;
}

void PushSocketService::setConnectionLimits(size_t maxConnections, size_t maxConnectionsPerDevice,
                                            std::chrono::milliseconds idleTimeout) {
  std::lock_guard lock(impl_->mutex);
  impl_->maxConnections = maxConnections;
  impl_->maxConnectionsPerDevice = maxConnectionsPerDevice;
  impl_->idleTimeout = idleTimeout;
}

void PushSocketService::setUpstreamLimits(size_t perDevice, size_t perDeviceBytes, size_t total,
                                          size_t totalBytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->upstreamLimits = {std::max<size_t>(perDevice, 1), perDeviceBytes, std::max<size_t>(total, 1),
                           totalBytes};
}

void PushSocketService::setPendingLimits(size_t perDevice, size_t total, size_t totalBytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->pendingLimits = {std::max<size_t>(perDevice, 2), std::max<size_t>(total, 1), totalBytes};
}

void PushSocketService::setLoginTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mutex);
  impl_->loginTimeout = timeout;
}

void PushSocketService::setBehaviour(const PushSocketBehaviour& behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = behaviour;
}

void PushSocketService::cutConnections() {
  impl_->forEachConnection([](PushSocketConnection& connection) { connection.close(); });
}

void PushSocketService::sendRawToSignedIn(const std::string& bytes) {
  impl_->forEachConnection([bytes](PushSocketConnection& connection) {
    if (connection.signedIn()) connection.writeRaw(bytes);
  });
}

} // namespace vod::backend
