// FServerDataPush::read walks the message once with the stream reader (platform/text/JsonReader.h): it finds
// the push's data, checks every key in it as FValidation::isValidServerData would (without reading a single
// value), and notes where the data (and each merge child) begins and ends in the text. The rest of the
// message, with "null" in place of the data, is parsed by parseJson as the usual way parses the whole; the
// data's text is converted by nodeFromJson, which checks and reads it as parseJson and nodeFrom
// would. Both accept exactly when the usual way accepts the whole text, because the data is
// a complete JSON value standing where a value stands.

#include "database/transport/FServerDataPush.h"

#include "database/model/FSnapshotUtilities.h"
#include "database/model/FValidation.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"
#include "platform/text/JsonReader.h"

#include <algorithm>
#include <memory>
#include <string_view>

namespace vod {
namespace {

// Texts above this size get a parser of their own, so that a thread keeps buffers of a few
// megabytes at most (the parser's index takes several bytes per byte of text).
constexpr size_t kReusedParserLimit = 1024 * 1024;

// Whether `key` is one a caller could write, or ".priority" or ".value". `escaped`: it was written
// with escapes (which are undone in `key`).
bool isServerDataKey(std::string_view key, bool escaped) {
  // A key written plainly, not empty and not starting with '.', needs only its characters looked at.
  if (!escaped && !key.empty() && key[0] != '.') {
    for (char c : key) {
      switch (c) {
      case '[':
      case ']':
      case '.':
      case '#':
      case '$':
      case '/':
        return false;
      default:
        break;
      }
    }
    return true;
  }
  return FValidation::isValidKey(key) || key == ".priority" || key == ".value";
}

// Whether `value` and everything in it is data a caller could have written: every key valid, or
// ".priority" or ".value"; nested at most kMaxDataDepth deep. Scalars are left to the conversion,
// which reads them. Leaves the walk after `value`.
bool isPlainServerData(JsonStreamValue& value) {
  return value.everyKey(FServerDataPush::kMaxDataDepth, &isServerDataKey);
}

// Walks `value` as isPlainServerData does and answers its text, white space after it included
// (empty when the walk fails).
std::string_view plainServerDataText(JsonStreamValue value) {
  std::string_view token = value.rawToken();
  JsonType type;
  if (!value.type(type)) return {};
  bool container = type == JsonType::Object || type == JsonType::Array;
  if (!isPlainServerData(value)) return {};
  if (!container) return token; // a scalar's token runs to the next one
  const char* end = nullptr;
  if (!value.currentLocation(end) || end < token.data()) return {};
  return std::string_view(token.data(), static_cast<size_t>(end - token.data()));
}

// The merge object `value`: each path and the text of its data, into `children`; false when a path
// is empty or not a server path, or a child is not plain server data. Answers the object's text.
std::string_view readMerge(JsonStreamValue value,
                           std::vector<std::pair<std::string, std::string_view>>& children) {
  std::string_view token = value.rawToken();
  bool walked = value.forEachMember([&children](JsonStreamField& field) {
    std::string_view path;
    if (!field.key(path)) return false;
    if (path.empty() || !FValidation::isValidServerPath(path)) return false;
    std::string key(path);
    std::string_view text = plainServerDataText(field.value());
    if (text.empty()) return false;
    children.emplace_back(std::move(key), text);
    return true;
  });
  if (!walked) return {};
  const char* end = nullptr;
  if (!value.currentLocation(end) || end < token.data()) return {};
  return std::string_view(token.data(), static_cast<size_t>(end - token.data()));
}

bool isJsonWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `object`, the text of a merge, is exactly an object of `children`: its braces, each key
// (a string), the ':' after it, the child's text where the walk found it, and the ',' between
// children, with nothing else but white space. The walk over the object checks each child's key
// and the conversion each child's text, but neither sees the punctuation around them, which the
// on-demand iteration does not always refuse (a ':' where a ',' belongs ends its walk early).
bool isMergeObjectText(std::string_view object,
                       const std::vector<std::pair<std::string, std::string_view>>& children) {
  const char* at = object.data();
  const char* const end = object.data() + object.size();
  auto skipWhiteSpace = [&] {
    while (at < end && isJsonWhiteSpace(*at)) ++at;
  };
  auto take = [&](char c) {
    skipWhiteSpace();
    if (at >= end || *at != c) return false;
    ++at;
    return true;
  };
  if (!take('{')) return false;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0 && !take(',')) return false;
    if (!take('"')) return false;
    while (at < end && *at != '"') { // the key's escapes were checked by the walk
      if (*at == '\\' && end - at < 2) return false;
      at += *at == '\\' ? 2 : 1;
    }
    if (at >= end) return false;
    ++at;
    if (!take(':')) return false;
    skipWhiteSpace();
    const std::string_view child = children[i].second;
    if (at != child.data() || child.size() > static_cast<size_t>(end - at)) return false;
    at += child.size();
  }
  if (!take('}')) return false;
  skipWhiteSpace();
  return at == end;
}

