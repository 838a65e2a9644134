/*
 * Runs the life of a client websocket connection: opening, event delivery, sending, closing and
 * release. Stream events are handled on the network thread, which reads and parses; changes to the
 * protocol state and the output buffer are made by tasks on a serial work queue, and reports reach
 * the delegate through performDelegateBlock() on its own queue. An orderly close first puts a
 * close frame in the output buffer and then calls disconnect(), after which pumpWriting() closes
 * the stream once the buffer has drained. open() makes the object own itself, and
 * scheduleCleanup() leads to the release of that reference.
 */
#include "database/transport/websocket/FSRWebSocket.h"

#include "database/transport/websocket/FSRFrame.h"
#include "database/transport/websocket/FSRWebSocketInternal.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/HttpResponseHead.h"
#include "platform/network/SocketStream.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"
#include "platform/text/Utf8Stream.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/RunLoop.h"

#include <cstring>
#include <new>

namespace vod {
namespace {

using srwebsocket::makeError;

// Two of these bytes hold the close code, so closeWithCode() keeps at most 123 bytes of the
// reason.
constexpr size_t kMaxControlPayload = 125;

bool isValidCloseCode(int code) {
  // The gap from 1004 to 1006 includes 1005, which handleCloseWithData() uses itself to record
  // that the peer sent no code.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// The longest prefix of `text` of at most `maxBytes` bytes that does not cut a UTF-8 character.
std::string_view cutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back. With a limit of 123 and a three-byte character starting at 122, end
  // goes from 123 to 122.
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Where the work queue runs its tasks: on the delegate queue given at creation when that is a
// serial queue of its own (neither the main queue, which runs only while pumped, nor a concurrent
// one), so that the delegate's sends and closes run at once on its thread and the work queue's
// reports reach the delegate without another wake-up; elsewhere on the worker pool.
std::shared_ptr<DispatchQueue> workTarget(const std::shared_ptr<DispatchQueue>& delegateQueue) {
  // A null result also makes onWorkQueue() queue its tasks asynchronously, as there is no target
  // queue the caller could be on.
  if (!delegateQueue || delegateQueue == DispatchQueue::main()) return nullptr;
  for (auto priority : {DispatchQueue::Priority::High, DispatchQueue::Priority::Default,
                        DispatchQueue::Priority::Low, DispatchQueue::Priority::Background}) {
    if (delegateQueue == DispatchQueue::global(priority)) return nullptr;
  }
  return delegateQueue;
}

} // namespace

// ---- construction --------------------------------------------------------------------------

std::shared_ptr<FSRWebSocket>
FSRWebSocket::initWithURLRequest(FSRURLRequest request, std::optional<std::vector<std::string>> protocols,
                                 std::shared_ptr<DispatchQueue> queue, std::optional<std::string> userAgent) {
  return std::make_shared<FSRWebSocket>(Private{}, std::move(request), std::move(protocols), std::move(queue),
                                        std::move(userAgent));
}

std::shared_ptr<FSRWebSocket> FSRWebSocket::initWithURL(const std::string& url,
                                                        std::optional<std::vector<std::string>> protocols) {
  return initWithURLRequest(FSRURLRequest(url), std::move(protocols));
}

// Members are initialised in the order the class declares them, not in the order of this list.
// request_ must come before url_, url_ before secure_, and workTarget_ before both workQueue_ and
// delegateDispatchQueue_, which moves `queue` away.
FSRWebSocket::FSRWebSocket(Private, FSRURLRequest request, std::optional<std::vector<std::string>> protocols,
                           std::shared_ptr<DispatchQueue> queue, std::optional<std::string> userAgent)
    : request_(std::move(request)), urlText_(request_.url), url_(FSRURL::parse(request_.url)),
      requestedProtocols_(std::move(protocols)), userAgent_(std::move(userAgent)),
      secure_(url_ && (url_->scheme == "wss" || url_->scheme == "https")), workTarget_(workTarget(queue)),
      workQueue_(DispatchQueue::serial("FSRWebSocket.work", workTarget_)),
      delegateDispatchQueue_(queue ? std::move(queue) : DispatchQueue::main()) {
  // Without a valid URL stream_ stays null and open() reports it; the constructor cannot, since
  // failWithError() needs shared_from_this(), which does not work before construction is complete.
  if (url_) {
    uint16_t port = url_->port ? *url_->port : (secure_ ? 443 : 80);
    SocketStreamOptions options;
    options.tls = secure_;
    options.trustedCAFile = request_.trustedCAFile;
    stream_ = SocketStream::create(url_->connectHost(), port, std::move(options));
  }
}

FSRWebSocket::~FSRWebSocket() {
  if (stream_) {
    stream_->setEventHandler(nullptr);
    stream_->close();
  }
}

// ---- accessors --------------------------------------------------------------------------------

std::optional<std::string> FSRWebSocket::protocol() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return protocol_;
}

void FSRWebSocket::setDelegate(std::weak_ptr<FSRWebSocketDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<FSRWebSocketDelegate> FSRWebSocket::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void FSRWebSocket::setDelegateDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegateDispatchQueue_ = queue ? std::move(queue) : DispatchQueue::main();
}

std::shared_ptr<DispatchQueue> FSRWebSocket::delegateDispatchQueue() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegateDispatchQueue_;
}

