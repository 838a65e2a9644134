// The websocket client's opening handshake: the upgrade request and the check of the server's
// answer (RFC 6455 section 4).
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
namespace {

using srwebsocket::makeError;

// RFC 6455 fixes this text; a server appends it to the key it was sent, so checkHandshake can
// match an answer only while the two agree byte for byte.
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Accepts only visible ASCII without separators, so a name such as "X Key" or "X:Key" is refused.
// Bytes from 0x7F up are refused too, and an empty name fails before the loop, which would
// otherwise let it through.
bool isHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
        c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
        c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

// CR and LF are among the bytes refused here, so a value cannot end its line and begin another
// field. Tab, bytes from 0x80 up and an empty value pass.
bool isSafeHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

} // namespace

void FSRWebSocket::startReadingHTTPHeader() {
  // 16 random bytes encode to 24 characters. The text itself, not the bytes behind it, goes into
  // the request and later into checkHandshake, so it must stay unchanged until the answer has been
  // checked.
  secKey_ = base64Encode(randomBytes(16));
  readHTTPHeader();
}

// Collects the fields first and writes them afterwards, so that fields of the caller's request can
// take the place of the defaults and the character checks apply to both kinds alike.
void FSRWebSocket::didConnect() {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("Host", url_->hostHeader());
  fields.emplace_back("Upgrade", "websocket");
  fields.emplace_back("Connection", "Upgrade");
  if (userAgent_) fields.emplace_back("User-Agent", *userAgent_);
  fields.emplace_back("Sec-WebSocket-Key", secKey_);
  fields.emplace_back("Sec-WebSocket-Version", "13");
  fields.emplace_back("Origin", url_->origin());
  if (requestedProtocols_) {
    std::string joined;
    for (const std::string& protocol : *requestedProtocols_) {
      if (!joined.empty()) joined += ", ";
      joined += protocol;
    }
    fields.emplace_back("Sec-WebSocket-Protocol", joined);
  }
  // Appended fields are searched as well, so when the caller gives the same new name twice, the
  // later value wins and one line is sent. A replaced field keeps its position but takes the
  // caller's spelling of the name.
  for (const auto& [name, value] : request_.headers) {
    bool replaced = false;
    for (auto& field : fields) {
      if (equalsIgnoringAsciiCase(field.first, name)) {
        field = {name, value};
        replaced = true;
        break;
      }
    }
    if (!replaced) fields.emplace_back(name, value);
  }

  std::string head = "GET " + url_->target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) {
    if (!isHeaderToken(name) || !isSafeHeaderValue(value)) continue; // never a broken or injected line
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // The empty line ends the request head; without it the server would go on waiting for fields.
  head += "\r\n";
  writeData(reinterpret_cast<const uint8_t*>(head.data()), head.size());
}

void FSRWebSocket::readHTTPHeader() {
  // Created once and kept, because the kIncomplete case below calls this method again and the next
  // piece has to be appended to what was already parsed.
  if (!receivedHTTPHeaders_) receivedHTTPHeaders_ = std::make_unique<HttpResponseHead>(kMaxResponseHeadBytes);
  readUntilHeaderComplete([](FSRWebSocket& socket, const uint8_t* data, size_t size) {
    auto state =
        socket.receivedHTTPHeaders_->append(std::string_view(reinterpret_cast<const char*>(data), size));
    switch (state) {
    case HttpResponseHead::State::kComplete:
      socket.HTTPHeadersDidFinish();
      return;
    case HttpResponseHead::State::kIncomplete:
      socket.readHTTPHeader();
      return;
    case HttpResponseHead::State::kInvalid:
    case HttpResponseHead::State::kTooLarge:
      socket.failWithError(makeError(kFSRTransportErrorDomain, kFSRInvalidResponseHeadCode,
                                     "Invalid HTTP response head from server"));
      return;
    }
  });
}

// Hashes the key text joined with kAcceptGuid; the 20-byte SHA-1 digest gives 28 base64
// characters. The comparison is exact, including letter case, and a missing field counts as a
// failed handshake.
bool FSRWebSocket::checkHandshake(const HttpResponseHead& head) const {
  std::optional<std::string> accept = head.header("Sec-WebSocket-Accept");
  if (!accept) return false;
  return *accept == base64Encode(sha1(secKey_ + kAcceptGuid));
}

// Runs once the head is complete. Each failed check returns before readFrameNew, so no frame
// consumer is queued for a refused connection.
void FSRWebSocket::HTTPHeadersDidFinish() {
  const HttpResponseHead& head = *receivedHTTPHeaders_;
  int status = head.statusCode();
  if (status >= 400) {
    failWithError(
        makeError(kFSRTransportErrorDomain, kFSRBadResponseCode,
                  format("received bad response code from server %u", static_cast<unsigned>(status))));
    return;
  }
  if (!checkHandshake(head)) {
    failWithError(makeError(kFSRWebSocketErrorDomain, kFSRInvalidHandshakeCode,
                            "Invalid Sec-WebSocket-Accept response"));
    return;
  }
  if (std::optional<std::string> protocol = head.header("Sec-WebSocket-Protocol")) {
    if (requestedProtocols_) {
      bool requested = false;
      for (const std::string& candidate : *requestedProtocols_)
        requested = requested || candidate == *protocol;
      if (!requested) {
        failWithError(makeError(kFSRWebSocketErrorDomain, kFSRInvalidHandshakeCode,
                                "Server specified Sec-WebSocket-Protocol that wasn't requested"));
        return;
      }
    }
    // The lock lasts to the end of this block only, so it is released before performDelegateBlock
    // is called. protocol_ is stored before the open report, so a delegate can already read it
    // there.
    std::lock_guard<std::mutex> lock(delegateMutex_);
    protocol_ = *protocol;
  }
  // Open unless the work queue closed or failed the socket meanwhile.
  int32_t connecting = FSR_CONNECTING;
  // A plain store could turn FSR_CLOSING or FSR_CLOSED, set by another thread, back into FSR_OPEN.
  // When the exchange fails, there is neither an open report nor any frame reading.
  if (!readyState_.compare_exchange_strong(connecting, FSR_OPEN)) return;
  performDelegateBlock(
      [](FSRWebSocketDelegate& delegate, FSRWebSocket& socket) { delegate.webSocketDidOpen(socket); });
  readFrameNew(); // frames that came with the answer reach the delegate after the open report
}

} // namespace vod