// Where the push's data is in the text: the data's text, and for a merge its children's.
struct Located {
  bool isMerge = false;
  std::string_view data;
  std::vector<std::pair<std::string, std::string_view>> children;
};

// Finds "d" in "b" in "d" of the top-level object, with "a" ("d" or "m") before "b".
// REQUIRES: `text` ends in JsonStreamReader::kPadding bytes past `size` (zeros, never read as JSON).
bool locate(JsonStreamReader& reader, const std::string& text, size_t size, Located& located) {
  bool seenPayload = false;
  bool walked = reader.walkObject(text, size, [&](JsonStreamField& rootField) {
    std::string_view rootKey;
    if (!rootField.key(rootKey)) return false;
    if (rootKey != "d") return true;
    if (seenPayload) return false;
    seenPayload = true;
    std::optional<bool> isMerge; // from "a"
    bool seenBody = false;
    return rootField.value().forEachMember([&](JsonStreamField& payloadField) {
      std::string_view payloadKey;
      if (!payloadField.key(payloadKey)) return false;
      if (payloadKey == "a") {
        std::string_view action;
        if (isMerge || !payloadField.value().getString(action)) return false;
        if (action != "d" && action != "m") return false;
        isMerge = action == "m";
      } else if (payloadKey == "b") {
        if (!isMerge || seenBody) return false;
        seenBody = true;
        bool seenData = false;
        bool body = payloadField.value().forEachMember([&](JsonStreamField& bodyField) {
          std::string_view bodyKey;
          if (!bodyField.key(bodyKey)) return false;
          if (bodyKey != "d") return true;
          if (seenData) return false;
          seenData = true;
          located.isMerge = *isMerge;
          located.data = *isMerge ? readMerge(bodyField.value(), located.children)
                                  : plainServerDataText(bodyField.value());
          return !located.data.empty();
        });
        if (!body || !seenData) return false;
      }
      return true;
    });
  });
  return walked && !located.data.empty();
}

// Whether `message` (the text with the data replaced by null) is the push the data was found in:
// a data message ("t" "d") that is no reply and no error report, with the action and body found.
bool isDataPush(const Value& message, bool isMerge) {
  const Value* type = message.find("t");
  const Value* payload = message.find("d");
  if (!type || !type->isString() || type->asString() != "d" || !payload || !payload->isDictionary()) {
    return false;
  }
  if (payload->find("r") || payload->find("error")) return false;
  const Value* action = payload->find("a");
  const Value* body = payload->find("b");
  if (!action || !action->isString() || action->asString() != (isMerge ? "m" : "d")) return false;
  if (!body || !body->isDictionary()) return false;
  const Value* data = body->find("d");
  return data && data->isNull();
}

bool hasRepeatedPath(const std::vector<std::pair<std::string, std::string_view>>& children) {
  std::vector<std::string_view> paths;
  paths.reserve(children.size());
  for (const auto& child : children) paths.push_back(child.first);
  std::sort(paths.begin(), paths.end());
  return std::adjacent_find(paths.begin(), paths.end()) != paths.end();
}

} // namespace

Value FServerData::toValue() const {
  if (!isMerge) return node ? node->valForExport(true) : Value();
  Dictionary merge;
  for (const auto& [path, child] : children) merge.set(path, child->valForExport(true));
  return Value(std::move(merge));
}

std::optional<FServerDataPush> FServerDataPush::read(std::string& text) {
  // The parser reads a little past the end: zeros, taken off again before the text is used.
  const size_t size = text.size();
  Located located;
  bool found;
  {
    text.resize(size + JsonStreamReader::kPadding, '\0');
    struct Trim {
      std::string& text;
      size_t size;
      ~Trim() { text.resize(size); } // never reallocates
    } trim{text, size};
    if (size > kReusedParserLimit) {
      JsonStreamReader reader;
      found = locate(reader, text, size, located);
    } else {
      thread_local JsonStreamReader reader;
      found = locate(reader, text, size, located);
    }
  }
  if (!found || (located.isMerge &&
                 (hasRepeatedPath(located.children) || !isMergeObjectText(located.data, located.children)))) {
    return std::nullopt;
  }

  const size_t start = static_cast<size_t>(located.data.data() - text.data());
  const size_t end = start + located.data.size();
  std::string envelope;
  envelope.reserve(text.size() - located.data.size() + 4);
  envelope.append(text, 0, start).append("null").append(text, end, std::string::npos);
  Result<Value> message = parseJson(envelope);
  if (!message.ok() || !isDataPush(message.value(), located.isMerge)) return std::nullopt;

  FServerDataPush push;
  push.message = std::move(message).value();
  push.data.isMerge = located.isMerge;
  try {
    if (!located.isMerge) {
      push.data.node = FSnapshotUtilities::nodeFromJson(located.data);
    } else {
      push.data.children.reserve(located.children.size());
      for (auto& [path, childText] : located.children) {
        push.data.children.emplace_back(std::move(path), FSnapshotUtilities::nodeFromJson(childText));
      }
    }
  } catch (const Exception&) {
    return std::nullopt; // the usual way says why
  }
  return push;
}

} // namespace vod