// The operation queue, when set, takes precedence over the dispatch queue. Queue and delegate are
// picked at the time of the call, so a later setter does not redirect a block already queued. The
// block keeps the socket alive but holds the delegate weakly: if the delegate is gone by then, the
// block is skipped.
void FSRWebSocket::performDelegateBlock(std::function<void(FSRWebSocketDelegate&, FSRWebSocket&)> block) {
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<FSRWebSocketDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    queue = delegateOperationQueue_ ? delegateOperationQueue_ : delegateDispatchQueue_;
    delegate = delegate_;
  }
  queue->async([self = shared_from_this(), delegate, block = std::move(block)] {
    if (auto target = delegate.lock()) block(*target, *self);
  });
}

// ---- opening -----------------------------------------------------------------------------------

void FSRWebSocket::open() {
  auto self = shared_from_this();
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // From here the object keeps itself alive, so the caller may drop its pointer while the
    // connection runs; cleanupSelfReference() ends this.
    selfRetain_ = self;
  }
  if (!url_ || !stream_) {
    failWithError(
        makeError(kFSRTransportErrorDomain, kFSRBadResponseCode, "Invalid websocket URL: " + urlText_));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(scheduleMutex_);
    // With no mode at all, streamHandleEvent() would hold back each event; modes scheduled before
    // open() are left as they are.
    if (scheduledModes_.empty()) scheduledModes_.insert(kDefaultRunLoopMode);
  }
  // Weak, because the socket owns the stream and the stream holds the handler: a strong pointer
  // here would be a cycle.
  std::weak_ptr<FSRWebSocket> weak = self;
  stream_->setEventHandler([weak](StreamEvent event) {
    if (auto socket = weak.lock()) socket->streamHandleEvent(event);
  });
  stream_->open();
}

void FSRWebSocket::setDelegateOperationQueue(std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegateOperationQueue_ = std::move(queue);
}

std::shared_ptr<DispatchQueue> FSRWebSocket::delegateOperationQueue() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegateOperationQueue_;
}

bool FSRWebSocket::scheduleInRunLoop(RunLoop& loop, const std::string& mode) {
  if (&loop != &RunLoop::network()) {
    LogSink::write(4, "FSRWebSocket: not scheduling " + urlText_ +
                          " on a run loop other than the network run loop; it stays where it is");
    return false;
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(scheduleMutex_);
    scheduledModes_.insert(mode);
    // One posted call drains the whole queue, so heldEventsPosted_ keeps further calls from
    // posting another while it is pending.
    post = !heldEvents_.empty() && !heldEventsPosted_;
    if (post) heldEventsPosted_ = true;
  }
  if (post) {
    std::weak_ptr<FSRWebSocket> weak = shared_from_this();
    RunLoop::network().post([weak] {
      if (auto socket = weak.lock()) socket->deliverHeldEvents();
    });
  }
  return true;
}

