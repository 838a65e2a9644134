// The realtime database service's wire helpers: names, hosts, query strings, frames, paths,
// server values.
#include "backend/database/DatabaseServiceInternal.h"
#include "backend/database/ValueDepth.h"

namespace vod::backend::dbwire {

bool isValidNamespace(std::string_view ns) {
  if (ns.empty() || ns.size() > 63 || ns.front() == '-') return false;
  return std::all_of(ns.begin(), ns.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Checks length and characters but not structure: a port and a bracketed IPv6 address may be part
// of it, so "[::1]:9000" passes, and so does "::".
bool isValidHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

std::map<std::string, std::string> queryParameters(std::string_view target) {
  std::map<std::string, std::string> parameters;
  size_t question = target.find('?');
  if (question == std::string_view::npos) return parameters;
  for (const std::string& pair : split(target.substr(question + 1), '&')) {
    // Pairs are split before they are decoded, so an escaped '&' or '=' stays inside its name or
    // value. Without an '=' the npos length makes the whole pair the name, with an empty value.
    size_t equals = pair.find('=');
    std::string name = percentDecode(std::string_view(pair).substr(0, equals), true);
    std::string value = equals == std::string::npos
                            ? std::string()
                            : percentDecode(std::string_view(pair).substr(equals + 1), true);
    // emplace keeps the first of repeated names: "a=1&a=2" gives a = "1".
    parameters.emplace(std::move(name), std::move(value));
  }
  return parameters;
}

// The first matching header wins; an absent header and an empty one both give an empty string.
std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return {};
}

bool isFrameCount(std::string_view text) {
  // The four-digit bound keeps std::stoi far from overflow; leading zeros pass ("0012" is 12),
  // while "0000" falls to the last check.
  if (text.empty() || text.size() > 4) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(text)) >= 1;
}

namespace {

// A reader of the start of a JSON text that may be cut anywhere: each step fails at the cut.
class HeadReader {
 public:
  // Holds a view, so the text must outlive the reader.
  explicit HeadReader(std::string_view text) : text_(text) {}

