// The websocket client's frame reader: frame headers, payloads, fragmented messages, control
// frames, and the read pump that feeds them from the stream (RFC 6455 section 5).
#include "database/transport/websocket/FSRFrame.h"
#include "database/transport/websocket/FSRWebSocket.h"
#include "database/transport/websocket/FSRWebSocketInternal.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/HttpResponseHead.h"
#include "platform/network/SocketStream.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"
#include "platform/text/Utf8Stream.h"
#include "platform/threads/RunLoop.h"

#include <cstring>
#include <new>

namespace vod {

using srwebsocket::makeError;

// ---- frames in ---------------------------------------------------------------------------------

void FSRWebSocket::readFrameNew() {
  // Drops the state of the finished message. The scan position has to go back to 0 together with
  // the data, since it is an offset into currentFrameData_; a count of 0 tells the header check
  // that no message is in progress.
  currentFrameData_.clear();
  currentFrameOpcode_ = 0;
  currentFrameCount_ = 0;
  currentStringScanPosition_ = 0;
  readFrameContinue();
}

// Reads one frame header without touching the message state, so it serves both the next fragment
// and the frame after a control frame. The bytes 0x81 0x05, for example, give fin, opcode 1 and a
// payload of 5 bytes.
void FSRWebSocket::readFrameContinue() {
  addConsumerWithDataLength(
      2,
      [](FSRWebSocket& socket, const uint8_t* data, size_t) {
        FrameHeader header;
        // These three bits have a meaning only under an extension, and this reader implements
        // none.
        if (data[0] & 0x70) {
          socket.closeWithProtocolError("Server used RSV bits");
          return;
        }
        uint8_t receivedOpcode = data[0] & 0x0F;
        bool isControl = FSRIsControlOpCode(receivedOpcode);
        // currentFrameCount_ counts data frames only, so a ping between two fragments passes this
        // check and the next one.
        if (!isControl && receivedOpcode != 0 && socket.currentFrameCount_ > 0) {
          socket.closeWithProtocolError("all data frames after the initial data frame must have opcode 0");
          return;
        }
        if (!isControl && receivedOpcode == 0 && socket.currentFrameCount_ == 0) {
          socket.closeWithProtocolError("cannot continue a message");
          return;
        }
        // A continuation takes over the opcode of the message's first frame. For text sent as 0x01
        // and then 0x80, the second frame is handled with opcode 1, which lets the final fragment
        // be delivered as text.
        header.opcode = receivedOpcode == 0 ? socket.currentFrameOpcode_ : receivedOpcode;
        header.fin = (data[0] & 0x80) != 0;
        header.masked = (data[1] & 0x80) != 0;
        header.payloadLength = data[1] & 0x7F;
        // Past this check header.masked is false, which is why no step reads a masking key from
        // the stream.
        if (header.masked) {
          socket.closeWithProtocolError("Client must receive unmasked data");
          return;
        }
        // A length of 0 to 125 is the payload size itself; 126 and 127 announce that the size
        // follows in 2 or 8 bytes.
        size_t extra = header.payloadLength == 127 ? 8 : header.payloadLength == 126 ? 2 : 0;
        if (extra == 0) {
          socket.handleFrameHeader(header);
          return;
        }
        socket.addConsumerWithDataLength(
            extra,
            [header](FSRWebSocket& socket, const uint8_t* data, size_t size) mutable {
              uint64_t length = 0;
              // Network byte order, highest byte first: 0x01 0x00 gives (1 << 8) | 0 = 256.
              for (size_t i = 0; i < size; ++i) length = (length << 8) | data[i];
              if (size == 8 && (length >> 63) != 0) {
                socket.closeWithProtocolError("Frame length must not have the most significant bit set");
                return;
              }
              header.payloadLength = length;
              socket.handleFrameHeader(header);
            },
            false, false);
      },
      false, false);
}

void FSRWebSocket::handleFrameHeader(FrameHeader header) {
  // Returning without queuing a consumer ends the reading, because nothing is left for the pump to
  // feed.
  if (readyState() != FSR_OPEN) return;
  bool isControl = FSRIsControlOpCode(header.opcode);
  if (isControl && !header.fin) {
    closeWithProtocolError("Fragmented control frames not allowed");
    return;
  }
  // The largest control payload accepted is 125 bytes.
  if (isControl && header.payloadLength >= 126) {
    closeWithProtocolError("Control frames cannot have payloads larger than 126 bytes");
    return;
  }
  if (!isControl) {
    uint64_t limit = maxMessageSize_.load();
    // The first test keeps the subtraction in the second from wrapping below zero, and no sum is
    // formed that could overflow. With a limit of 100, 60 bytes held and 50 announced, 60 > 50
    // closes the socket before any of those 50 bytes is added to the message.
    if (header.payloadLength > limit || currentFrameData_.size() > limit - header.payloadLength) {
      stopReadingAndClose(1009, "Message too big");
      return;
    }
    currentFrameOpcode_ = header.opcode;
    currentFrameCount_ += 1;
  }
  uint8_t opcode = header.opcode;
  bool fin = header.fin;
  // An empty payload is finished here because a consumer needing 0 bytes would not work: the pump
  // stops when nothing is unread, so the frame would wait for later bytes or never complete.
  if (header.payloadLength == 0) {
    if (isControl) {
      handleFrameWithData(nullptr, 0, opcode);
    } else if (fin) {
      handleFrameWithData(currentFrameData_.data(), currentFrameData_.size(), opcode);
    } else {
      readFrameContinue();
    }
    return;
  }
  // Data payloads go into currentFrameData_, control payloads reach the handler as a separate
  // slice. That keeps a ping arriving between two fragments out of the message being assembled.
  addConsumerWithDataLength(
      header.payloadLength,
      [isControl, fin, opcode](FSRWebSocket& socket, const uint8_t* data, size_t size) {
        if (isControl) {
          socket.handleFrameWithData(data, size, opcode);
        } else if (fin) {
          socket.handleFrameWithData(socket.currentFrameData_.data(), socket.currentFrameData_.size(),
                                     opcode);
        } else {
          socket.readFrameContinue();
        }
      },
      !isControl, header.masked);
}

void FSRWebSocket::handleFrameWithData(const uint8_t* data, size_t size, uint8_t opcode) {
  switch (opcode) {
  case kFSROpCodeText: {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The reader checked the message's bytes as they came; only a character cut at the very end
    // (or a message it did not see whole) needs the full check.
    bool checked = data == currentFrameData_.data() && currentStringScanPosition_ == size;
    // Take a two-byte character 0xC3 0xA9: if the message ends after 0xC3, the scan position is
    // size - 1, so the full check runs and fails with 1007. An empty message has position 0 and
    // size 0 and needs no check.
    if (!checked && !isValidUtf8(text)) {
      stopReadingAndClose(1007, "Text frames must be valid UTF-8");
    } else {
      handleMessage(Value(std::move(text)));
    }
    break;
  }
  case kFSROpCodeBinary:
    // The bytes are copied because `data` points into currentFrameData_, which readFrameNew clears
    // below, while the delegate call may run later on its queue.
    handleMessage(Value(Bytes(data, data + size)));
    break;
  case kFSROpCodeClose:
    handleCloseWithData(data, size);
    break;
  case kFSROpCodePing:
    handlePing(Bytes(data, data + size));
    break;
  case kFSROpCodePong:
    break; // handlePong: nothing to do
  default:
    closeWithProtocolError(format("Unknown opcode %u", static_cast<unsigned>(opcode)));
    break;
  }
  // Then the next frame: of the same message after a control frame, of a new one after the rest.
  if (FSRIsControlOpCode(opcode)) {
    readFrameContinue();
  } else {
    readFrameNew();
  }
}

void FSRWebSocket::handleMessage(Value message) {
  performDelegateBlock([message = std::move(message)](FSRWebSocketDelegate& delegate, FSRWebSocket& socket) {
    delegate.webSocketDidReceiveMessage(socket, message);
  });
}

void FSRWebSocket::handlePing(Bytes payload) {
  // The pong goes out behind the delegate calls queued before the ping.
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    queue = delegateDispatchQueue_;
  }
  // The second hop is needed because the output buffer and masking keys belong to the work queue.
  // Holding `self` keeps the socket alive across both hops.
  queue->async([self = shared_from_this(), payload = std::move(payload)] {
    self->workQueue_->async(
        [self, payload] { self->sendFrameWithOpcode(kFSROpCodePong, payload.data(), payload.size()); });
  });
}