// Removing the last mode pauses delivery: later events collect in heldEvents_ until
// scheduleInRunLoop() adds a mode again.
void FSRWebSocket::unscheduleFromRunLoop(RunLoop& loop, const std::string& mode) {
  if (&loop != &RunLoop::network()) return;
  std::lock_guard<std::mutex> lock(scheduleMutex_);
  scheduledModes_.erase(mode);
}

void FSRWebSocket::streamHandleEvent(StreamEvent event) {
  {
    // Scheduled nowhere, or earlier events still waiting: this one waits behind them.
    std::lock_guard<std::mutex> lock(scheduleMutex_);
    if (scheduledModes_.empty() || !heldEvents_.empty()) {
      heldEvents_.push_back(event);
      return;
    }
  }
  deliverEvent(event);
}

// Delivers held events in order, one per turn, checking the modes again before each, so that
// unscheduling midway leaves the rest held. The mutex is free during delivery. heldEventsPosted_
// is cleared under the same lock as the check that ends the loop, so an event held afterwards can
// be posted for again.
void FSRWebSocket::deliverHeldEvents() {
  for (;;) {
    StreamEvent event;
    {
      std::lock_guard<std::mutex> lock(scheduleMutex_);
      if (scheduledModes_.empty() || heldEvents_.empty()) {
        heldEventsPosted_ = false;
        return;
      }
      event = heldEvents_.front();
      heldEvents_.pop_front();
    }
    deliverEvent(event);
  }
}

void FSRWebSocket::deliverEvent(StreamEvent event) {
  // On the network thread: the certificate pinning check, made once the TLS handshake and the
  // chain verification have passed and before anything is written.
  if (secure_ && !pinnedCertFound_ && !request_.pinnedCertificates.empty() &&
      (event == StreamEvent::kOpenCompleted || event == StreamEvent::kHasBytesAvailable ||
       event == StreamEvent::kHasSpaceAvailable)) {
    // An exact byte match with any certificate of the presented chain is enough, and
    // pinnedCertFound_ then spares later events the check.
    for (const Bytes& presented : stream_->peerCertificateChain()) {
      for (const Bytes& pinned : request_.pinnedCertificates) {
        if (presented == pinned) pinnedCertFound_ = true;
      }
      if (pinnedCertFound_) break;
    }
    if (!pinnedCertFound_) {
      // Returning drops the event, so it neither starts the header read nor reaches didConnect()
      // through the work queue.
      failWithError(makeError(kFSRTransportErrorDomain, kFSRInvalidServerCertCode, "Invalid server cert"));
      return;
    }
  }
  // Reading and parsing happen here; what changes the protocol state goes to the work queue.
  switch (event) {
  case StreamEvent::kOpenCompleted:
    // Skipped when a close has already moved the state on.
    if (readyState() == FSR_CONNECTING && !receivedHTTPHeaders_) startReadingHTTPHeader();
    break;
  case StreamEvent::kHasBytesAvailable:
    readAvailableBytes();
    return;
  case StreamEvent::kHasSpaceAvailable:
    break;
  case StreamEvent::kErrorOccurred:
    readBuffer_.clear();
    readBufferOffset_ = 0;
    break;
  case StreamEvent::kEndEncountered:
    // Bytes that came before the end may still be unparsed, so they get their turn before the end
    // is passed on.
    pumpScanner();
    break;
  }
  std::weak_ptr<FSRWebSocket> weak = shared_from_this();
  workQueue_->async([weak, event] {
    if (auto socket = weak.lock()) socket->safeHandleEvent(event);
  });
}

