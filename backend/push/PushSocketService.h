// The push socket: the stand-in of the service at the other end of the device's direct channel.
// TLS (1.2 or later, the backend's server certificate, so "pushsocket.localhost" verifies) on its
// own loopback port; the version byte 40 both ways, then frames of a tag byte, a varint body length
// and a protocol-buffer body (its own framing code, independent of the client's).
//
// A connection must first send the version byte and a login request. A first byte other than 40, a
// tag of 128 or more, a length of 2^31 or more, a body over 1 MiB, a body that does not parse as its
// tag's message or anything before the login closes the connection. The login is checked against
// the check-in records: auth service 2 (device id), "user" and "resource" the device id in decimal,
// "deviceId" "device-" and the id in lowercase hex, "authToken" the device's secret; anything else
// is answered with a login response carrying an error, and the connection signs nothing in (every
// later message is ignored until the client goes).
//
// Signed in, both sides number their messages (stream ids from 1 per connection); everything the
// service sends carries the last client stream id it received, and it sends a stream
// acknowledgement (an IqStanza with extension 13) after every 10 client messages. A heartbeat ping
// is answered with an ack; a Close closes.
//
// Downstream: sendToDevice() queues a data message with a persistent id the service makes; it goes
// out at once to a signed-in device and again after every login until the device confirms it (a
// client lastStreamIdReceived at or past the stream id that carried it, or its persistent id in the
// login's receivedPersistentId list). A connection takes the next owed message only while less than
// 64 KiB of data messages wait unwritten on it (the rest follow as it reads), and a device that
// leaves more than 64 KiB of answers to its own messages unread (heartbeat acks, acknowledgements)
// is closed: what it is owed stays for its next login.
//
// What devices are owed is bounded: 100 messages per device, and all devices' together 20,000 and at
// most 64 MiB (counted by their serialized stanzas). A message that would pass its device's bound
// first replaces everything the device is owed by one data message with the app data
// "message_type" = "deleted_messages" (from the sender and for the app of the most recent replaced
// message an app's server sent, with a persistent id of its own), and is then owed after it; past a
// total, the device owed the most messages is treated the same way, until the totals hold (past the
// total of messages a device owed a single one keeps it; past the bytes, a single message that is no
// notice gives way too). A device thus gets its messages or that notice, never neither.
//
// Upstream: each data message with a persistent id is kept once per device and persistent id and
// confirmed with a selective acknowledgement (extension 12) at once; after each login the device
// hears the ids still kept, so that it resends only the rest. What is kept is bounded: each
// device's most recent 64 messages and at most 2 MiB of them, and all devices' together the most
// recent 4,096 and at most 32 MiB (counted by their serialized stanzas, the newest always kept);
// past a bound the oldest go, from memory and the store at once. A device's login list thus names
// at most 64 ids. A resent message whose id was dropped is kept again.
//
// What is owed to each device and what each device sent are kept in SQLite in the data folder
// (PushSocketStore.h) and survive a restart; counters and the most recent logins (RecentRecords.h)
// are kept in memory.
//
// Threading: start() and stop() from one controlling thread; every other member is safe from any
// thread. Connections run on the service's own network thread.
#pragma once

#include "platform/text/Error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vod::backend {

// What a device sent when it logged in.
struct PushSocketLogin {
  std::string id;
  std::string domain;
  std::string user;
  std::string resource;
  std::string deviceId;
  int64_t lastRmqId = 0;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> receivedPersistentIds;
  bool accepted = false;
};

// An upstream data message kept by the service.
struct PushSocketUpstreamMessage {
  int64_t deviceId = 0;
  std::string persistentId;
  std::string to;
  std::string category;
  std::vector<std::pair<std::string, std::string>> appData;
};

// A downstream data message as the service sends it: the sender ("from"), the app's bundle id
// ("category"), an optional collapse key ("token" on the wire), the app data, and the two flags.
// `fromTrustedServer` marks the service's own commands (instance identity's); only the service sets it.
struct PushSocketDataMessage {
  std::string from;
  std::string category;
  std::string collapseKey;
  std::vector<std::pair<std::string, std::string>> appData;
  bool immediateAck = false;
  bool fromTrustedServer = false;
};

