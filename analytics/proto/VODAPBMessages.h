// The sixteen measurement messages: what analytics uploads (`MeasurementBatch` and below), what
// the measurement service sends as configuration (`MeasurementConfig` and below), and the blobs of
// the analytics database (bundles, raw events, audience filters and results).
//
// Each class is a nano message (core/nano/NANOMessageBase.h): `initWithMessageInfo` (an empty
// message, or a deep copy of a record of the same message; nullptr for a record of another one),
// `initWithBuffer` (all or nothing: nullptr when any part of the input fails to decode) and
// `protoBuffer`. Fields are read and written through the accessors of core/nano/NANOAccessors.h by
// the field indexes of each class's `Field` enumeration, for example
//   NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::config_version, 7);
// Field indexes are the declaration order of the wire contract; in fourteen messages index =
// tag - 1, in `MeasurementBundle` they are not the tag order (noted per field).
//
// Wire rules shared by all sixteen: explicit presence, fields written in ascending tag order,
// repeated fields unpacked (packed input accepted), int32 as a sign-extended varint, the two
// enumerations as unsigned 32-bit varints (a longer varint keeps its low 32 bits), unknown fields
// dropped, a string of more than 1,048,576 bytes refused, and a string field given twice in one
// message keeping its first value. Codec failures print "<ERROR> ..." lines (core/nano/NANOLog.h).
//
// Thread safety: none; a message is used by one thread at a time. The tables are constant.
#pragma once

#include "core/nano/NANOAccessors.h"
#include "core/nano/NANOMessageBase.h"
#include "core/nano/NANOMessageFamily.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vod {

extern const NANOMessageType kVODAPBMeasurementBatchMessageType;
extern const NANOMessageType kVODAPBMeasurementBundleMessageType;
extern const NANOMessageType kVODAPBEventMessageType;
extern const NANOMessageType kVODAPBEventParamMessageType;
extern const NANOMessageType kVODAPBUserAttributeMessageType;
extern const NANOMessageType kVODAPBAudienceLeafFilterResultMessageType;
extern const NANOMessageType kVODAPBResultDataMessageType;
extern const NANOMessageType kVODAPBMeasurementConfigMessageType;
extern const NANOMessageType kVODAPBSettingMessageType;
extern const NANOMessageType kVODAPBEventConfigMessageType;
extern const NANOMessageType kVODAPBAudienceMessageType;
extern const NANOMessageType kVODAPBEventFilterMessageType;
extern const NANOMessageType kVODAPBPropertyFilterMessageType;
extern const NANOMessageType kVODAPBFilterMessageType;
extern const NANOMessageType kVODAPBStringFilterMessageType;
extern const NANOMessageType kVODAPBNumberFilterMessageType;

NANO_DECLARE_MESSAGE_FAMILY(VODAPBMeasurementBatch)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBMeasurementBundle)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBEvent)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBEventParam)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBUserAttribute)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBAudienceLeafFilterResult)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBResultData)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBMeasurementConfig)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBSetting)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBEventConfig)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBAudience)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBEventFilter)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBPropertyFilter)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBFilter)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBStringFilter)
NANO_DECLARE_MESSAGE_FAMILY(VODAPBNumberFilter)

// Values of `StringFilter.match_type`.
enum VODAPBStringMatchType : int32_t {
  kVODAPBStringMatchTypeUnknown = 0,
  kVODAPBStringMatchTypeRegexp = 1,
  kVODAPBStringMatchTypeBeginsWith = 2,
  kVODAPBStringMatchTypeEndsWith = 3,
  kVODAPBStringMatchTypePartial = 4,
  kVODAPBStringMatchTypeExact = 5,
  kVODAPBStringMatchTypeInList = 6,
};

// Values of `NumberFilter.comparison_type`.
enum VODAPBNumberComparisonType : int32_t {
  kVODAPBNumberComparisonTypeUnknown = 0,
  kVODAPBNumberComparisonTypeLessThan = 1,
  kVODAPBNumberComparisonTypeGreaterThan = 2,
  kVODAPBNumberComparisonTypeEqual = 3,
  kVODAPBNumberComparisonTypeBetween = 4,
};

// "MeasurementBatch": the upload request body.
class VODAPBMeasurementBatch final : public NANOMessageOf<VODAPBMeasurementBatch> {
 public:
  enum Field : int32_t {
    bundles = 0, // tag 1, repeated message MeasurementBundle; the bundles of this upload, in queue order
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBMeasurementBatchMessageType; }

