// FServerDataPush::read walks the message once with the on-demand parser: it finds the push's data,
// checks every key in it as FValidation::isValidServerData would (without reading a single value), and
// notes where the data (and each merge child) begins and ends in the text. The rest of the message,
// with "null" in place of the data, is parsed by parseJson as the usual way parses the whole; the
// data's text is converted by nodeFromJson, which checks and reads it as parseJson and nodeFrom
// would. Both accept exactly when the usual way accepts the whole text, because the data is
// a complete JSON value standing where a value stands.

#include "database/transport/FServerDataPush.h"

#include "database/model/FSnapshotUtilities.h"
#include "database/model/FValidation.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"
#include "platform/text/Simdjson.h"

#include <algorithm>
#include <memory>
#include <string_view>

namespace vod {
namespace {

namespace od = simdjson::ondemand;

// Texts above this size get a parser of their own, so that a thread keeps buffers of a few
// megabytes at most (the parser's index takes several bytes per byte of text).
constexpr size_t kReusedParserLimit = 1024 * 1024;

// Whether the key of `field` is one a caller could write, or ".priority" or ".value".
bool isServerDataKey(od::field& field) {
  // Most keys are read in place: plain characters up to the closing quote (the text's strings are
  // known to be closed). One with an escape is unescaped first.
  const char* raw = reinterpret_cast<const char*>(field.key().raw());
  if (*raw != '"' && *raw != '.') {
    for (const char* c = raw;; ++c) {
      switch (*c) {
      case '"':
        return true;
      case '[':
      case ']':
      case '.':
      case '#':
      case '$':
      case '/':
        return false;
      case '\\':
        goto unescaped;
      default:
        break;
      }
    }
  }
unescaped:
  std::string_view key;
  if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
  return FValidation::isValidKey(key) || key == ".priority" || key == ".value";
}

// Whether `value`, at `depth` levels below the data, and everything in it is data a caller could
// have written: every key valid, or ".priority" or ".value"; nested at most kMaxDataDepth deep.
// Scalars are left to the conversion, which reads them. Leaves the iterator after `value`.
bool isPlainServerData(od::value value, int depth) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::object) {
    if (depth >= FServerDataPush::kMaxDataDepth) return false;
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    for (auto member : object) {
      od::field field;
      if (std::move(member).get(field) != simdjson::SUCCESS) return false;
      if (!isServerDataKey(field) || !isPlainServerData(field.value(), depth + 1)) return false;
    }
    return true;
  }
  if (type == od::json_type::array) {
    if (depth >= FServerDataPush::kMaxDataDepth) return false;
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    for (auto item : array) {
      od::value element;
      if (std::move(item).get(element) != simdjson::SUCCESS) return false;
      if (!isPlainServerData(element, depth + 1)) return false;
    }
  }
  return true;
}

// Walks `value` as isPlainServerData does and answers its text, white space after it included
// (empty when the walk fails).
std::string_view plainServerDataText(od::document& document, od::value value) {
  std::string_view token = value.raw_json_token();
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return {};
  bool container = type == od::json_type::object || type == od::json_type::array;
  if (!isPlainServerData(value, 0)) return {};
  if (!container) return token; // a scalar's token runs to the next one
  const char* end = nullptr;
  if (document.current_location().get(end) != simdjson::SUCCESS || end < token.data()) return {};
  return std::string_view(token.data(), static_cast<size_t>(end - token.data()));
}

// The merge object `value`: each path and the text of its data, into `children`; false when a path
// is empty or not a server path, or a child is not plain server data. Answers the object's text.
std::string_view readMerge(od::document& document, od::value value,
                           std::vector<std::pair<std::string, std::string_view>>& children) {
  std::string_view token = value.raw_json_token();
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return {};
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) return {};
    std::string_view path;
    if (field.unescaped_key().get(path) != simdjson::SUCCESS) return {};
    if (path.empty() || !FValidation::isValidServerPath(path)) return {};
    std::string key(path);
    std::string_view text = plainServerDataText(document, field.value());
    if (text.empty()) return {};
    children.emplace_back(std::move(key), text);
  }
  const char* end = nullptr;
  if (document.current_location().get(end) != simdjson::SUCCESS || end < token.data()) return {};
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
// REQUIRES: `text` ends in SIMDJSON_PADDING bytes past `size` (zeros, never read as JSON).
bool locate(od::parser& parser, const std::string& text, size_t size, Located& located) {
  od::document document;
  simdjson::padded_string_view input(text.data(), size, text.size());
  if (parser.iterate(input).get(document) != simdjson::SUCCESS) return false;
  od::object root;
  if (document.get_object().get(root) != simdjson::SUCCESS) return false;
  bool seenPayload = false;
  for (auto rootMember : root) {
    od::field rootField;
    if (std::move(rootMember).get(rootField) != simdjson::SUCCESS) return false;
    std::string_view rootKey;
    if (rootField.unescaped_key().get(rootKey) != simdjson::SUCCESS) return false;
    if (rootKey != "d") continue;
    if (seenPayload) return false;
    seenPayload = true;
    od::object payload;
    if (rootField.value().get_object().get(payload) != simdjson::SUCCESS) return false;
    std::optional<bool> isMerge; // from "a"
    bool seenBody = false;
    for (auto payloadMember : payload) {
      od::field payloadField;
      if (std::move(payloadMember).get(payloadField) != simdjson::SUCCESS) return false;
      std::string_view payloadKey;
      if (payloadField.unescaped_key().get(payloadKey) != simdjson::SUCCESS) return false;
      if (payloadKey == "a") {
        std::string_view action;
        if (isMerge || payloadField.value().get_string().get(action) != simdjson::SUCCESS) return false;
        if (action != "d" && action != "m") return false;
        isMerge = action == "m";
      } else if (payloadKey == "b") {
        if (!isMerge || seenBody) return false;
        seenBody = true;
        od::object body;
        if (payloadField.value().get_object().get(body) != simdjson::SUCCESS) return false;
        bool seenData = false;
        for (auto bodyMember : body) {
          od::field bodyField;
          if (std::move(bodyMember).get(bodyField) != simdjson::SUCCESS) return false;
          std::string_view bodyKey;
          if (bodyField.unescaped_key().get(bodyKey) != simdjson::SUCCESS) return false;
          if (bodyKey != "d") continue;
          if (seenData) return false;
          seenData = true;
          located.isMerge = *isMerge;
          located.data = *isMerge ? readMerge(document, bodyField.value(), located.children)
                                  : plainServerDataText(document, bodyField.value());
          if (located.data.empty()) return false;
        }
        if (!seenData) return false;
      }
    }
  }
  return !located.data.empty();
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
    text.resize(size + simdjson::SIMDJSON_PADDING, '\0');
    struct Trim {
      std::string& text;
      size_t size;
      ~Trim() { text.resize(size); } // never reallocates
    } trim{text, size};
    if (size > kReusedParserLimit) {
      od::parser parser;
      found = locate(parser, text, size, located);
    } else {
      thread_local od::parser parser;
      found = locate(parser, text, size, located);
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