void FSRWebSocket::readAvailableBytes() {
  // Straight into the read buffer, as much as the stream has.
  while (true) {
    size_t unread = readBuffer_.size();
    // The buffer grows by a whole chunk and is cut back to what was kept: with 100 bytes present
    // and 40 read it ends at 140, and on a failed or unwanted read at 100 again.
    readBuffer_.resize(unread + kReadChunkSize);
    long n = stream_->read(readBuffer_.data() + unread, kReadChunkSize);
    // Nothing is kept any more once closing; don't let a peer fill memory meanwhile.
    bool keep = n > 0 && readyState() < FSR_CLOSING && !readingStopped_;
    readBuffer_.resize(unread + (keep ? static_cast<size_t>(n) : 0));
    // Leaves the loop, not the method, so bytes from earlier turns still go to pumpScanner().
    if (n < 0) {
      failWithError(
          stream_->error().value_or(makeError(kPosixErrorDomain, EIO, "Cannot read from the socket")));
      break;
    }
    // A short read means the stream has no more for now; after a full chunk there may be more, so
    // the loop reads again.
    if (static_cast<size_t>(n) < kReadChunkSize) break;
  }
  pumpScanner();
}

// The work queue's half of event handling, run after deliverEvent() has done the reading for the
// same event.
void FSRWebSocket::safeHandleEvent(StreamEvent event) {
  switch (event) {
  case StreamEvent::kOpenCompleted:
    if (readyState() >= FSR_CLOSING) return;
    if (readyState() == FSR_CONNECTING) didConnect();
    // Sends output that was buffered before the stream could take it.
    pumpWriting();
    return;
  case StreamEvent::kHasBytesAvailable: // read on the network thread
    return;
  case StreamEvent::kHasSpaceAvailable:
    // pumpWriting() makes one write per call, so what the stream did not take last time continues
    // here.
    pumpWriting();
    return;
  case StreamEvent::kErrorOccurred:
    failWithError(stream_->error().value_or(makeError(kPosixErrorDomain, EIO, "The connection failed")));
    return;
  case StreamEvent::kEndEncountered: {
    if (OptionalError error = stream_->error()) {
      failWithError(*error);
      return;
    }
    auto self = shared_from_this();
    // Queued again instead of run now, so that tasks already waiting, such as the disconnect()
    // that follows a peer's close frame, go first and can report their own code.
    workQueue_->async([self] {
      if (self->readyState() != FSR_CLOSED) {
        self->readyState_ = FSR_CLOSED;
        self->scheduleCleanup();
      }
      bool report = false;
      {
        std::lock_guard<std::recursive_mutex> lock(self->lock_);
        // sentClose_ is the one-time claim on the close report, shared with pumpWriting(). failed_
        // means that the delegate hears webSocketDidFailWithError() instead.
        if (!self->sentClose_ && !self->failed_) {
          self->sentClose_ = true;
          report = true;
        }
      }
      if (report) {
        self->performDelegateBlock([](FSRWebSocketDelegate& delegate, FSRWebSocket& socket) {
          delegate.webSocketDidCloseWithCode(socket, 0, std::string("Stream end encountered"), false);
        });
      }
    });
    return;
  }
  }
}

void FSRWebSocket::onWorkQueue(DispatchQueue::Task task) {
  // A caller on the queue the work queue runs on can only be followed by the work queue: it runs
  // the work queue's earlier tasks and this one now, in order, on its own thread.
  if (workTarget_ && workTarget_->isCurrent()) {
    // Because this waits, a message sent from a delegate callback on that queue has been handled
    // by the time send() returns.
    workQueue_->sync(task);
  } else {
    workQueue_->async(std::move(task));
  }
}

// ---- closing -----------------------------------------------------------------------------------

void FSRWebSocket::close() {
  closeWithCode(1000, std::nullopt);
}

