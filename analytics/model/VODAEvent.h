// VODAEvent: one logged event (origin, name, times, parameters) and VODAUserAttribute: one user
// property (origin, name, value, time of setting), with their measurement messages.
//
// Creating an event normalises its parameters: names and values that fail the validator are
// dropped and the first reason is recorded in the internal error parameters ("_err" code, "_ev"
// offending name or value, "_el" its length); values become VODAValues; at most 25 public
// parameters are kept (the last ones in UTF-16 order go first); "_o" always holds the origin.
//
// Thread safety: none; an event is edited (flags, screen parameters) by one thread at a time.
#pragma once

#include "analytics/model/VODAValue.h"
#include "analytics/proto/VODAPBMessages.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

// Parameters in insertion order, unique names.
class VODAParameters {
 public:
  using Entry = std::pair<std::string, VODAValue>;

  const VODAValue* find(std::string_view name) const;
  void set(std::string name, VODAValue value); // replaces in place, else appends
  bool erase(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const VODAParameters& other) const;

 private:
  std::vector<Entry> entries_;
};

// What a caller hands in: names with objects of any kind, in order.
using VODAObjectParameters = std::vector<std::pair<std::string, VODAObject>>;

// "_err" and, unless present, "_ev" and "_el": the first error recorded stays.
void VODASetErrorParameters(VODAParameters& parameters, int64_t code, const std::optional<std::string>& name,
                            int64_t limit, const std::optional<VODAObject>& value);
// "_ev" = `name` (cut to `limit` code points plus "...") and, when a value is given, "_el" = its
// length in code points (0 for a non-string); nothing when "_ev" or "_el" is present.
void VODAAddErrorValueParameters(VODAParameters& parameters, const std::optional<std::string>& name,
                                 int64_t limit, const std::optional<VODAObject>& value);

class VODAEvent {
 public:
  static constexpr int kMaxPublicParameters = 25;

  // The event, or nullptr when the origin or the name fails its checks (logged by the validator).
  static std::shared_ptr<VODAEvent> initWithOrigin(std::string_view origin, bool isPublic,
                                                   std::string_view name, double timestamp,
                                                   double previousTimestamp,
                                                   const VODAObjectParameters& parameters);
  // The event of a decoded stored message; nullptr without an "_o" string parameter (logged 15001).
  static std::shared_ptr<VODAEvent> initWithEventProto(const VODAPBEvent& proto);
  // As above, at `timestamp` (seconds) instead of the message's whole milliseconds: a stored event
  // keeps its time in full beside the message.
  static std::shared_ptr<VODAEvent> initWithEventProto(const VODAPBEvent& proto, double timestamp);
  // The event of a stored raw event read straight from its message bytes (name cleared), with the
  // name and, when given, the time (seconds) kept beside them: the event that decoding the bytes,
  // naming the message and initWithEventProto give. nullptr when the bytes or what they hold are
  // anything but the plain form this client writes, checked and normalised already (a piece
  // decoding would refuse, drop or log, a text beyond ASCII in a checked name, a long text): the
  // message road then gives the answer and its reports.
  static std::shared_ptr<VODAEvent> initWithStoredEventBytes(std::span<const uint8_t> bytes,
                                                             std::string_view name,
                                                             std::optional<double> timestamp);

  static std::optional<VODAParameters>
  normalizedParametersForParameters(const VODAObjectParameters& parameters, bool isPublicEvent);
  static bool isValidParameterKey(const std::string& key, bool isPublicEvent,
                                  VODAParameters& errorParameters);

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const VODAParameters& parameters() const { return parameters_; }

  bool isConversion() const;
  void setConversion(bool conversion);
  bool isRealtime() const;
  void setRealtime(bool realtime);
  bool isDebug() const;
  void setDebug(bool debug);
  // Adds "_sc", "_si" and, when given, "_sn"; false (event unchanged) when any is invalid or the
  // event has screen parameters already.
  bool addScreenParameters(const VODAObjectParameters& screen);

  std::shared_ptr<VODAPBEvent> protoEvent() const;
  // The bytes of protoEvent()'s message encoded, written straight from the event without building
  // the message. nullopt, with nothing reported, where that message would not encode (a text that
  // is not UTF-8): protoEvent() then gives the message and its encoder's report.
  std::optional<Bytes> encodedProtoEvent() const;
  // Copies made through the internal rules (the parameters normalised again, "_o" set anew).
  std::shared_ptr<VODAEvent> copy() const;
  std::shared_ptr<VODAEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  // Sets the previous time as copyWithPreviousTimestamp's copy has it (its parameters are those
  // already normalised), without a copy; logs 16002 as that does when it is after the event's time.
  void setPreviousTimestamp(double previousTimestamp);
  std::shared_ptr<VODAEvent> copyWithParameters(const VODAParameters& parameters) const;

 private:
  VODAEvent() = default;

  std::string origin_;
  std::string name_;
  double timestamp_ = 0;
  double previousTimestamp_ = 0;
  VODAParameters parameters_;
};

class VODAUserAttribute {
 public:
  // nullptr when the name or the value fails the internal user-property rules.
  static std::shared_ptr<VODAUserAttribute> initWithOrigin(std::string_view origin, std::string_view name,
                                                           const VODAValue& value, double lastSetTimestamp);

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const VODAValue& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }
  bool isPublic() const;
  std::shared_ptr<VODAPBUserAttribute> protoUserAttribute() const;

 private:
  VODAUserAttribute(std::string origin, std::string name, VODAValue value, double lastSetTimestamp)
      : origin_(std::move(origin)), name_(std::move(name)), value_(std::move(value)),
        lastSetTimestamp_(lastSetTimestamp) {}

  std::string origin_;
  std::string name_;
  VODAValue value_;
  double lastSetTimestamp_;
};

} // namespace vod
