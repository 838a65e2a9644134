/*
 * Runs one framed connection over a stream, driven by stream events that are re-posted to a run
 * loop. connectToHost installs the event handler, and handleEvent turns each event into a state
 * change, a performRead or a performWrite. Reading collects bytes in inputBuffer_ and cuts frames
 * from them; writing drains packetQueue_ through outputBuffer_, one frame at a time. Delegate
 * callbacks run inside both loops and may call sendData or disconnect, so the read loop checks
 * state_ and the write loop checks stream_ after them. Teardown goes through disconnect, which
 * resets stream_.
 */
#include "messaging/socket/VODMessagingSecureSocket.h"

#include "core/clearlog/VODClearlogWriter.h"
#include "messaging/base/VODMessagingLogger.h"
#include "messaging/socket/VODMessagingCodedInputStream.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/RunLoopDCheck.h"

#include <algorithm>
#include <cstring>

namespace vod {

namespace {

// The platform's verified TLS stream.
class TlsSocketStream final : public VODMessagingSocketStream {
 public:
  TlsSocketStream(std::string host, uint16_t port) {
    SocketStreamOptions options;
    options.tls = true;
    stream_ = SocketStream::create(std::move(host), port, std::move(options));
  }
  // The handler is cleared before the close, so that closing does not report to an owner that is
  // already letting this stream go.
  ~TlsSocketStream() override {
    stream_->setEventHandler(nullptr);
    stream_->close();
  }
  void setEventHandler(std::function<void(StreamEvent)> handler) override {
    stream_->setEventHandler(std::move(handler));
  }
  void open() override { stream_->open(); }
  void close() override { stream_->close(); }
  long read(uint8_t* buffer, size_t size) override { return stream_->read(buffer, size); }
  long write(const uint8_t* data, size_t size) override { return stream_->write(data, size); }
  bool hasBytesAvailable() const override { return stream_->hasBytesAvailable(); }
  bool hasSpaceAvailable() const override { return stream_->hasSpaceAvailable(); }