// ---- read consumers and the read pump ----------------------------------------------------------

void FSRWebSocket::addConsumerWithScanner(FSRIOConsumer::Scanner scanner, FSRIOConsumer::Handler handler) {
  consumers_.push_back(
      consumerPool_.consumerWithScanner(std::move(scanner), std::move(handler), 0, false, false));
  // Bytes already buffered may satisfy the new consumer, and no further stream event need arrive
  // for them.
  pumpScanner();
}

void FSRWebSocket::addConsumerWithDataLength(uint64_t length, FSRIOConsumer::Handler handler,
                                             bool readToCurrentFrame, bool unmaskBytes) {
  consumers_.push_back(consumerPool_.consumerWithScanner(nullptr, std::move(handler), length,
                                                         readToCurrentFrame, unmaskBytes));
  pumpScanner();
}

void FSRWebSocket::readUntilHeaderComplete(FSRIOConsumer::Handler handler) {
  // The scanner is stored in the socket's own consumers_, so a strong pointer here would make the
  // socket keep itself alive.
  std::weak_ptr<FSRWebSocket> weak = shared_from_this();
  addConsumerWithScanner(
      [weak, matched = size_t{0}](const uint8_t* data, size_t size) mutable -> size_t {
        static constexpr uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
        // A scanner that returned 0 consumed nothing, so the next call gets the same bytes again
        // from the start, plus the new ones; a count carried over would be wrong.
        matched = 0;
        for (size_t i = 0; i < size; ++i) {
          if (data[i] == kEnd[matched]) {
            // The result includes the four end bytes: for "A\r\n\r\n" the match completes at i = 4
            // and 5 bytes are taken. Bytes after them stay buffered for the frame reader.
            if (++matched == 4) return i + 1;
          } else {
            matched = 0;
          }
        }
        // Reached only when no end was found, so a server cannot make the buffer grow without
        // limit by never ending its head.
        if (size > kMaxResponseHeadBytes) {
          if (auto socket = weak.lock()) {
            socket->readingStopped_ = true;
            socket->failWithError(makeError(kFSRTransportErrorDomain, kFSRInvalidResponseHeadCode,
                                            "HTTP response head from server too large"));
          }
        }
        return 0;
      },
      std::move(handler));
}