// Test controls, applied to connections opened after they are set (withholdLogin and ignorePings
// also to open ones).
struct PushSocketBehaviour {
  bool withholdLogin = false; // never answer a login (the client's attempt times out)
  bool ignorePings = false;   // never answer a heartbeat ping
  uint8_t versionByte = 40;   // the version byte the service answers with
  bool splitFrames = false;   // write each frame in two writes, cut in the middle of its header
  bool joinFrames = false;    // hold frames back and write them together with the next one
};

class PushSocketService {
 public:
  using DeviceCheck = std::function<bool(int64_t deviceId, int64_t secret)>;

  explicit PushSocketService(DeviceCheck isKnownDevice);
  ~PushSocketService(); // stops
  PushSocketService(const PushSocketService&) = delete;
  PushSocketService& operator=(const PushSocketService&) = delete;

  // Opens the message store in `dataDir` (PushSocketStore.h) and listens on 127.0.0.1:`port` (0: a
  // free port) with the given PEM chain and key. With `keptPort` the caller keeps the port for the
  // next start: a free port is then one outside the range of outgoing connections (listenOn in
  // Listen.h), and `port`, the one kept from the last start, is only a wish: when another program
  // holds it, a free one serves instead (devices learn the port from the client configuration written
  // at each start). REQUIRES: not running.
  OptionalError start(const std::filesystem::path& dataDir, const std::filesystem::path& certificateFile,
                      const std::filesystem::path& keyFile, uint16_t port = 0, bool keptPort = false);
  // Closes the listener and every connection and joins the network thread. Idempotent.
  void stop();
  uint16_t port() const; // 0 when not running

  // Queues a downstream data message from the push socket's own host for the device and answers
  // its persistent id.
  std::string sendToDevice(int64_t deviceId, const std::string& category,
                           const std::vector<std::pair<std::string, std::string>>& appData,
                           bool immediateAck = false);
  // Queues `message` for the device with a persistent id the service makes, and answers that id
  // (the bounds on what devices are owed apply; see the header comment).
  std::string sendDataMessage(int64_t deviceId, const PushSocketDataMessage& message);
  // Persistent ids of the device's downstream messages not yet confirmed, in order.
  std::vector<std::string> pendingDownstream(int64_t deviceId) const;
  std::vector<PushSocketUpstreamMessage> upstreamMessages() const;
  std::vector<PushSocketLogin> logins() const;
  size_t openConnections() const;
  size_t pingsReceived() const;
  size_t streamAcksReceived() const;

  void setBehaviour(const PushSocketBehaviour& behaviour);
  // How long a new connection may take to finish TLS and sign in (30 s by default); past it, one
  // that has not (a refused or withheld login too) is closed. Applies to later connections.
  void setLoginTimeout(std::chrono::milliseconds timeout);
  // Bounds the connections: at most `maxConnections` open at once (256 by default; when they fill
  // it, a new connection closes the oldest that has not signed in yet, and is itself closed as soon
  // as it is accepted when all have), at most `maxConnectionsPerDevice` signed in per device (a new
  // login closes the device's oldest past it; 1 by default), and a signed-in connection silent for
  // `idleTimeout` is sent a heartbeat ping and closed if it stays silent as long again (5 minutes
  // by default). Applies to later connections and logins.
  void setConnectionLimits(size_t maxConnections, size_t maxConnectionsPerDevice,
                           std::chrono::milliseconds idleTimeout);
  // Bounds the kept upstream messages: at most `perDevice` (at least 1) and `perDeviceBytes` of each
  // device's, and `total` (at least 1) and `totalBytes` of all; the defaults are in the header
  // comment. Applies to later messages.
  void setUpstreamLimits(size_t perDevice, size_t perDeviceBytes, size_t total, size_t totalBytes);
  // Bounds what devices are owed: at most `perDevice` messages of each device (at least 2: the
  // notice and a message), and `total` (at least 1) and `totalBytes` of all; the defaults are in the
  // header comment. Applies to later messages, and to what a later start() loads.
  void setPendingLimits(size_t perDevice, size_t total, size_t totalBytes);
  // Closes every open connection at once.
  void cutConnections();
  // Writes `bytes` as they are to every signed-in connection (scripted stanzas, corrupt frames).
  void sendRawToSignedIn(const std::string& bytes);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

} // namespace vod::backend