void FSRWebSocket::closeWithCode(int64_t code, std::optional<std::string> reason) {
  auto self = shared_from_this();
  onWorkQueue([self, code, reason = std::move(reason)] {
    // Compared and set at once: the network thread may be opening the socket meanwhile.
    int32_t state = self->readyState_.load();
    // A failed exchange reloads state, so the loop checks it again; a socket already closing or
    // closed sends no second close frame.
    do {
      if (state == FSR_CLOSING || state == FSR_CLOSED) return;
    } while (!self->readyState_.compare_exchange_weak(state, FSR_CLOSING));
    bool wasConnecting = state == FSR_CONNECTING;
    // Before the socket is open there is no peer to take a close frame, so the connection is only
    // wound down.
    if (wasConnecting) {
      self->disconnect();
      return;
    }
    Bytes payload(2);
    // High byte first: 1000 (0x03E8) becomes 0x03, 0xE8.
    payload[0] = static_cast<uint8_t>((code >> 8) & 0xFF);
    payload[1] = static_cast<uint8_t>(code & 0xFF);
    if (reason) {
      std::string_view text = cutUtf8(*reason, kMaxControlPayload - 2);
      payload.insert(payload.end(), text.begin(), text.end());
    }
    // The stream stays open after this frame. Closing it waits for the peer's close frame in
    // handleCloseWithData(), or for a disconnect() that the caller queues.
    self->sendFrameWithOpcode(kFSROpCodeClose, payload.data(), payload.size());
  });
}

void FSRWebSocket::closeWithProtocolError(const std::string& message) {
  // Nothing more of this connection is read.
  readingStopped_ = true;
  // Going through the delegate's queue puts the close behind reports already waiting there, when
  // that queue is serial. disconnect() is queued last so that the 1002 frame is buffered before
  // new frames are refused.
  performDelegateBlock([message](FSRWebSocketDelegate&, FSRWebSocket& socket) {
    socket.closeWithCode(1002, message);
    auto self = socket.shared_from_this();
    socket.workQueue_->async([self] { self->disconnect(); });
  });
}

// Closes in the same order as closeWithProtocolError(), but without going through the delegate's
// queue first.
void FSRWebSocket::stopReadingAndClose(int64_t code, const std::string& reason) {
  readingStopped_ = true;
  closeWithCode(code, reason);
  auto self = shared_from_this();
  workQueue_->async([self] { self->disconnect(); });
}

void FSRWebSocket::failWithError(Error error) {
  auto self = shared_from_this();
  // The first failure wins: exchange() gives the previous state, so a socket that is already
  // closed reports nothing more.
  workQueue_->async([self, error = std::move(error)] {
    // Closed before the report goes: the network thread no longer opens the socket.
    if (self->readyState_.exchange(FSR_CLOSED) == FSR_CLOSED) return;
    {
      std::lock_guard<std::recursive_mutex> lock(self->lock_);
      // Must be set before disconnect(), whose pumpWriting() would otherwise send a close report
      // on top of the failure.
      self->failed_ = true;
    }
    self->performDelegateBlock([error](FSRWebSocketDelegate& delegate, FSRWebSocket& socket) {
      delegate.webSocketDidFailWithError(socket, error);
    });
    self->disconnect();
    // Asked for here too, because pumpWriting() schedules no cleanup while output is unsent or
    // when the stream is not open; cleanupScheduled_ absorbs the duplicate.
    self->scheduleCleanup();
  });
}