  // On a mismatch the reader has still passed the white space, but stays in front of the other
  // character.
  bool take(char c) {
    if (!skipSpace() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // A string, decoded.
  std::optional<std::string> string() {
    // The slice may begin with white space, since skipString passes it after `start` is taken.
    // skipString finds just the closing quote; parseJson decodes the escapes and refuses malformed
    // ones.
    size_t start = at_;
    if (!skipString()) return std::nullopt;
    Result<Value> value = parseJson(text_.substr(start, at_ - start), {true});
    if (!value.ok() || !value.value().isString()) return std::nullopt;
    return value.value().asString();
  }

  // A number, true, false or null.
  std::optional<Value> scalar() {
    if (!skipSpace()) return std::nullopt;
    size_t start = at_;
    if (!skipScalar()) return std::nullopt;
    Result<Value> value = parseJson(text_.substr(start, at_ - start), {true});
    if (!value.ok()) return std::nullopt;
    return value.value();
  }

  // Passes over one value of any kind (containers without checking what they hold).
  bool skipValue() {
    if (!skipSpace()) return false;
    char first = text_[at_];
    if (first == '"') return skipString();
    if (first != '{' && first != '[') return skipScalar();
    // Braces and brackets share one counter: {"a":[1]} goes 1, 2, 1, 0. The first character is
    // known to open a container, so the counter is at least 1 before a closer lowers it.
    size_t depth = 0;
    while (at_ < text_.size()) {
      char c = text_[at_];
      // Strings are passed whole so that braces inside them do not count; skipString already
      // stands behind the closing quote, hence no further step.
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  bool skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
    return at_ < text_.size();
  }

  bool skipString() {
    if (!skipSpace() || text_[at_] != '"') return false;
    for (++at_; at_ < text_.size(); ++at_) {
      // The escaped character is stepped over, so \" does not end the string. When the text is cut
      // right after the backslash, at_ ends one past the size, which the `<` tests still take as
      // the end.
      if (text_[at_] == '\\') {
        ++at_;
      } else if (text_[at_] == '"') {
        ++at_;
        return true;
      }
    }
    return false;
  }

  // Up to the character that ends it, which must be there: a cut number may be a shorter one.
  bool skipScalar() {
    size_t start = at_;
    while (at_ < text_.size() && std::string_view(",}] \t\n\r").find(text_[at_]) == std::string_view::npos)
      ++at_;
    return at_ > start && at_ < text_.size();
  }

  std::string_view text_;
  size_t at_ = 0;
};

} // namespace

// Finds the request number without the rest of the message: {"t":"d","d":{"r":7,"b":{ gives 7
// although the text stops inside "b". Members before "r" must be complete to be skipped; an
// envelope that ends or is cut before "r" gives nullopt.
std::optional<Value> requestNumberAtHead(std::string_view head) {
  HeadReader reader(head);
  if (!reader.take('{')) return std::nullopt;
  bool dataEnvelope = false;
  while (true) {
    std::optional<std::string> key = reader.string();
    if (!key || !reader.take(':')) return std::nullopt;
    if (*key == "t") {
      std::optional<std::string> type = reader.string();
      if (!type || *type != "d") return std::nullopt;
      dataEnvelope = true;
    } else if (*key == "d") {
      // "t" must come before "d": the members of "d" are not read until the envelope is known to
      // be a data one.
      if (!dataEnvelope || !reader.take('{')) return std::nullopt;
      while (true) {
        std::optional<std::string> member = reader.string();
        if (!member || !reader.take(':')) return std::nullopt;
        if (*member == "r") {
          std::optional<Value> number = reader.scalar();
          // The sign is asked of the Int type alone, so asInt64 is not called on an integer held
          // as another type.
          if (!number || !number->isInteger() ||
              (number->type() == Value::Type::Int && number->asInt64() < 0))
            return std::nullopt;
          return number;
        }
        // After the last member a '}' stands where ',' is wanted, so a "d" object without "r" ends
        // here with nullopt.
        if (!reader.skipValue() || !reader.take(',')) return std::nullopt;
      }
    } else if (!reader.skipValue()) {
      return std::nullopt;
    }
    if (!reader.take(',')) return std::nullopt;
  }
}

// A database path from the wire: a string of valid keys (".priority" allowed as the last key of a
// write).
std::optional<FPath> parsePath(const Value* value, bool forWrite, std::string& why) {
  if (!value || !value->isString()) {
    why = "\"p\" must be a path string.";
    return std::nullopt;
  }
  const std::string& text = value->asString();
  // The size is tested first, which bounds the work of the UTF-8 check and of splitting the path.
  if (text.size() > kMaxPathBytes || !isValidUtf8(text)) {
    why = "Invalid path.";
    return std::nullopt;
  }
  FPath path(text);
  if (path.length() > kMaxPathDepth) {
    why = "Path is too deep.";
    return std::nullopt;
  }
  for (size_t i = 0; i < path.length(); ++i) {
    const std::string& key = path.at(i);
    // In a write "a/.priority" passes; ".priority" alone (no parent key) and ".priority/a" do not.
    bool priorityKey = forWrite && key == ".priority" && i + 1 == path.length() && i > 0;
    if (!priorityKey && !FValidation::isValidKey(key)) {
      why = "Invalid key \"" + key + "\" in path.";
      return std::nullopt;
    }
  }
  return path;
}

// `value` with every {".sv": "timestamp"} replaced by `now`; nullopt for another server value.
std::optional<Value> resolveServerValues(const Value& value, int64_t now) {
  if (value.isDictionary()) {
    const Dictionary& dictionary = value.asDictionary();
    // A dictionary with ".sv" is replaced as a whole, whatever other keys it has. One unknown
    // server value at any depth makes every enclosing call return nullopt, so no partly resolved
    // value gets out.
    if (const Value* name = dictionary.find(".sv")) {
      if (name->isString() && name->asString() == "timestamp") return Value(now);
      return std::nullopt;
    }
    Dictionary resolved;
    resolved.reserve(dictionary.size());
    for (const auto& [key, child] : dictionary) {
      std::optional<Value> resolvedChild = resolveServerValues(child, now);
      if (!resolvedChild) return std::nullopt;
      resolved.set(key, std::move(*resolvedChild));
    }
    return Value(std::move(resolved));
  }
  if (value.isArray()) {
    Array resolved;
    resolved.reserve(value.asArray().size());
    for (const Value& child : value.asArray()) {
      std::optional<Value> resolvedChild = resolveServerValues(child, now);
      if (!resolvedChild) return std::nullopt;
      resolved.push_back(std::move(*resolvedChild));
    }
    return Value(std::move(resolved));
  }
  return value;
}

std::string writeText(const Value& value) {
  // JSON text has at least one character, so an empty result means that writing failed.
  Result<std::string> text = writeJson(value);
  return text.ok() ? text.value() : std::string();
}

// A value from the wire as a node to store at `at`; the reason when it cannot be stored. Data may
// not reach deeper than a path may.
FNodePtr nodeOf(const Value& value, const FPath& at, std::string_view caller, std::string& why) {
  // The length test comes first because the subtraction is unsigned and would wrap. A value stored
  // two keys above the limit may itself nest two levels.
  if (at.length() > kMaxPathDepth || nestsDeeperThan(value, kMaxPathDepth - at.length())) {
    why = "Path is too deep.";
    return nullptr;
  }
  try {
    return FSnapshotUtilities::nodeFromWithValidationFrom(value, caller);
  } catch (const Exception& e) {
    why = e.reason();
    return nullptr;
  }
}

} // namespace vod::backend::dbwire
