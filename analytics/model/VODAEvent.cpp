/*
 * Builds, normalises, flags and serialises analytics events and user attributes. Events made from
 * an origin and a name pass through initWithOrigin, which validates both, normalises the
 * parameters and stores the origin as a parameter; copies and events read from a message take the
 * same path. Stored bytes can also be read directly, but only in a plain form that normalising
 * would leave unchanged. Rejected input is recorded inside the event as error parameters, where
 * the first error wins. Flags such as conversion and realtime are parameters too, so they travel
 * with the event through both encoders.
 */
#include "analytics/model/VODAEvent.h"

#include "analytics/model/VODADataTypeValidator.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/proto/VODAPBWire.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace vod {
namespace {

// Keys the code itself reads or writes. They share one list with the caller's parameters, and
// their leading underscore fails the public name rules, so a public event cannot pass them in.
constexpr const char* kOrigin = "_o";
constexpr const char* kConversion = "_c";
constexpr const char* kRealtime = "_r";
constexpr const char* kDebug = "_dbg";
constexpr const char* kError = "_err";
constexpr const char* kErrorValue = "_ev";
constexpr const char* kErrorLength = "_el";
constexpr const char* kScreenClass = "_sc";
constexpr const char* kScreenInstanceId = "_si";
constexpr const char* kScreenName = "_sn";

// Values of "_err", which are not the validator's failure codes: failure 4 on a key is stored as
// 14, and failure 2 on a value as 4.
constexpr int64_t kErrorInvalidParameterName = 3;
constexpr int64_t kErrorInvalidParameterValue = 4;
constexpr int64_t kErrorParameterLimitReached = 5;
constexpr int64_t kErrorConversionEventLimitReached = 10;
constexpr int64_t kErrorParameterNameIsReserved = 14;

// Equal to the validator's limit for names, and the next constant to its limit for internal
// values; each pair has to change together.
constexpr int64_t kNameLimit = 40;
constexpr int64_t kErrorValueLimit = 256;

// `text` cut to its first `limit` code points followed by "...", when longer.
std::string trimmed(const std::string& text, int64_t limit) {
  // Counts and cuts by code point, so a character of several bytes is not split. The three points
  // come on top of the limit: 300 code points cut at 256 give 259.
  if (static_cast<int64_t>(voda_UTF32Length(text)) <= limit) return text;
  std::u32string points = toUtf32(text);
  std::string out;
  for (int64_t i = 0; i < limit; ++i) appendUtf8(out, points[static_cast<size_t>(i)]);
  return out + "...";
}

// Cuts toward zero, so 1.9996 seconds become 1999. The negated range test also catches NaN, for
// which both comparisons are false; the bounds stay just inside int64, since converting a double
// outside it is undefined.
int64_t millis(double seconds) {
  double ms = std::trunc(seconds * 1000);
  if (!(ms > -9.2e18 && ms < 9.2e18)) return 0;
  return static_cast<int64_t>(ms);
}

// A flag counts only as the integer 1; the string "1" or the double 1.0 does not set it.
bool isInt64One(const VODAValue* value) {
  return value != nullptr && value->isInt64() && value->int64Value() == 1;
}

// A name that every name check passes without a report: 1 to `maxLength` ASCII letters, digits and
// underscores (beyond ASCII the checks are left to the validator).
bool isPlainName(std::string_view text, size_t maxLength) {
  // Size in bytes equals length in characters here, because the loop refuses every byte outside
  // ASCII.
  if (text.empty() || text.size() > maxLength) return false;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

// An origin that the origin checks of initWithOrigin pass without a report: a plain name, or a
// plain name forwarded ("+dtm").
bool isPlainOrigin(std::string_view origin) {
  constexpr std::string_view kForwarded = "+dtm";
  // The limit of 32 applies to the part before the suffix, as in the validator; a bare "+dtm"
  // leaves an empty name and fails.
  if (endsWith(origin, kForwarded))
    return isPlainName(origin.substr(0, origin.size() - kForwarded.size()), 32);
  return isPlainName(origin, 32);
}

// A reader of the plain wire form of stored events: one-byte keys, varints of at most ten bytes (the
// tenth 0 or 1), lengths within the input. Anything else fails the read.
class PlainWireReader {
 public:
  // Keeps pointers into the caller's bytes, which must outlive the reader and the pieces it hands
  // out. After a failed read the position may have moved, so the caller has to give up.
  explicit PlainWireReader(std::span<const uint8_t> bytes)
      : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool atEnd() const { return at_ == end_; }
  bool key(uint8_t* out) {
    // A set high bit would mean a longer key, that is a field number above 15.
    if (at_ == end_ || (*at_ & 0x80) != 0) return false;
    *out = *at_++;
    return true;
  }
  // Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
  // Negative int64 values arrive as ten bytes.
  bool varint(uint64_t* out) {
    uint64_t value = 0;
    for (int i = 0; i < 10 && at_ != end_; ++i) {
      uint8_t byte = *at_++;
      // The tenth byte is shifted by 63, so only its lowest bit fits into 64.
      if (i == 9 && byte > 1) return false;
      value |= uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        *out = value;
        return true;
      }
    }
    return false;
  }
  bool fixed64(uint64_t* out) {
    if (end_ - at_ < 8) return false;
    uint64_t bits = 0;
    // Put together byte by byte, so the little-endian wire order is read correctly on any host.
    for (int i = 0; i < 8; ++i) bits |= uint64_t{at_[i]} << (8 * i);
    at_ += 8;
    *out = bits;
    return true;
  }
  bool piece(std::span<const uint8_t>* out) {
    uint64_t size;
    // The size is compared with the bytes that remain before the pointer moves, so a huge size
    // cannot carry it past the end.
    if (!varint(&size) || size > static_cast<uint64_t>(end_ - at_)) return false;
    *out = std::span<const uint8_t>(at_, static_cast<size_t>(size));
    at_ += size;
    return true;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// A view of the input without a copy; UTF-8 is not checked here.
std::string_view textOf(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace

// A linear search. The pointer leads into the list, so it must not be kept across a later set or
// erase.
const VODAValue* VODAParameters::find(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Keeps names unique and leaves a replaced entry in its place. The order of the list is the order
// in which both encoders write the parameters.
void VODAParameters::set(std::string name, VODAValue value) {
  for (auto& [key, existing] : entries_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

bool VODAParameters::erase(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Order does not matter. Names are unique, so with equal sizes it is enough to find each of this
// list's entries in the other.
bool VODAParameters::operator==(const VODAParameters& other) const {
  if (size() != other.size()) return false;
  for (const auto& [key, value] : entries_) {
    const VODAValue* theirs = other.find(key);
    if (theirs == nullptr || !(*theirs == value)) return false;
  }
  return true;
}

void VODAAddErrorValueParameters(VODAParameters& parameters, const std::optional<std::string>& name,
                                 int64_t limit, const std::optional<VODAObject>& value) {
  // An error already described is kept, so "_ev" and "_el" do not come to mix two failures.
  if (parameters.contains(kErrorValue) || parameters.contains(kErrorLength)) return;
  std::string text = name ? trimmed(*name, limit) : "(nil)";
  parameters.set(kErrorValue, VODAValue(text));
  if (value) {
    std::optional<std::string> text;
    if (value->isString()) text = *value->string();
    if (value->value() != nullptr) text = value->value()->stringValue();
    // "_el" is the full length before any cut, and 0 for a value that is not a string. Without a
    // value the parameter is left out.
    parameters.set(kErrorLength, VODAValue(static_cast<int64_t>(text ? voda_UTF32Length(*text) : 0)));
  }
}

void VODASetErrorParameters(VODAParameters& parameters, int64_t code, const std::optional<std::string>& name,
                            int64_t limit, const std::optional<VODAObject>& value) {
  // Tests all three keys before writing any, so the code is not joined to the value of an earlier
  // error.
  if (parameters.contains(kErrorValue) || parameters.contains(kErrorLength) || parameters.contains(kError))
    return;
  parameters.set(kError, VODAValue(code));
  VODAAddErrorValueParameters(parameters, name, limit, value);
}

bool VODAEvent::isValidParameterKey(const std::string& key, bool isPublicEvent,
                                    VODAParameters& errorParameters) {
  int64_t failureCode = 0;
  bool valid =
      (!isPublicEvent || VODADataTypeValidator::isValidPublicEventParameterName(key, &failureCode)) &&
      VODADataTypeValidator::isValidInternalEventParameterName(key, &failureCode);
  if (valid) return true;
  int64_t code = failureCode == 4 ? kErrorParameterNameIsReserved : kErrorInvalidParameterName;
  // "_el" carries the key's length only when the key was cut.
  bool cut = static_cast<int64_t>(voda_UTF32Length(key)) > kNameLimit;
  VODASetErrorParameters(errorParameters, code, key, kNameLimit,
                         cut ? std::optional<VODAObject>(VODAObject(key)) : std::nullopt);
  return false;
}

// Sorts each entry into kept or dropped and gathers error parameters apart in `additions`, so that
// they are neither validated nor lost when the entry behind them is dropped. They are merged last,
// and then the limit on public parameters is applied. Empty input gives nullopt, while input whose
// entries are all dropped gives the additions, which may be empty.
std::optional<VODAParameters>
VODAEvent::normalizedParametersForParameters(const VODAObjectParameters& parameters, bool isPublicEvent) {
  if (parameters.empty()) return std::nullopt;
  VODAParameters additions;
  VODAParameters kept;
  size_t removed = 0;
  for (const auto& [key, object] : parameters) {
    if (!isValidParameterKey(key, isPublicEvent, additions)) {
      ++removed;
      continue;
    }
    std::optional<VODAValue> value = object.value() != nullptr ? std::optional<VODAValue>(*object.value())
                                                               : VODAValue::valueFromObject(*object.plain());
    // An object of an unsupported kind is dropped with a log only; no error parameter is added.
    if (!value) {
      std::string className = object.className();
      VODALog(4, 16000, "Event parameter value must be of type NSString or NSNumber. Type",
              VODAMonitorContext(className));
      ++removed;
      continue;
    }
    int64_t failureCode = 0;
    // Public events must pass the tighter limit of 100 first, and then the internal one as well.
    bool valid =
        !isPublicEvent || VODADataTypeValidator::isValidPublicEventParameterValue(*value, &failureCode);
    if (valid && key == kErrorValue) {
      auto text = value->stringValue();
      if (text) {
        int64_t length = static_cast<int64_t>(voda_UTF32Length(*text));
        // A text cut earlier has 256 + 3 code points and ends in "...", and has to pass unchanged
        // when an event is copied or read back. A longer one is cut here: 300 code points become
        // 259 in "_ev" and 300 in "_el".
        if (length > kErrorValueLimit && !(length == kErrorValueLimit + 3 && endsWith(*text, "..."))) {
          VODAAddErrorValueParameters(additions, *text, kErrorValueLimit, VODAObject(*text));
        }
      }
    } else if (valid) {
      valid = VODADataTypeValidator::isValidInternalEventParameterValue(*value, &failureCode);
    }
    if (!valid) {
      ++removed;
      // Only a value that is too long is reported in the event, and only the first one. A public
      // value of 120 code points is dropped and leaves "_err" 4, the parameter's name in "_ev" and
      // 120 in "_el".
      if (failureCode == 2 && !additions.contains(kError) && !additions.contains(kErrorValue) &&
          !additions.contains(kErrorLength)) {
        additions.set(kError, VODAValue(kErrorInvalidParameterValue));
        additions.set(kErrorValue, VODAValue(trimmed(key, kNameLimit)));
        if (auto text = value->stringValue()) {
          additions.set(kErrorLength, VODAValue(static_cast<int64_t>(voda_UTF32Length(*text))));
        }
      }
      continue;
    }
    kept.set(key, *value);
  }
  if (removed == parameters.size()) return additions;
  // Merged after the entries, so an error found now replaces error parameters the caller passed
  // in.
  for (const auto& [key, value] : additions) kept.set(key, value);

  // At most 25 public parameters: the last public names in UTF-16 order are dropped.
  std::vector<std::string> publicKeys;
  for (const auto& [key, value] : kept) {
    if (VODAIsPublicName(key)) publicKeys.push_back(key);
  }
  if (publicKeys.size() > static_cast<size_t>(kMaxPublicParameters)) {
    std::sort(publicKeys.begin(), publicKeys.end(),
              [](const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; });
    // Sorting makes the choice independent of the caller's order: of 27 public names the last two
    // are erased. Names that are not public take no part in the limit.
    for (size_t i = kMaxPublicParameters; i < publicKeys.size(); ++i) kept.erase(publicKeys[i]);
    // The limit is noted only if no other error is recorded, and without "_ev" or "_el".
    if (!kept.contains(kError)) kept.set(kError, VODAValue(kErrorParameterLimitReached));
    VODALog(1, 16001, format("Event cannot contain more than %d parameters", kMaxPublicParameters));
  }
  return kept;
}

// Returns nullptr when the origin or name is refused; bad parameters do not stop the event, they
// are only dropped in normalising.
std::shared_ptr<VODAEvent> VODAEvent::initWithOrigin(std::string_view origin, bool isPublic,
                                                     std::string_view name, double timestamp,
                                                     double previousTimestamp,
                                                     const VODAObjectParameters& parameters) {
  int64_t failureCode = 0;
  if (!VODADataTypeValidator::isValidForwardedEventOrigin(origin, &failureCode)) {
    // Failure 6 means only that the suffix is absent, so the origin is tried as an ordinary one.
    // With a missing origin or a bad base before "+dtm" the answer is final.
    if (failureCode != 6 || !VODADataTypeValidator::isValidInternalEventOrigin(origin, &failureCode))
      return nullptr;
  }
  if (isPublic && !VODADataTypeValidator::isValidPublicEventName(name, &failureCode)) return nullptr;
  if (!VODADataTypeValidator::isValidInternalEventName(name, &failureCode)) return nullptr;
  // Only logged; the event is still made with both times as given.
  if (previousTimestamp > timestamp) {
    VODALog(4, 16002, "Event created with previous timestamp after current timestamp");
  }
  std::shared_ptr<VODAEvent> event(new VODAEvent());
  event->origin_ = std::string(origin);
  event->name_ = std::string(name);
  event->timestamp_ = timestamp;
  event->previousTimestamp_ = previousTimestamp;
  if (auto normalized = normalizedParametersForParameters(parameters, isPublic))
    event->parameters_ = *normalized;
  // Set after normalising, so the checked origin replaces an "_o" passed among the parameters.
  event->parameters_.set(kOrigin, VODAValue(std::string(origin)));
  return event;
}

bool VODAEvent::isConversion() const {
  return isInt64One(parameters_.find(kConversion));
}

// Taking the flag away leaves a trace: "_err" becomes 10 unless another error is there. Setting it
// again removes that 10 but no other code. Clearing the flag on an event that never had it changes
// nothing.
void VODAEvent::setConversion(bool conversion) {
  if (conversion) {
    parameters_.set(kConversion, VODAValue(int64_t{1}));
    const VODAValue* error = parameters_.find(kError);
    if (error != nullptr && error->isInt64() && error->int64Value() == kErrorConversionEventLimitReached) {
      parameters_.erase(kError);
    }
  } else if (parameters_.erase(kConversion)) {
    if (!parameters_.contains(kError)) parameters_.set(kError, VODAValue(kErrorConversionEventLimitReached));
  }
}

bool VODAEvent::isRealtime() const {
  const VODAValue* value = parameters_.find(kRealtime);
  // A missing parameter is simply not realtime; one of the wrong type is also logged.
  if (value != nullptr && !value->isInt64()) {
    VODALog(1, 16006, "Realtime parameter must be an int64. Event name", VODAMonitorContext(name_));
    return false;
  }
  return isInt64One(value);
}

void VODAEvent::setRealtime(bool realtime) {
  if (realtime) {
    parameters_.set(kRealtime, VODAValue(int64_t{1}));
  } else {
    // Cleared by removal rather than by storing 0, so an event that is not realtime carries no
    // such parameter.
    parameters_.erase(kRealtime);
  }
}

bool VODAEvent::isDebug() const {
  return isInt64One(parameters_.find(kDebug));
}

void VODAEvent::setDebug(bool debug) {
  if (debug) {
    parameters_.set(kDebug, VODAValue(int64_t{1}));
  } else {
    parameters_.erase(kDebug);
  }
}

// Adds all the screen parameters or none: each one is checked before the first is written, so a
// false result leaves the event as it was.
bool VODAEvent::addScreenParameters(const VODAObjectParameters& screen) {
  // An event that already has any of the three keeps what it has, so two screens are not mixed.
  if (screen.empty() || parameters_.contains(kScreenName) || parameters_.contains(kScreenClass) ||
      parameters_.contains(kScreenInstanceId)) {
    return false;
  }
  const VODAObject* screenClass = nullptr;
  const VODAObject* instanceId = nullptr;
  const VODAObject* screenName = nullptr;
  for (const auto& [key, object] : screen) {
    if (key == kScreenClass) screenClass = &object;
    if (key == kScreenInstanceId) instanceId = &object;
    if (key == kScreenName) screenName = &object;
  }
  // Class and instance id are required; the name may be absent, but a name that is present and
  // invalid refuses the whole set.
  if (screenClass == nullptr || instanceId == nullptr) return false;
  // A string, or a string value, checked as a plain string.
  auto asPlainString = [](const VODAObject& object) -> std::optional<std::string> {
    if (object.isString()) return *object.string();
    if (object.value() != nullptr) return object.value()->stringValue();
    return std::nullopt;
  };
  auto classText = asPlainString(*screenClass);
  if (!classText || !VODADataTypeValidator::isValidScreenParameterValue(*classText, nullptr)) {
    std::string context = screenClass->description();
    VODALog(4, 16003, "Received invalid screen class", VODAMonitorContext(context));
    return false;
  }
  std::optional<VODAValue> id;
  if (instanceId->value() != nullptr) {
    // A wrapped id must be an int64; a wrapped string or double is refused without a log.
    if (!instanceId->value()->isInt64()) return false;
    id = *instanceId->value();
  } else if (instanceId->plain()->isNumber()) {
    id = VODAValue::valueFromObject(*instanceId->plain());
  }
  if (!id) return false;
  std::optional<std::string> nameText;
  if (screenName != nullptr) {
    nameText = asPlainString(*screenName);
    if (!nameText || !VODADataTypeValidator::isValidScreenParameterValue(*nameText, nullptr)) {
      std::string context = screenName->description();
      VODALog(4, 16004, "Received invalid screen name", VODAMonitorContext(context));
      return false;
    }
  }
  // Written straight to the list, so these entries do not pass through normalising or its limit on
  // public parameters.
  parameters_.set(kScreenClass, VODAValue(*classText));
  parameters_.set(kScreenInstanceId, *id);
  if (nameText) parameters_.set(kScreenName, VODAValue(*nameText));
  return true;
}

// Builds the message form. The origin has no field of its own: it goes out as the "_o" parameter,
// where initWithEventProto looks for it.
std::shared_ptr<VODAPBEvent> VODAEvent::protoEvent() const {
  auto proto = VODAPBEvent::initWithMessageInfo();
  NANOSetString(proto.get(), VODAPBEvent::name, name_);
  // A previous time of zero stands for none, and the field is left out.
  if (previousTimestamp_ > DBL_EPSILON) {
    NANOSetInt64(proto.get(), VODAPBEvent::previous_timestamp_millis, millis(previousTimestamp_));
  }
  NANOSetInt64(proto.get(), VODAPBEvent::timestamp_millis, millis(timestamp_));
  std::vector<std::shared_ptr<VODAPBEventParam>> params;
  params.reserve(parameters_.size());
  for (const auto& [key, value] : parameters_) {
    auto param = VODAPBEventParam::initWithMessageInfo();
    NANOSetString(param.get(), VODAPBEventParam::name, key);
    if (value.isDouble()) {
      NANOSetDouble(param.get(), VODAPBEventParam::double_value, value.doubleValue());
    } else if (value.isInt64()) {
      NANOSetInt64(param.get(), VODAPBEventParam::int_value, value.int64Value());
    } else {
      // The remaining kind is a string, so the optional is dereferenced without a test; a new kind
      // of value would need its own branch here and in encodedProtoEvent.
      NANOSetString(param.get(), VODAPBEventParam::string_value, *value.stringValue());
    }
    params.push_back(std::move(param));
  }
  NANOSetArray(proto.get(), VODAPBEvent::params, params);
  return proto;
}

// Writes the wire form directly, without message objects. A first pass measures and validates, a
// second appends, because each parameter's length has to stand before its contents. Text that is
// not valid UTF-8 gives nullopt before anything is written.
std::optional<Bytes> VODAEvent::encodedProtoEvent() const {
  // Tags of Event: params 1, name 2, timestamp_millis 3, previous_timestamp_millis 4; of
  // EventParam: name 1, string_value 2, int_value 3, double_value 5. Fields in tag order.
  using namespace pbwire;
  if (!isValidUtf8(name_)) return std::nullopt;
  auto paramSize = [](const std::string& key, const VODAValue& value) -> std::optional<size_t> {
    if (!isValidUtf8(key)) return std::nullopt;
    // With the key "_c" and the integer 1 this is 1 + 1 + 2 = 4 bytes for the name and 2 for the
    // value, so 6; the tag and length around the parameter make 8 in the whole event.
    size_t size = lengthDelimitedSize(1, key.size());
    if (value.isDouble()) return size + 1 + 8;
    if (value.isInt64()) return size + 1 + varintSize(static_cast<uint64_t>(value.int64Value()));
    const std::string* text = value.stringPointer();
    if (text == nullptr || !isValidUtf8(*text)) return std::nullopt;
    return size + lengthDelimitedSize(2, text->size());
  };
  // One condition for both measuring and writing; if they differed, the reserved size would not
  // match the output.
  const bool hasPrevious = previousTimestamp_ > DBL_EPSILON;
  size_t total =
      lengthDelimitedSize(2, name_.size()) + 1 + varintSize(static_cast<uint64_t>(millis(timestamp_)));
  if (hasPrevious) total += 1 + varintSize(static_cast<uint64_t>(millis(previousTimestamp_)));
  for (const auto& [key, value] : parameters_) {
    std::optional<size_t> size = paramSize(key, value);
    if (!size) return std::nullopt;
    total += lengthDelimitedSize(1, *size);
  }
  Bytes out;
  out.reserve(total);
  for (const auto& [key, value] : parameters_) {
    appendVarint(out, pbwire::key(1, kLengthDelimited));
    // The first pass returned early on any parameter without a size, so there is always one here.
    appendVarint(out, *paramSize(key, value));
    appendLengthDelimited(out, 1, key.data(), key.size());
    if (value.isDouble()) {
      double number = value.doubleValue();
      uint64_t bits;
      // Copies the bit pattern; a cast would convert the number instead.
      std::memcpy(&bits, &number, sizeof bits);
      appendVarint(out, pbwire::key(5, kFixed64));
      appendFixed64(out, bits);
    } else if (value.isInt64()) {
      appendVarint(out, pbwire::key(3, kVarint));
      appendVarint(out, static_cast<uint64_t>(value.int64Value()));
    } else {
      const std::string& text = *value.stringPointer();
      appendLengthDelimited(out, 2, text.data(), text.size());
    }
  }
  appendLengthDelimited(out, 2, name_.data(), name_.size());
  appendVarint(out, pbwire::key(3, kVarint));
  // The cast keeps the two's complement bits, so a negative time becomes a ten-byte varint that
  // the reader casts back.
  appendVarint(out, static_cast<uint64_t>(millis(timestamp_)));
  if (hasPrevious) {
    appendVarint(out, pbwire::key(4, kVarint));
    appendVarint(out, static_cast<uint64_t>(millis(previousTimestamp_)));
  }
  return out;
}

std::shared_ptr<VODAEvent> VODAEvent::initWithEventProto(const VODAPBEvent& proto) {
  return initWithEventProto(proto, static_cast<double>(NANOGetInt64(&proto, VODAPBEvent::timestamp_millis)) /
                                       1000.0);
}

// Rebuilds an event through initWithOrigin with the internal rules, since a recorded event may
// hold "_" names that the public rules refuse. The caller's timestamp is used in place of the one
// in the message.
std::shared_ptr<VODAEvent> VODAEvent::initWithEventProto(const VODAPBEvent& proto, double timestamp) {
  std::string name = NANOGetString(&proto, VODAPBEvent::name).value_or("");
  double previous =
      static_cast<double>(NANOGetInt64(&proto, VODAPBEvent::previous_timestamp_millis)) / 1000.0;
  auto params = NANOGetArray<VODAPBEventParam>(&proto, VODAPBEvent::params);
  std::optional<std::string> origin;
  VODAObjectParameters parameters;
  for (const auto& param : params.value_or(std::vector<std::shared_ptr<VODAPBEventParam>>{})) {
    auto key = NANOGetString(param.get(), VODAPBEventParam::name);
    if (!key) {
      VODALog(1, 15000, "Ignoring parameter. Parameter name is nil. Event name", VODAMonitorContext(name));
      continue;
    }
    // The origin is pulled out of the parameters because initWithOrigin needs it as an argument
    // and puts it back itself. One that is not a string ends the read, whereas a parameter without
    // a name or a known value is only skipped.
    if (*key == kOrigin) {
      origin = NANOGetString(param.get(), VODAPBEventParam::string_value);
      if (!origin) {
        VODALog(1, 15001,
                "Cannot create an event from event proto. Origin parameter is not a string. Event name",
                VODAMonitorContext(name));
        return nullptr;
      }
    } else if (NANOHasField(param.get(), VODAPBEventParam::string_value)) {
      parameters.emplace_back(
          *key, VODAValue(NANOGetString(param.get(), VODAPBEventParam::string_value).value_or("")));
    } else if (NANOHasField(param.get(), VODAPBEventParam::int_value)) {
      parameters.emplace_back(*key, VODAValue(NANOGetInt64(param.get(), VODAPBEventParam::int_value)));
    } else if (NANOHasField(param.get(), VODAPBEventParam::double_value)) {
      parameters.emplace_back(*key, VODAValue(NANOGetDouble(param.get(), VODAPBEventParam::double_value)));
    } else {
      std::string loggable = VODALoggableParameterName(*key);
      VODALog(4, 15002,
              "Unknown event parameter type from converting an event proto into VODAEvent "
              "instance. Event param name",
              VODAMonitorContext(loggable));
    }
  }
  // An event without an origin is refused, here without a log.
  if (!origin) return nullptr;
  return initWithOrigin(*origin, false, name, timestamp, previous, parameters);
}

// A quick read for the common form. It accepts only input that validation and normalising would
// leave unchanged, which is why it can fill the event directly. A nullptr does not mean damaged
// bytes, only that the caller must decode the message and use initWithEventProto.
std::shared_ptr<VODAEvent> VODAEvent::initWithStoredEventBytes(std::span<const uint8_t> bytes,
                                                               std::string_view name,
                                                               std::optional<double> timestamp) {
  // Keys of Event: params 0x0A, timestamp_millis 0x18, previous_timestamp_millis 0x20 (the stored
  // form has no name); of EventParam: name 0x0A, string_value 0x12, int_value 0x18, double_value
  // 0x29. A field given twice, a parameter without a name or with other than one value, and any
  // other field are left to the message road.
  if (!isPlainName(name, kNameLimit)) return nullptr;
  std::shared_ptr<VODAEvent> event(new VODAEvent());
  PlainWireReader reader(bytes);
  std::optional<uint64_t> millisField;
  std::optional<uint64_t> previousField;
  std::optional<std::string_view> origin;
  size_t publicNames = 0;
  while (!reader.atEnd()) {
    uint8_t key;
    uint64_t number;
    if (!reader.key(&key)) return nullptr;
    if (key == 0x18 || key == 0x20) {
      std::optional<uint64_t>& field = key == 0x18 ? millisField : previousField;
      if (field || !reader.varint(&number)) return nullptr;
      field = number;
      continue;
    }
    std::span<const uint8_t> param;
    if (key != 0x0A || !reader.piece(&param)) return nullptr;
    PlainWireReader fields(param);
    std::optional<std::string_view> paramName;
    std::optional<VODAValue> value;
    // Lives beside `value` so that the origin can stay a view into the input after the value is
    // gone.
    std::string_view text;
    while (!fields.atEnd()) {
      uint8_t field;
      std::span<const uint8_t> piece;
      if (!fields.key(&field)) return nullptr;
      if (field == 0x0A) {
        if (paramName || !fields.piece(&piece)) return nullptr;
        paramName = textOf(piece);
      } else if (field == 0x12) {
        if (value || !fields.piece(&piece)) return nullptr;
        text = textOf(piece);
        // Longer texts may be cut by normalising.
        if (text.size() > static_cast<size_t>(kErrorValueLimit) || !isValidUtf8(text)) return nullptr;
        value = VODAValue(std::string(text));
      } else if (field == 0x18) {
        if (value || !fields.varint(&number)) return nullptr;
        value = VODAValue(static_cast<int64_t>(number));
      } else if (field == 0x29) {
        if (value || !fields.fixed64(&number)) return nullptr;
        double real;
        std::memcpy(&real, &number, sizeof real);
        value = VODAValue(real);
      } else {
        return nullptr;
      }
    }
    if (!paramName || !value) return nullptr;
    if (*paramName == kOrigin) {
      // A string value implies that `text` was set by the same parameter, so the next line does
      // not pick up an older one.
      if (origin || !value->isString()) return nullptr;
      origin = text;
      continue;
    }
    // A repeated name is refused too, because storing it would silently replace the first value.
    if (!isPlainName(*paramName, kNameLimit) || event->parameters_.contains(*paramName)) return nullptr;
    // Over the public limit, normalising drops some.
    if (VODAIsPublicName(*paramName) && ++publicNames > static_cast<size_t>(kMaxPublicParameters))
      return nullptr;
    event->parameters_.set(std::string(*paramName), std::move(*value));
  }
  if (!origin || !isPlainOrigin(*origin)) return nullptr;
  event->origin_ = std::string(*origin);
  event->name_ = std::string(name);
  // The stored number is read as signed before the division, so times before 1970 keep their sign;
  // an absent field counts as 0.
  event->timestamp_ =
      timestamp ? *timestamp : static_cast<double>(static_cast<int64_t>(millisField.value_or(0))) / 1000.0;
  event->previousTimestamp_ = static_cast<double>(static_cast<int64_t>(previousField.value_or(0))) / 1000.0;
  if (event->previousTimestamp_ > event->timestamp_) {
    VODALog(4, 16002, "Event created with previous timestamp after current timestamp");
  }
  event->parameters_.set(kOrigin, VODAValue(std::string(*origin)));
  return event;
}

// Like the constructor functions, logs a time after the event's own and stores it all the same.
void VODAEvent::setPreviousTimestamp(double previousTimestamp) {
  if (previousTimestamp > timestamp_) {
    VODALog(4, 16002, "Event created with previous timestamp after current timestamp");
  }
  previousTimestamp_ = previousTimestamp;
}

// The copy gets its flags from `parameters`, not from this event, so "_c" or "_r" is lost unless
// passed in. The list is normalised again, and "_o" is replaced by this event's origin.
std::shared_ptr<VODAEvent> VODAEvent::copyWithParameters(const VODAParameters& parameters) const {
  VODAObjectParameters objects;
  for (const auto& [key, value] : parameters) objects.emplace_back(key, value);
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, objects);
}

std::shared_ptr<VODAEvent> VODAEvent::copy() const {
  return copyWithParameters(parameters_);
}

std::shared_ptr<VODAEvent> VODAEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  VODAObjectParameters objects;
  for (const auto& [key, value] : parameters_) objects.emplace_back(key, value);
  // The time goes in as an argument, so this event stays unchanged and the order check against its
  // timestamp runs for the copy.
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, objects);
}

// Checks the name (at most 24 code points) and the value (a string of 1 to 36) but takes the
// origin as given. A failure returns nullptr; the null code pointers leave the reason to the
// monitor.
std::shared_ptr<VODAUserAttribute> VODAUserAttribute::initWithOrigin(std::string_view origin,
                                                                     std::string_view name,
                                                                     const VODAValue& value,
                                                                     double lastSetTimestamp) {
  if (!VODADataTypeValidator::isValidInternalUserAttributeName(name, nullptr)) return nullptr;
  if (!VODADataTypeValidator::isValidInternalUserAttributeValue(value, nullptr)) return nullptr;
  return std::shared_ptr<VODAUserAttribute>(
      new VODAUserAttribute(std::string(origin), std::string(name), value, lastSetTimestamp));
}

bool VODAUserAttribute::isPublic() const {
  // Decided by the first character alone: internal names start with "_".
  return !name_.empty() && name_[0] != '_';
}

// Writes the name, one typed value and the time in milliseconds; the origin is not part of the
// message, so it cannot be recovered from it.
std::shared_ptr<VODAPBUserAttribute> VODAUserAttribute::protoUserAttribute() const {
  auto proto = VODAPBUserAttribute::initWithMessageInfo();
  NANOSetString(proto.get(), VODAPBUserAttribute::name, name_);
  if (value_.isDouble()) {
    NANOSetDouble(proto.get(), VODAPBUserAttribute::double_value, value_.doubleValue());
  } else if (value_.isInt64()) {
    NANOSetInt64(proto.get(), VODAPBUserAttribute::int_value, value_.int64Value());
  } else if (auto text = value_.stringValue()) {
    NANOSetString(proto.get(), VODAPBUserAttribute::string_value, *text);
  }
  NANOSetInt64(proto.get(), VODAPBUserAttribute::set_timestamp_millis, millis(lastSetTimestamp_));
  return proto;
}

} // namespace vod