void FSRWebSocket::handleCloseWithData(const uint8_t* data, size_t size) {
  // A close payload is either empty or starts with a two-byte code, so a single byte is malformed.
  if (size == 1) {
    closeWithProtocolError("Payload for close must be larger than 2 bytes");
    return;
  }
  int32_t code = 1005;
  std::optional<std::string> reason;
  std::optional<std::string> problem;
  if (size >= 2) {
    code = (static_cast<int32_t>(data[0]) << 8) | data[1];
    if (!isValidCloseCode(code)) {
      problem = format("Cannot have close code of %d", code);
    } else if (size > 2) {
      reason.emplace(reinterpret_cast<const char*>(data + 2), size - 2);
      if (!isValidUtf8(*reason)) {
        reason.reset();
        problem = "Close reason MUST be valid UTF-8";
      }
    }
  }
  // The peer's code and reason are what the close report gives; they live on the work queue.
  auto self = shared_from_this();
  // Queued ahead of the disconnect() below, so the values are in place when pumpWriting() reads
  // them for the report. A refused code is stored as well.
  workQueue_->async([self, code, reason = std::move(reason)]() mutable {
    self->closeCode_ = code;
    if (reason) self->closeReason_ = std::move(reason);
  });
  if (problem) {
    closeWithProtocolError(*problem);
    return;
  }
  // Only an open socket owes the peer an answer; in FSR_CLOSING this side began the close, and the
  // peer's frame is the answer.
  if (readyState() == FSR_OPEN) closeWithCode(1000, std::nullopt);
  // Comes after closeWithCode() because sendFrameWithOpcode() drops frames once disconnect() has
  // set its flag.
  workQueue_->async([self] { self->disconnect(); });
}

// Does not cut the connection at once. The flag refuses new output, and pumpWriting() closes the
// stream when the buffer is empty, either now or on a later kHasSpaceAvailable. Belongs on the
// work queue, like the output buffer it drains.
void FSRWebSocket::disconnect() {
  closeWhenFinishedWriting_ = true;
  pumpWriting();
}

void FSRWebSocket::scheduleCleanup() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (cleanupScheduled_) return;
  cleanupScheduled_ = true;
  auto self = shared_from_this();
  // The zero delay moves the cleanup to the network run loop, where stream events are handled, so
  // the stream's handler is not removed in the middle of one. The captured self keeps the object
  // alive until then.
  RunLoop::network().addTimer(std::chrono::nanoseconds::zero(), [self] { self->cleanupSelfReference(); });
}

void FSRWebSocket::cleanupSelfReference() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (stream_) {
      stream_->setEventHandler(nullptr);
      stream_->close();
    }
  }
  auto self = shared_from_this();
  // The release goes behind tasks already on the work queue, so those that hold only a weak
  // pointer still find the object.
  workQueue_->async([self] {
    // Declared outside the locked block, so the reference is dropped after lock_ has been
    // released.
    std::shared_ptr<FSRWebSocket> released;
    {
      std::lock_guard<std::recursive_mutex> lock(self->lock_);
      released = std::move(self->selfRetain_);
    }
  });
}

// ---- frames out --------------------------------------------------------------------------------

