/*
 * Collects the bytes of an HTTP/1.x response head until the blank line, then checks and splits it
 * in one go. append() may be fed pieces of any size; once it has left kIncomplete, the state is
 * final and further bytes are ignored. parse() is strict, so one malformed line makes the whole
 * head invalid.
 */
#include "platform/network/HttpResponseHead.h"

#include "platform/text/Strings.h"

namespace vod {
namespace {

bool isResponseTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
  case '!':
  case '#':
  case '$':
  case '%':
  case '&':
  case '\'':
  case '*':
  case '+':
  case '-':
  case '.':
  case '^':
  case '_':
  case '`':
  case '|':
  case '~':
    return true;
  default:
    return false;
  }
}

// Bytes from 0x80 up are accepted. A lone CR or LF is not, so a stray one inside a line makes the
// head invalid.
bool isFieldValueChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

} // namespace

HttpResponseHead::State HttpResponseHead::append(std::string_view bytes) {
  if (state_ != State::kIncomplete) return state_;
  // Look for the end only in the region the new bytes can complete.
  size_t searchFrom = raw_.size() >= 3 ? raw_.size() - 3 : 0;
  raw_.append(bytes.data(), bytes.size());
  size_t end = raw_.find("\r\n\r\n", searchFrom);
  if (end == std::string::npos) {
    if (raw_.size() > maxBytes_) {
      state_ = State::kTooLarge;
      raw_.clear();
    }
    return state_;
  }
  if (end + 4 > maxBytes_) {
    state_ = State::kTooLarge;
    raw_.clear();
    return state_;
  }
  // Bytes after the head are cut off here and not kept. "HTTP/1.1 200" followed by the blank line
  // is complete with no headers.
  raw_.resize(end + 2); // keep the last line's CR LF
  state_ = parse() ? State::kComplete : State::kInvalid;
  raw_.clear();
  return state_;
}

bool HttpResponseHead::parse() {
  std::string_view text(raw_);
  size_t lineEnd = text.find("\r\n");
  std::string_view statusLine = text.substr(0, lineEnd);
  // "HTTP/1.x SP ddd [SP reason]"
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[7] < '0' ||
      statusLine[7] > '9' || statusLine[8] != ' ') {
    return false;
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') return false;
    status = status * 10 + (statusLine[i] - '0');
  }
  if (status < 100) return false;
  std::string_view reason;
  if (statusLine.size() > 12) {
    if (statusLine[12] != ' ') return false;
    reason = statusLine.substr(13);
    for (unsigned char c : reason) {
      if (!isFieldValueChar(c)) return false;
    }
  }
  std::vector<std::pair<std::string, std::string>> headers;
  size_t pos = lineEnd + 2;
  while (pos < text.size()) {
    size_t next = text.find("\r\n", pos);
    if (next == std::string_view::npos) return false;
    std::string_view line = text.substr(pos, next - pos);
    pos = next + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A folded continuation line fails here or in the name check, because a space is no token
    // character.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (!isResponseTokenChar(c)) return false;
    }
    std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value) {
      if (!isFieldValueChar(c)) return false;
    }
    headers.emplace_back(std::string(name), std::string(trimOws(value)));
  }
  // Stored only after every line has passed, so a failed parse leaves these members untouched.
  status_ = status;
  reason_ = std::string(reason);
  headers_ = std::move(headers);
  return true;
}

// The first match wins when a name occurs more than once.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

} // namespace vod