 private:
  friend class NANOMessageOf<VODAPBMeasurementBatch>;
  using NANOMessageOf::NANOMessageOf;
};

// "MeasurementBundle": one bundle: events, user properties, audience results, device and app metadata. Field
// indexes are not tag order.
class VODAPBMeasurementBundle final : public NANOMessageOf<VODAPBMeasurementBundle> {
 public:
  enum Field : int32_t {
    protocol_version = 0, // tag 1, int32; always 1
    events = 1,           // tag 2, repeated message Event; the bundle's events
    user_attributes =
        2, // tag 3, repeated message UserAttribute; the user properties when the metadata was built
    upload_timestamp_millis = 3,                // tag 4, int64; time of the upload, ms since 1970
    start_timestamp_millis = 4,                 // tag 5, int64; earliest event time, ms
    end_timestamp_millis = 5,                   // tag 6, int64; latest event time, ms
    previous_bundle_start_timestamp_millis = 6, // tag 26, int64; start time of the previous bundle, ms
    previous_bundle_end_timestamp_millis = 7,   // tag 7, int64; end time of the previous bundle, ms
    platform = 8,                               // tag 8, string; "ios"
    os_version = 9,                             // tag 9, string; operating-system version
    device_model = 10,                          // tag 10, string; device model
    user_default_language = 11,                 // tag 11, string; the user's default language
    timezone_offset_minutes = 12,               // tag 12, int32; local time minus UTC, minutes
    app_store = 13,                             // tag 13, string; "manual_install" or absent
    app_id = 14,                                // tag 14, string; the app's identifier
    field_15 = 15,                              // tag 15, int64; not set
    app_version = 16,                           // tag 16, string; the app's version string
    dmp_version = 17,             // tag 17, int64; library version number when the metadata was built
    uploading_dmp_version = 18,   // tag 18, int64; library version number at upload
    resettable_device_id = 19,    // tag 19, string; the resettable advertising identifier
    vendor_device_id = 20,        // tag 27, string; the vendor identifier
    limited_ad_tracking = 21,     // tag 20, bool; the limit-ad-tracking setting
    app_instance_id = 22,         // tag 21, string; the app instance identifier
    field_22 = 23,                // tag 22, int64; not set
    bundle_sequential_index = 24, // tag 23, int32; sequence number of the bundle
    monitoring_data = 25,         // tag 24, string; the monitor's sampled data, when not empty
    dmp_app_id = 26,              // tag 25, string; the app's DMP app ID
    field_28 = 27,                // tag 28, bool; not set
    audience_evaluation_results =
        28, // tag 29, repeated message AudienceLeafFilterResult; one entry per audience with results
    rivudiza_instance_id = 29, // tag 30, string; the instance identifier
    app_version_major = 30,    // tag 31, int32; first component of the app version
    app_version_minor = 31,    // tag 32, int32; second component
    app_version_release = 32,  // tag 33, int32; third component
    field_34 = 33,             // tag 34, string; not set
    config_version = 34,       // tag 35, int64; version of the configuration in force
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBMeasurementBundleMessageType; }

 private:
  friend class NANOMessageOf<VODAPBMeasurementBundle>;
  using NANOMessageOf::NANOMessageOf;
};

// The bytes of `bundle` encoded with `events` (each an encoded Event, in order) as its events
// field: the bytes that setting those events on the bundle and encoding it gives, without copying
// them into its message. nullopt when the bundle does not encode (its encoder reports why).
// REQUIRES: the bundle's own events field is empty.
std::optional<std::vector<uint8_t>>
VODAPBEncodeMeasurementBundleWithEvents(const VODAPBMeasurementBundle& bundle,
                                        const std::vector<std::vector<uint8_t>>& events);

// "Event": one event.
class VODAPBEvent final : public NANOMessageOf<VODAPBEvent> {
 public:
  enum Field : int32_t {
    params = 0, // tag 1, repeated message EventParam; the parameters; the origin is the parameter "_o"
    name = 1,   // tag 2, string; event name; cleared in the stored raw-event form
    timestamp_millis = 2,          // tag 3, int64; time of the event, ms since 1970
    previous_timestamp_millis = 3, // tag 4, int64; time of the previous event of the same name, ms
    field_5 = 4,                   // tag 5, int32; not set
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBEventMessageType; }