void FSRWebSocket::send(const Value& message) {
  auto self = shared_from_this();
  // The task may run after send() has returned, when the caller's `message` may be gone, so it
  // carries its own Value.
  Value copy = message;
  onWorkQueue([self, copy = std::move(copy)] {
    if (copy.isString()) {
      const std::string& text = copy.asString();
      self->sendFrameWithOpcode(kFSROpCodeText, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    } else if (copy.isData()) {
      const Bytes& data = copy.asData();
      self->sendFrameWithOpcode(kFSROpCodeBinary, data.data(), data.size());
    } else if (copy.isNull()) {
      // A null message goes out as an empty text frame; a value that is no string, data or null
      // sends nothing.
      self->sendFrameWithOpcode(kFSROpCodeText, nullptr, 0);
    }
  });
}

// Builds a frame like FSRBuildFrame(), but in place at the end of outputBuffer_. Runs on the work
// queue, since neither the buffer nor the mask keys have a lock.
void FSRWebSocket::sendFrameWithOpcode(uint8_t opcode, const uint8_t* data, size_t size) {
  if (closeWhenFinishedWriting_) return; // would be dropped by writeData anyway
  // Masking keys come from the secure random source, fetched for many frames at a time.
  if (maskKeysUsed_ + 4 > maskKeys_.size()) {
    maskKeys_ = randomBytes(kMaskKeyBatch);
    maskKeysUsed_ = 0;
  }
  const uint8_t* key = maskKeys_.data() + maskKeysUsed_;
  // Moving on by four gives the next frame bytes of its own; the batch is replaced when fewer than
  // four remain.
  maskKeysUsed_ += 4;
  try {
    // Header, key and masked payload go straight to the output buffer, and out in one write.
    if (outputBufferOffset_ == outputBuffer_.size()) {
      outputBuffer_.clear();
      outputBufferOffset_ = 0;
    }
    size_t start = outputBuffer_.size();
    // Reserves the longest header and trims afterwards: a 200-byte payload takes 214 bytes at
    // first and keeps 4 + 4 + 200 = 208. The frame pointer is taken after the resize, which may
    // move the storage.
    outputBuffer_.resize(start + kFSRMaxFrameHeaderSize + size);
    uint8_t* frame = outputBuffer_.data() + start;
    size_t header = FSRWriteFrameHeader(frame, opcode, size);
    std::memcpy(frame + header, key, 4);
    if (size > 0) std::memcpy(frame + header + 4, data, size);
    uint64_t offset = 0;
    FSRMaskBytes(frame + header + 4, size, key, offset);
    outputBuffer_.resize(start + header + 4 + size);
  } catch (const std::bad_alloc&) {
    // A frame too big for memory ends this connection with a close frame, and the exception does
    // not leave the task.
    closeWithCode(1009, std::string("Message too big"));
    return;
  }
  pumpWriting();
}

// Appends bytes as they are, with no header or masking, to the buffer that frames use, so both
// leave in the order of the calls.
void FSRWebSocket::writeData(const uint8_t* data, size_t size) {
  if (closeWhenFinishedWriting_) return;
  if (outputBufferOffset_ == outputBuffer_.size()) {
    outputBuffer_.clear();
    outputBufferOffset_ = 0;
  }
  outputBuffer_.insert(outputBuffer_.end(), data, data + size);
  pumpWriting();
}

void FSRWebSocket::pumpWriting() {
  if (!stream_) { // a socket whose URL could not be parsed never had a connection
    if (closeWhenFinishedWriting_) scheduleCleanup();
    return;
  }
  size_t unsent = outputBuffer_.size() - outputBufferOffset_;
  if (unsent > 0 && stream_->hasSpaceAvailable()) {
    long written = stream_->write(outputBuffer_.data() + outputBufferOffset_, unsent);
    if (written == -1) {
      failWithError(makeError(kFSRTransportErrorDomain, kFSRWriteErrorCode, "Error writing to stream"));
      return;
    }
    outputBufferOffset_ += static_cast<size_t>(written);
    // Compacts only when more than 4096 bytes and over half the buffer have been sent, so fewer
    // bytes move than were sent: at 6000 of 10000, the remaining 4000 move to the front.
    if (outputBufferOffset_ > 4096 && outputBufferOffset_ > outputBuffer_.size() / 2) {
      outputBuffer_.erase(outputBuffer_.begin(),
                          outputBuffer_.begin() + static_cast<long>(outputBufferOffset_));
      outputBufferOffset_ = 0;
    }
  }
  if (closeWhenFinishedWriting_ && outputBuffer_.size() == outputBufferOffset_) {
    StreamStatus status = stream_->status();
    if (status == StreamStatus::kNotOpen || status == StreamStatus::kClosed) return;
    bool report = false;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      // The stream is closed and the close reported once, however often this point is reached; the
      // end-of-stream path sets the same flag.
      if (sentClose_) return;
      sentClose_ = true;
      stream_->close();
      report = !failed_;
    }
    if (report) {
      // Copied here on the work queue, where handleCloseWithData() sets them, because the block
      // runs on the delegate's queue.
      int64_t code = closeCode_;
      std::optional<std::string> reason = closeReason_;
      performDelegateBlock([code, reason](FSRWebSocketDelegate& delegate, FSRWebSocket& socket) {
        delegate.webSocketDidCloseWithCode(socket, code, reason, true);
      });
    }
    scheduleCleanup();
  }
}

} // namespace vod