void FSRWebSocket::pumpScanner() {
  // Handlers queue further consumers and so call this method again from inside the loop. The
  // nested call returns at once and the outer loop picks the new consumer up, so many small frames
  // in one buffer cost loop turns and not stack depth.
  if (isPumping_) return;
  isPumping_ = true;
  while (innerPumpScanner()) {
  }
  isPumping_ = false;
}

// Performs one step for the front consumer. True means that consumer finished and the next may be
// tried; false means more bytes are needed or reading has ended.
bool FSRWebSocket::innerPumpScanner() {
  FSRReadyState state = readyState();
  if (state == FSR_CLOSING || state == FSR_CLOSED || readingStopped_) return false;
  if (consumers_.empty()) return false;
  size_t unread = readBuffer_.size() - readBufferOffset_;
  if (unread == 0) return false;

  FSRIOConsumer& consumer = *consumers_.front();
  const uint8_t* start = readBuffer_.data() + readBufferOffset_;
  size_t take;
  if (consumer.consumer()) {
    take = consumer.consumer()(start, unread);
  } else {
    uint64_t needed = consumer.bytesNeeded();
    // With 10 bytes needed and 4 unread, a data payload takes the 4 and goes on waiting for 6,
    // while a header or control payload takes nothing until all 10 are there.
    if (unread < needed) {
      take = consumer.readToCurrentFrame() ? unread : 0;
    } else {
      take = static_cast<size_t>(needed);
    }
  }
  if (take == 0 && !consumer.readToCurrentFrame()) return false;
  // The scanner called above may itself have stopped the reading.
  if (readingStopped_) return false;

  if (consumer.readToCurrentFrame()) {
    size_t previous = currentFrameData_.size();
    currentFrameData_.insert(currentFrameData_.end(), start, start + take);
    if (consumer.unmaskBytes()) {
      FSRMaskBytes(currentFrameData_.data() + previous, take, currentReadMaskKey_, currentReadMaskOffset_);
    }
  }
  Bytes slice;
  if (!consumer.readToCurrentFrame()) {
    // Copied before the buffer is trimmed, since clearing or erasing below invalidates `start` and
    // the handler runs only after that.
    slice.assign(start, start + take);
    if (consumer.unmaskBytes())
      FSRMaskBytes(slice.data(), slice.size(), currentReadMaskKey_, currentReadMaskOffset_);
  }
  readBufferOffset_ += take;
  if (readBufferOffset_ == readBuffer_.size()) {
    readBuffer_.clear();
    // Moving the rest to the front waits until more than half is consumed, so fewer bytes are
    // moved than were read. With 20000 buffered, 10001 consumed moves 9999 bytes; 5000 consumed
    // moves none.
    readBufferOffset_ = 0;
  } else if (readBufferOffset_ > 4096 && readBufferOffset_ > readBuffer_.size() / 2) {
    readBuffer_.erase(readBuffer_.begin(), readBuffer_.begin() + static_cast<long>(readBufferOffset_));
    readBufferOffset_ = 0;
  }

  if (!consumer.readToCurrentFrame()) {
    std::unique_ptr<FSRIOConsumer> taken = std::move(consumers_.front());
    consumers_.pop_front();
    // The handler may queue new consumers; the finished one is already off the queue and returns
    // to the pool only after its handler is done.
    taken->handler()(*this, slice.data(), slice.size());
    consumerPool_.returnConsumer(std::move(taken));
    return true;
  }

  if (currentFrameOpcode_ == kFSROpCodeText && !currentFrameData_.empty()) {
    // Checks only the bytes after the last complete character, so long messages are not rescanned
    // and bad text is refused before the message ends. A character split between two reads stays
    // beyond the position until its remaining bytes arrive.
    std::optional<size_t> valid =
        validUtf8PrefixLength(currentFrameData_.data() + currentStringScanPosition_,
                              currentFrameData_.size() - currentStringScanPosition_);
    if (!valid) {
      stopReadingAndClose(1007, "Text frames must be valid UTF-8");
      return false;
    }
    currentStringScanPosition_ += *valid;
  }
  consumer.setBytesNeeded(consumer.bytesNeeded() - take);
  if (consumer.bytesNeeded() == 0) {
    std::unique_ptr<FSRIOConsumer> taken = std::move(consumers_.front());
    consumers_.pop_front();
    // No bytes are passed because the payload already lies in currentFrameData_, where the handler
    // looks for it.
    taken->handler()(*this, nullptr, 0);
    consumerPool_.returnConsumer(std::move(taken));
    return true;
  }
  // The consumer took everything unread and still needs more, so the pump must wait for the
  // stream.
  return false;
}

} // namespace vod