 private:
  friend class NANOMessageOf<VODAPBEvent>;
  using NANOMessageOf::NANOMessageOf;
};

// "EventParam": one event parameter; exactly one value field is written.
class VODAPBEventParam final : public NANOMessageOf<VODAPBEventParam> {
 public:
  enum Field : int32_t {
    name = 0,         // tag 1, string; parameter name
    string_value = 1, // tag 2, string; value of a string parameter
    int_value = 2,    // tag 3, int64; value of an integer parameter
    float_value = 3,  // tag 4, float; never written by this client
    double_value = 4, // tag 5, double; value of a double parameter
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBEventParamMessageType; }

 private:
  friend class NANOMessageOf<VODAPBEventParam>;
  using NANOMessageOf::NANOMessageOf;
};

// "UserAttribute": one user property; at most one value field is written.
class VODAPBUserAttribute final : public NANOMessageOf<VODAPBUserAttribute> {
 public:
  enum Field : int32_t {
    set_timestamp_millis = 0, // tag 1, int64; when the property was set, ms since 1970
    name = 1,                 // tag 2, string; property name
    string_value = 2,         // tag 3, string; value of a string property
    int_value = 3,            // tag 4, int64; value of an integer property
    float_value = 4,          // tag 5, float; never written by this client
    double_value = 5,         // tag 6, double; value of a double property
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBUserAttributeMessageType; }

 private:
  friend class NANOMessageOf<VODAPBUserAttribute>;
  using NANOMessageOf::NANOMessageOf;
};

// "AudienceLeafFilterResult": one audience's filter results inside a bundle.
class VODAPBAudienceLeafFilterResult final : public NANOMessageOf<VODAPBAudienceLeafFilterResult> {
 public:
  enum Field : int32_t {
    audience_id = 0,   // tag 1, int32; the audience
    current_data = 1,  // tag 2, message ResultData; the current results
    previous_data = 2, // tag 3, message ResultData; the previous results, when they differ
    new_audience = 3,  // tag 4, bool; true when the audience had no previous results
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBAudienceLeafFilterResultMessageType; }

 private:
  friend class NANOMessageOf<VODAPBAudienceLeafFilterResult>;
  using NANOMessageOf::NANOMessageOf;
};

// "ResultData": two bit sets over the filter IDs of one audience (bit n of a word is filter ID n).
class VODAPBResultData final : public NANOMessageOf<VODAPBResultData> {
 public:
  enum Field : int32_t {
    status = 0,  // tag 1, repeated uint64; filter IDs that have a result
    results = 1, // tag 2, repeated uint64; filter IDs whose result is true
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBResultDataMessageType; }

 private:
  friend class NANOMessageOf<VODAPBResultData>;
  using NANOMessageOf::NANOMessageOf;
};

// "MeasurementConfig": the configuration response body.
class VODAPBMeasurementConfig final : public NANOMessageOf<VODAPBMeasurementConfig> {
 public:
  enum Field : int32_t {
    version = 0,      // tag 1, int64; version of this configuration
    dmp_app_id = 1,   // tag 2, string; the DMP app ID the configuration is for
    field_3 = 2,      // tag 3, int32; not read
    settings = 3,     // tag 4, repeated message Setting; named settings
    event_config = 4, // tag 5, repeated message EventConfig; configuration per event name
    audiences = 5, // tag 6, repeated message Audience; audience definitions; cleared before the configuration
                   // is stored
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBMeasurementConfigMessageType; }

 private:
  friend class NANOMessageOf<VODAPBMeasurementConfig>;
  using NANOMessageOf::NANOMessageOf;
};

// "Setting": one named setting.
class VODAPBSetting final : public NANOMessageOf<VODAPBSetting> {
 public:
  enum Field : int32_t {
    name = 0,  // tag 1, string; setting name
    value = 1, // tag 2, string; setting value as text
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBSettingMessageType; }

 private:
  friend class NANOMessageOf<VODAPBSetting>;
  using NANOMessageOf::NANOMessageOf;
};

// "EventConfig": configuration of one event name.
class VODAPBEventConfig final : public NANOMessageOf<VODAPBEventConfig> {
 public:
  enum Field : int32_t {
    name = 0,                 // tag 1, string; the event name configured
    is_blacklisted = 1,       // tag 2, bool; events of this name are not collected
    is_custom_conversion = 2, // tag 3, bool; events of this name count as conversions
    field_4 = 3,              // tag 4, int32; not read
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBEventConfigMessageType; }