 private:
  std::shared_ptr<SocketStream> stream_;
};

} // namespace

std::shared_ptr<VODMessagingSocketStream> VODMessagingSocketStream::tls(std::string host, uint16_t port) {
  return std::make_shared<TlsSocketStream>(std::move(host), port);
}

std::shared_ptr<VODMessagingSecureSocket> VODMessagingSecureSocket::create(StreamFactory streamFactory) {
  if (!streamFactory) {
    streamFactory = [](const std::string& host, uint16_t port) {
      return VODMessagingSocketStream::tls(host, port);
    };
  }
  return std::make_shared<VODMessagingSecureSocket>(Private{}, std::move(streamFactory));
}

VODMessagingSecureSocket::VODMessagingSecureSocket(Private, StreamFactory streamFactory)
    : streamFactory_(std::move(streamFactory)), inputBuffer_(kInputBufferStep) {}

VODMessagingSecureSocket::~VODMessagingSecureSocket() {
  // Destruction disconnects without telling anyone: the delegate cannot use a socket that is going.
  delegate_.reset();
  disconnect();
}

void VODMessagingSecureSocket::connectToHost(const std::string& host, uint16_t port, RunLoop& runLoop) {
  VOD_DCHECK_ON_RUN_LOOP(runLoop);
  // A closed socket stays at kClosed, so this test also refuses a second connection; the version
  // flags and buffers are never reset for one.
  if (host.empty() || state_ != kNotConnected) return;
  VOD_RCM_LOG_DEBUG(15000, "Opening secure socket to VODMessaging service");
  state_ = kOpening;
  runLoop_ = &runLoop;
  stream_ = streamFactory_(host, port);
  if (!stream_) {
    VOD_RCM_LOG_DEBUG(15001, "Failed to initialize socket.");
    return;
  }
  isStreamOpen_ = false;
  // Events come on the stream's thread; they are handled on the socket's run loop, in order, and
  // only while the socket exists.
  std::weak_ptr<VODMessagingSecureSocket> weakSelf = weak_from_this();
  // Copied to a local because the handler runs on the stream's thread and must not read the
  // socket's members there. It is a raw pointer, so the run loop has to outlive the handler.
  RunLoop* loop = runLoop_;
  stream_->setEventHandler([weakSelf, loop](StreamEvent event) {
    loop->post([weakSelf, event] {
      if (auto self = weakSelf.lock()) self->handleEvent(event);
    });
  });
  stream_->open();
}

void VODMessagingSecureSocket::handleEvent(StreamEvent event) {
  if (!stream_) return; // closed since the event was posted
  std::shared_ptr<VODMessagingSecureSocket> keepAlive = shared_from_this();
  switch (event) {
  case StreamEvent::kOpenCompleted:
    // A repeated open event is dropped here, so the delegate hears of the connection once.
    if (isStreamOpen_) return;
    isStreamOpen_ = true;
    VOD_RCM_LOG_DEBUG(15006, "Secure socket to VODMessaging service opened");
    // Set before the callback, so that a delegate asking for state() already sees kOpen.
    state_ = kOpen;
    if (auto delegate = this->delegate()) delegate->secureSocketDidConnect(*this);
    break;
  case StreamEvent::kHasBytesAvailable:
    if (state_ != kOpen) {
      VOD_RCM_LOG_DEBUG(15003, "Try to read from socket that is not opened");
      return;
    }
    // False means the connection cannot go on: a wrong version, a corrupt frame or a full buffer
    // at its limit. Having nothing to read, or only part of a frame, answers true and waits for
    // the next event.
    if (!performRead()) {
      VOD_RCM_LOG_DEBUG(15004, "Error occured when reading incoming stream");
      disconnect();
    }
    break;
  case StreamEvent::kHasSpaceAvailable:
    if (state_ != kOpen) {
      VOD_RCM_LOG_DEBUG(15008, "Try to write to socket that is not opened");
      return;
    }
    // The first of these events after opening also sends the version byte and the frames queued
    // while the stream was still opening.
    performWrite();
    break;
  case StreamEvent::kErrorOccurred:
    VOD_RCM_LOG_DEBUG(15007, "%@ error occurred", "Input stream");
    disconnect();
    break;
  case StreamEvent::kEndEncountered:
    VOD_RCM_LOG_DEBUG(15005, "%@ end encountered", "Input stream");
    disconnect();
    break;
  }
}

bool VODMessagingSecureSocket::performRead() {
  if (!isVersionReceived_) {
    uint8_t version = 0;
    long count = stream_->read(&version, 1);
    // A TLS record without application data (a TLS 1.3 session ticket after the handshake) makes
    // the stream readable while nothing can be read yet: the version byte is still to come.
    if (count == 0) return true;
    // Set before the check, so the byte is looked at once. A failed read (a negative count) takes
    // the mismatch path too, with version still 0 in the log.
    isVersionReceived_ = true;
    if (count != 1 || version != kVODMessagingProtocolVersion) {
      VOD_RCM_LOG_DEBUG(15010, "Version do not match. Received %d, Expecting %d", version,
                        kVODMessagingProtocolVersion);
      return false;
    }
  }
  // The buffer starts at 16384 bytes and only grows, so in practice the loop ends by one of the
  // returns inside it.
  while (!inputBuffer_.empty()) {
    if (!stream_->hasBytesAvailable()) return true;
    // Never 0: a read that fills the buffer either grows it or ends the connection below, so there
    // is room for at least one byte here.
    size_t unused = inputBuffer_.size() - inputBufferLength_;
    long count = stream_->read(inputBuffer_.data() + inputBufferLength_, unused);
    if (count <= 0) {
      VOD_RCM_LOG_DEBUG(
          15012, "Failed to read input stream. Bytes read %ld, Used buffer size %lu, Unused buffer size %lu",
          count, inputBufferLength_, unused);
      return true;
    }
    inputBufferLength_ += static_cast<size_t>(count);
    if (inputBufferLength_ == inputBuffer_.size()) {
      // With 1032192 bytes full, 1032192 + 16384 is exactly 1048576, which is not above the limit,
      // so the buffer grows once more. With 1048576 full the sum is 1064960 and the read fails.
      if (inputBuffer_.size() + kInputBufferStep > kInputBufferLimit) {
        VOD_RCM_LOG_DEBUG(15013, "Input buffer exceed 1M, disconnect socket");
        return false;
      }
      VOD_RCM_LOG_DEBUG(
          15014,
          "Input buffer limit exceeded. Used input buffer size %lu, Total input buffer size %lu. No "
          "unused buffer left. Increase buffer size.",
          inputBufferLength_, inputBuffer_.size());
      // Growing may move the storage, so views into the buffer are only made after this point,
      // inside the frame loop.
      inputBuffer_.resize(inputBuffer_.size() + kInputBufferStep);
    }
    // Every whole frame of what is buffered, walked with a cursor; the rest moves to the front once.
    size_t cursor = 0;
    while (cursor < inputBufferLength_) {
      size_t consumed = 0;
      std::string_view bytes(reinterpret_cast<const char*>(inputBuffer_.data()) + cursor,
                             inputBufferLength_ - cursor);
      FrameOutcome outcome = processCurrentInputBuffer(bytes, &consumed);
      if (outcome == FrameOutcome::kCorrupted) return false;
      // The bytes from cursor on are the start of a frame; they are kept and parsed again from
      // their tag once more have arrived.
      if (outcome == FrameOutcome::kIncomplete) break;
      cursor += consumed;
      // The delegate disconnected: nothing more is delivered, and that was no read failure.
      if (state_ != kOpen) return true;
    }
    if (cursor > 0) {
      // memmove rather than memcpy, because the ranges can overlap: with 100 bytes buffered and 30
      // consumed, the 70 left move from offset 30 to offset 0.
      std::memmove(inputBuffer_.data(), inputBuffer_.data() + cursor, inputBufferLength_ - cursor);
      inputBufferLength_ -= cursor;
    }
  }
  VOD_RCM_LOG_DEBUG(15011, "Input buffer is not valid.");
  return false;
}

VODMessagingSecureSocket::FrameOutcome
VODMessagingSecureSocket::processCurrentInputBuffer(std::string_view bytes, size_t* outOffset) {
  *outOffset = 0;
  // Parses from the start of bytes each time and keeps nothing between calls. The bytes 08 03 61
  // 62 63 give tag 8, length 3 and body "abc", with *outOffset at 5; without the last byte the
  // outcome is kIncomplete and *outOffset stays 0.
  VODMessagingCodedInputStream input(bytes);
  int8_t tag = 0;
  int32_t length = 0;
  if (!input.readTag(&tag)) return FrameOutcome::kIncomplete;
  VODMessagingCodedInputStream::LengthRead lengthRead = input.readLengthChecked(&length);
  if (lengthRead == VODMessagingCodedInputStream::LengthRead::kNeedMoreBytes)
    return FrameOutcome::kIncomplete;
  // A length that can never end is as corrupt as a negative one (waiting would only fill the buffer).
  if (tag < 0 || lengthRead == VODMessagingCodedInputStream::LengthRead::kMalformed || length < 0) {
    VOD_RCM_LOG_DEBUG(15015, "Buffer data corrupted.");
    return FrameOutcome::kCorrupted;
  }
  // The cast cannot wrap, since negative lengths were turned away above.
  std::optional<std::string> body = input.readDataWithLength(static_cast<uint32_t>(length));
  if (!body) {
    VOD_RCM_LOG_DEBUG(15016, "Incomplete data, buffered data length %ld, expected length %d",
                      inputBufferLength_, length);
    return FrameOutcome::kIncomplete;
  }
  *outOffset = input.offset();
  // Without a delegate the frame still counts as processed and its bytes are dropped. The body is
  // a string of its own, so the callback does not depend on the input buffer.
  if (auto delegate = this->delegate()) delegate->secureSocketDidReceiveData(*this, *body, tag);
  return FrameOutcome::kProcessed;
}

void VODMessagingSecureSocket::performWrite() {
  // Sends as much as the stream takes and returns; the next space event or sendData call resumes
  // where it stopped.
  if (!stream_) return;
  if (!isVersionSent_) {
    // Marked sent only once the stream took it, so that it always goes before the first frame.
    if (stream_->write(&kVODMessagingProtocolVersion, 1) != 1) return;
    isVersionSent_ = true;
  }
  // stream_ is tested on every turn because the callback at the end of the loop may disconnect,
  // which resets it.
  while ((!packetQueue_.isEmpty() || outputBufferLength_ < outputBuffer_.size()) && stream_ &&
         stream_->hasSpaceAvailable()) {
    // An empty outputBuffer_ means that no frame is half written. The loop condition then holds
    // only through a non-empty queue, so pop() cannot answer nullptr here.
    if (outputBuffer_.empty()) {
      std::shared_ptr<const VODMessagingPacket> packet = packetQueue_.pop();
      currentRmqIdBeingSent_ = packet->rmqId();
      currentProtoTypeBeingSent_ = packet->tag();
      // Going through uint8_t keeps a negative tag from being sign-extended into a huge varint.
      // For tag 8 and a body of 300 bytes the head is 08 AC 02.
      uint32_t tag = static_cast<uint32_t>(static_cast<uint8_t>(packet->tag()));
      std::vector<uint8_t> head;
      VODClearlogAppendVarint(tag, head);
      VODClearlogAppendVarint(packet->data().size(), head);
      outputBuffer_.assign(head.begin(), head.end());
      outputBuffer_.append(packet->data().begin(), packet->data().end());
      outputBufferLength_ = 0;
    }
    long written =
        stream_->write(reinterpret_cast<const uint8_t*>(outputBuffer_.data()) + outputBufferLength_,
                       outputBuffer_.size() - outputBufferLength_);
    // The unsent rest stays in outputBuffer_. If the stream took 200 bytes of a 303-byte frame,
    // the next write starts at offset 200 with 103 left, so frames never interleave.
    if (written <= 0) return;
    outputBufferLength_ += static_cast<size_t>(written);
    if (outputBufferLength_ == outputBuffer_.size()) {
      outputBufferLength_ = 0;
      outputBuffer_.clear();
      // The finished frame is copied to locals and cleared from the members before the callback.
      // The delegate may call sendData, which re-enters performWrite and may load the next frame
      // into these same members.
      int8_t tag = currentProtoTypeBeingSent_;
      std::optional<std::string> rmqId = std::move(currentRmqIdBeingSent_);
      currentRmqIdBeingSent_.reset();
      currentProtoTypeBeingSent_ = -1;
      // Sent means that the stream accepted every byte of the frame, not that the server has
      // received it.
      if (auto delegate = this->delegate()) delegate->secureSocketDidSendProtoWithTag(*this, tag, rmqId);
    }
  }
}

void VODMessagingSecureSocket::sendData(std::string data, int8_t tag, std::optional<std::string> rmqId) {
  // Before connectToHost there is no run loop to check against; a frame given then simply waits in
  // the queue.
  if (runLoop_) VOD_DCHECK_ON_RUN_LOOP(*runLoop_);
  packetQueue_.push(VODMessagingPacket::packetWithTag(tag, std::move(rmqId), std::move(data)));
  if (stream_ && stream_->hasSpaceAvailable()) {
    // performWrite calls the delegate, which may drop the last outside reference while the write
    // loop still uses the members.
    std::shared_ptr<VODMessagingSecureSocket> keepAlive = shared_from_this();
    performWrite();
  }
}

void VODMessagingSecureSocket::disconnect() {
  // Stops a disconnect that is called again while the stream is being closed. This method also
  // runs from the destructor, so it must not use shared_from_this, which throws there.
  if (state_ == kClosing) return;
  if (!stream_) {
    VOD_RCM_LOG_DEBUG(15002, "The socket is not open or already closed.");
    return;
  }
  state_ = kClosing;
  stream_->setEventHandler(nullptr);
  stream_->close();
  stream_.reset();
  // The stream is gone and the state final before the delegate is told, so a disconnect from
  // within the callback finds no stream and only logs. Events posted earlier are dropped by
  // handleEvent for the same reason.
  state_ = kClosed;
  if (auto delegate = this->delegate()) delegate->didDisconnectWithSecureSocket(*this);
}

} // namespace vod