 private:
  friend class NANOMessageOf<VODAPBEventConfig>;
  using NANOMessageOf::NANOMessageOf;
};

// "Audience": one audience definition.
class VODAPBAudience final : public NANOMessageOf<VODAPBAudience> {
 public:
  enum Field : int32_t {
    audience_id = 0,      // tag 1, int32; the audience
    property_filters = 1, // tag 2, repeated message PropertyFilter; filters on user properties
    event_filters = 2,    // tag 3, repeated message EventFilter; filters on events
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBAudienceMessageType; }

 private:
  friend class NANOMessageOf<VODAPBAudience>;
  using NANOMessageOf::NANOMessageOf;
};

// "EventFilter": audience filter on events.
class VODAPBEventFilter final : public NANOMessageOf<VODAPBEventFilter> {
 public:
  enum Field : int32_t {
    filter_id = 0,          // tag 1, int32; the filter's ID (its bit in ResultData)
    event_name = 1,         // tag 2, string; the event the filter looks at
    filters = 2,            // tag 3, repeated message Filter; tests on the event's parameters
    field_4 = 3,            // tag 4, bool; not read
    event_count_filter = 4, // tag 5, message NumberFilter; test on the count of matching events
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBEventFilterMessageType; }

 private:
  friend class NANOMessageOf<VODAPBEventFilter>;
  using NANOMessageOf::NANOMessageOf;
};

// "PropertyFilter": audience filter on a user property.
class VODAPBPropertyFilter final : public NANOMessageOf<VODAPBPropertyFilter> {
 public:
  enum Field : int32_t {
    filter_id = 0,     // tag 1, int32; the filter's ID (its bit in ResultData)
    property_name = 1, // tag 2, string; the user property the filter looks at
    filter = 2,        // tag 3, message Filter; the test on the property's value
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBPropertyFilterMessageType; }

 private:
  friend class NANOMessageOf<VODAPBPropertyFilter>;
  using NANOMessageOf::NANOMessageOf;
};

// "Filter": a string or number test, possibly negated.
class VODAPBFilter final : public NANOMessageOf<VODAPBFilter> {
 public:
  enum Field : int32_t {
    string_filter = 0, // tag 1, message StringFilter; string test
    number_filter = 1, // tag 2, message NumberFilter; numeric test
    complement = 2,    // tag 3, bool; negates a decided outcome
    param_name = 3,    // tag 4, string; the event parameter tested
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBFilterMessageType; }

 private:
  friend class NANOMessageOf<VODAPBFilter>;
  using NANOMessageOf::NANOMessageOf;
};

// "StringFilter": string test.
class VODAPBStringFilter final : public NANOMessageOf<VODAPBStringFilter> {
 public:
  enum Field : int32_t {
    match_type = 0,      // tag 1, enum (unsigned varint); StringMatchType
    expression = 1,      // tag 2, string; the text or regular expression
    case_sensitive = 2,  // tag 3, bool; absent or false: case is ignored
    expression_list = 3, // tag 4, repeated string; the candidate values of IN_LIST
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBStringFilterMessageType; }

 private:
  friend class NANOMessageOf<VODAPBStringFilter>;
  using NANOMessageOf::NANOMessageOf;
};

// "NumberFilter": numeric test.
class VODAPBNumberFilter final : public NANOMessageOf<VODAPBNumberFilter> {
 public:
  enum Field : int32_t {
    comparison_type = 0,      // tag 1, enum (unsigned varint); NumberComparisonType
    match_as_float = 1,       // tag 2, bool; a comparison on floating-point values
    comparison_value = 2,     // tag 3, string; decimal text for LESS_THAN, GREATER_THAN, EQUAL
    min_comparison_value = 3, // tag 4, string; decimal text, lower bound of BETWEEN
    max_comparison_value = 4, // tag 5, string; decimal text, upper bound of BETWEEN
  };
  static const NANOMessageType& staticMessageType() { return kVODAPBNumberFilterMessageType; }

 private:
  friend class NANOMessageOf<VODAPBNumberFilter>;
  using NANOMessageOf::NANOMessageOf;
};

} // namespace vod
