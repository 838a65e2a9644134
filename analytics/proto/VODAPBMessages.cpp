/*
 * Describes the wire layout of the measurement messages in constant tables and splices already
 * encoded events into an encoded bundle. Each table row gives a field's tag, type and name, and a
 * message row also points to the type of its nested message, so whole uploads and configurations
 * can be followed from the batch and config tables down. A message type ties each table to its
 * class, which returns it from staticMessageType. A row's position equals the field's index in the
 * header's Field enumeration, so rows and enumerators must change together. The splice at the end
 * relies on fields being encoded in tag order.
 */
#include "analytics/proto/VODAPBMessages.h"

#include "analytics/proto/VODAPBWire.h"

#include <algorithm>

namespace vod {
namespace {

// Each row below combines one of these two flags with exactly one type flag, and rows with the
// message flag also set messageType. Presence is explicit, so a singular field set to 0 or false
// differs from one that was not set.
constexpr int32_t kOptional = kNANOFlagSingular;
constexpr int32_t kRepeated = kNANOFlagRepeated;

// The table can take the address of a message type that is defined further down because the header
// declares it extern; only the address is needed here, not the contents.
constexpr auto kMeasurementBatchTable = NANOMakeFieldTable<1>({
    {.tag = 1,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "bundles",
     .messageType = &kVODAPBMeasurementBundleMessageType},
});

// Rows follow the Field indexes, not the tags, and must not be sorted by tag. Index 6 is tag 26
// and index 20 is tag 27; after that the two run out of step, for example index 21 is tag 20 and
// index 28 is tag 29. Accessors take the index, so a moved row would make them reach another
// field. Negative int32 values are sign-extended on the wire: a timezone_offset_minutes of -300
// takes a ten-byte varint, while 60 takes one byte.
constexpr auto kMeasurementBundleTable = NANOMakeFieldTable<35>({
    {.tag = 1, .flags = kOptional | kNANOFlagInt32, .name = "protocol_version"},
    {.tag = 2,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "events",
     .messageType = &kVODAPBEventMessageType},
    {.tag = 3,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "user_attributes",
     .messageType = &kVODAPBUserAttributeMessageType},
    {.tag = 4, .flags = kOptional | kNANOFlagInt64, .name = "upload_timestamp_millis"},
    {.tag = 5, .flags = kOptional | kNANOFlagInt64, .name = "start_timestamp_millis"},
    {.tag = 6, .flags = kOptional | kNANOFlagInt64, .name = "end_timestamp_millis"},
    {.tag = 26, .flags = kOptional | kNANOFlagInt64, .name = "previous_bundle_start_timestamp_millis"},
    {.tag = 7, .flags = kOptional | kNANOFlagInt64, .name = "previous_bundle_end_timestamp_millis"},
    {.tag = 8, .flags = kOptional | kNANOFlagString, .name = "platform"},
    {.tag = 9, .flags = kOptional | kNANOFlagString, .name = "os_version"},
    {.tag = 10, .flags = kOptional | kNANOFlagString, .name = "device_model"},
    {.tag = 11, .flags = kOptional | kNANOFlagString, .name = "user_default_language"},
    {.tag = 12, .flags = kOptional | kNANOFlagInt32, .name = "timezone_offset_minutes"},
    {.tag = 13, .flags = kOptional | kNANOFlagString, .name = "app_store"},
    {.tag = 14, .flags = kOptional | kNANOFlagString, .name = "app_id"},
    {.tag = 15, .flags = kOptional | kNANOFlagInt64, .name = "field_15"},
    {.tag = 16, .flags = kOptional | kNANOFlagString, .name = "app_version"},
    {.tag = 17, .flags = kOptional | kNANOFlagInt64, .name = "dmp_version"},
    {.tag = 18, .flags = kOptional | kNANOFlagInt64, .name = "uploading_dmp_version"},
    {.tag = 19, .flags = kOptional | kNANOFlagString, .name = "resettable_device_id"},
    {.tag = 27, .flags = kOptional | kNANOFlagString, .name = "vendor_device_id"},
    {.tag = 20, .flags = kOptional | kNANOFlagBool, .name = "limited_ad_tracking"},
    {.tag = 21, .flags = kOptional | kNANOFlagString, .name = "app_instance_id"},
    {.tag = 22, .flags = kOptional | kNANOFlagInt64, .name = "field_22"},
    {.tag = 23, .flags = kOptional | kNANOFlagInt32, .name = "bundle_sequential_index"},
    {.tag = 24, .flags = kOptional | kNANOFlagString, .name = "monitoring_data"},
    {.tag = 25, .flags = kOptional | kNANOFlagString, .name = "dmp_app_id"},
    {.tag = 28, .flags = kOptional | kNANOFlagBool, .name = "field_28"},
    {.tag = 29,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "audience_evaluation_results",
     .messageType = &kVODAPBAudienceLeafFilterResultMessageType},
    {.tag = 30, .flags = kOptional | kNANOFlagString, .name = "rivudiza_instance_id"},
    {.tag = 31, .flags = kOptional | kNANOFlagInt32, .name = "app_version_major"},
    {.tag = 32, .flags = kOptional | kNANOFlagInt32, .name = "app_version_minor"},
    {.tag = 33, .flags = kOptional | kNANOFlagInt32, .name = "app_version_release"},
    {.tag = 34, .flags = kOptional | kNANOFlagString, .name = "field_34"},
    {.tag = 35, .flags = kOptional | kNANOFlagInt64, .name = "config_version"},
});

// The encoded form of this message is what the splice function at the end takes for each event.
// Changing a tag or type here also changes how event blobs already stored in the database are
// read.
constexpr auto kEventTable = NANOMakeFieldTable<5>({
    {.tag = 1,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "params",
     .messageType = &kVODAPBEventParamMessageType},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "name"},
    {.tag = 3, .flags = kOptional | kNANOFlagInt64, .name = "timestamp_millis"},
    {.tag = 4, .flags = kOptional | kNANOFlagInt64, .name = "previous_timestamp_millis"},
    {.tag = 5, .flags = kOptional | kNANOFlagInt32, .name = "field_5"},
});

// The table allows several value fields at once, and the codec does not treat them as
// alternatives. Code that fills an EventParam must set just one, and code that reads a decoded one
// has to check which is present.
constexpr auto kEventParamTable = NANOMakeFieldTable<5>({
    {.tag = 1, .flags = kOptional | kNANOFlagString, .name = "name"},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "string_value"},
    {.tag = 3, .flags = kOptional | kNANOFlagInt64, .name = "int_value"},
    {.tag = 4, .flags = kOptional | kNANOFlagFloat, .name = "float_value"},
    {.tag = 5, .flags = kOptional | kNANOFlagDouble, .name = "double_value"},
});

// The value fields sit one tag higher than in EventParam, because the timestamp takes tag 1:
// string_value is tag 3 here and tag 2 there. Bytes of one message therefore cannot be read as the
// other, and indexes must come from the right class.
constexpr auto kUserAttributeTable = NANOMakeFieldTable<6>({
    {.tag = 1, .flags = kOptional | kNANOFlagInt64, .name = "set_timestamp_millis"},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "name"},
    {.tag = 3, .flags = kOptional | kNANOFlagString, .name = "string_value"},
    {.tag = 4, .flags = kOptional | kNANOFlagInt64, .name = "int_value"},
    {.tag = 5, .flags = kOptional | kNANOFlagFloat, .name = "float_value"},
    {.tag = 6, .flags = kOptional | kNANOFlagDouble, .name = "double_value"},
});

// Both data fields share the ResultData type. Because presence is explicit, a missing
// previous_data can be told apart from one that is present but holds no words.
constexpr auto kAudienceLeafFilterResultTable = NANOMakeFieldTable<4>({
    {.tag = 1, .flags = kOptional | kNANOFlagInt32, .name = "audience_id"},
    {.tag = 2,
     .flags = kOptional | kNANOFlagMessage,
     .name = "current_data",
     .messageType = &kVODAPBResultDataMessageType},
    {.tag = 3,
     .flags = kOptional | kNANOFlagMessage,
     .name = "previous_data",
     .messageType = &kVODAPBResultDataMessageType},
    {.tag = 4, .flags = kOptional | kNANOFlagBool, .name = "new_audience"},
});

// The two lists are read together. A first status word of 8 with a first results word of 0 says
// that filter 3 was evaluated and came out false; with both at 8 it came out true. A bit that is
// clear in status means there is no result, whatever results holds.
constexpr auto kResultDataTable = NANOMakeFieldTable<2>({
    {.tag = 1, .flags = kRepeated | kNANOFlagUInt64, .name = "status"},
    {.tag = 2, .flags = kRepeated | kNANOFlagUInt64, .name = "results"},
});

// Fields without a row are dropped when a response is decoded, so a configuration that is decoded
// and then encoded again keeps only what is listed here. A new field from the service needs a row
// before it can be stored.
constexpr auto kMeasurementConfigTable = NANOMakeFieldTable<6>({
    {.tag = 1, .flags = kOptional | kNANOFlagInt64, .name = "version"},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "dmp_app_id"},
    {.tag = 3, .flags = kOptional | kNANOFlagInt32, .name = "field_3"},
    {.tag = 4,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "settings",
     .messageType = &kVODAPBSettingMessageType},
    {.tag = 5,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "event_config",
     .messageType = &kVODAPBEventConfigMessageType},
    {.tag = 6,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "audiences",
     .messageType = &kVODAPBAudienceMessageType},
});

// The value is text for every setting, so decoding does not check that it suits the setting's
// name; turning it into a number or flag is up to the code that reads it.
constexpr auto kSettingTable = NANOMakeFieldTable<2>({
    {.tag = 1, .flags = kOptional | kNANOFlagString, .name = "name"},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "value"},
});

// A flag missing from the message is distinct from one sent as false, so readers can apply a
// default to a missing flag without overriding the service.
constexpr auto kEventConfigTable = NANOMakeFieldTable<4>({
    {.tag = 1, .flags = kOptional | kNANOFlagString, .name = "name"},
    {.tag = 2, .flags = kOptional | kNANOFlagBool, .name = "is_blacklisted"},
    {.tag = 3, .flags = kOptional | kNANOFlagBool, .name = "is_custom_conversion"},
    {.tag = 4, .flags = kOptional | kNANOFlagInt32, .name = "field_4"},
});

// Property and event filters come in separate lists but share one range of filter IDs, since both
// kinds of ID select bits in the same ResultData of the audience. The same ID in both lists would
// make two filters share one bit.
constexpr auto kAudienceTable = NANOMakeFieldTable<3>({
    {.tag = 1, .flags = kOptional | kNANOFlagInt32, .name = "audience_id"},
    {.tag = 2,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "property_filters",
     .messageType = &kVODAPBPropertyFilterMessageType},
    {.tag = 3,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "event_filters",
     .messageType = &kVODAPBEventFilterMessageType},
});

// The repeated filters test parameters, while the count test is a single NumberFilter used
// directly, without the Filter wrapper. It therefore has no complement flag of its own.
constexpr auto kEventFilterTable = NANOMakeFieldTable<5>({
    {.tag = 1, .flags = kOptional | kNANOFlagInt32, .name = "filter_id"},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "event_name"},
    {.tag = 3,
     .flags = kRepeated | kNANOFlagMessage,
     .name = "filters",
     .messageType = &kVODAPBFilterMessageType},
    {.tag = 4, .flags = kOptional | kNANOFlagBool, .name = "field_4"},
    {.tag = 5,
     .flags = kOptional | kNANOFlagMessage,
     .name = "event_count_filter",
     .messageType = &kVODAPBNumberFilterMessageType},
});

// Unlike EventFilter, which holds a list of Filter messages, this one has a single Filter. A
// second occurrence on the wire is not a second test.
constexpr auto kPropertyFilterTable = NANOMakeFieldTable<3>({
    {.tag = 1, .flags = kOptional | kNANOFlagInt32, .name = "filter_id"},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "property_name"},
    {.tag = 3,
     .flags = kOptional | kNANOFlagMessage,
     .name = "filter",
     .messageType = &kVODAPBFilterMessageType},
});

// The string and number tests are two independent optional fields, so a decoded Filter can hold
// one, both or neither. Code that evaluates it must handle each of these cases.
constexpr auto kFilterTable = NANOMakeFieldTable<4>({
    {.tag = 1,
     .flags = kOptional | kNANOFlagMessage,
     .name = "string_filter",
     .messageType = &kVODAPBStringFilterMessageType},
    {.tag = 2,
     .flags = kOptional | kNANOFlagMessage,
     .name = "number_filter",
     .messageType = &kVODAPBNumberFilterMessageType},
    {.tag = 3, .flags = kOptional | kNANOFlagBool, .name = "complement"},
    {.tag = 4, .flags = kOptional | kNANOFlagString, .name = "param_name"},
});

// The enumeration row is read as an unsigned varint cut to 32 bits, so 4294967301 (2^32 + 5)
// decodes as 5, the exact match. Numbers outside VODAPBStringMatchType can also arrive, and a
// switch over this field needs a default.
constexpr auto kStringFilterTable = NANOMakeFieldTable<4>({
    {.tag = 1, .flags = kOptional | kNANOFlagEnum, .name = "match_type"},
    {.tag = 2, .flags = kOptional | kNANOFlagString, .name = "expression"},
    {.tag = 3, .flags = kOptional | kNANOFlagBool, .name = "case_sensitive"},
    {.tag = 4, .flags = kRepeated | kNANOFlagString, .name = "expression_list"},
});

// The bounds travel as text, so the table accepts any string in them and parsing can still fail
// after a successful decode. Which of the three values matters depends on comparison_type: BETWEEN
// needs the minimum and maximum, the other comparisons need comparison_value.
constexpr auto kNumberFilterTable = NANOMakeFieldTable<5>({
    {.tag = 1, .flags = kOptional | kNANOFlagEnum, .name = "comparison_type"},
    {.tag = 2, .flags = kOptional | kNANOFlagBool, .name = "match_as_float"},
    {.tag = 3, .flags = kOptional | kNANOFlagString, .name = "comparison_value"},
    {.tag = 4, .flags = kOptional | kNANOFlagString, .name = "min_comparison_value"},
    {.tag = 5, .flags = kOptional | kNANOFlagString, .name = "max_comparison_value"},
});

} // namespace

// Every measurement message keeps the first occurrence of a string field given twice.
constinit const NANOMessageType kVODAPBMeasurementBatchMessageType = NANO_MESSAGE_TYPE(
    VODAPBMeasurementBatch, "MeasurementBatch", kMeasurementBatchTable, NANODuplicateStrings::kKeepFirst);
// Keeping the first string differs from the usual protobuf rule, where the last occurrence of a
// singular field wins, so another decoder may read a different value from the same bytes.
constinit const NANOMessageType kVODAPBMeasurementBundleMessageType = NANO_MESSAGE_TYPE(
    VODAPBMeasurementBundle, "MeasurementBundle", kMeasurementBundleTable, NANODuplicateStrings::kKeepFirst);
// With constinit the compiler rejects any of these definitions that would need code to run at
// startup. Static initializers in other source files can therefore use the types whatever order
// they run in.
constinit const NANOMessageType kVODAPBEventMessageType =
    NANO_MESSAGE_TYPE(VODAPBEvent, "Event", kEventTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBEventParamMessageType =
    NANO_MESSAGE_TYPE(VODAPBEventParam, "EventParam", kEventParamTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBUserAttributeMessageType = NANO_MESSAGE_TYPE(
    VODAPBUserAttribute, "UserAttribute", kUserAttributeTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBAudienceLeafFilterResultMessageType =
    NANO_MESSAGE_TYPE(VODAPBAudienceLeafFilterResult, "AudienceLeafFilterResult",
                      kAudienceLeafFilterResultTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBResultDataMessageType =
    NANO_MESSAGE_TYPE(VODAPBResultData, "ResultData", kResultDataTable, NANODuplicateStrings::kKeepFirst);
// The quoted message name, like the field names in the tables, is not part of the protobuf
// encoding. Tags and field types are, and changing those breaks data already stored or exchanged.
constinit const NANOMessageType kVODAPBMeasurementConfigMessageType = NANO_MESSAGE_TYPE(
    VODAPBMeasurementConfig, "MeasurementConfig", kMeasurementConfigTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBSettingMessageType =
    NANO_MESSAGE_TYPE(VODAPBSetting, "Setting", kSettingTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBEventConfigMessageType =
    NANO_MESSAGE_TYPE(VODAPBEventConfig, "EventConfig", kEventConfigTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBAudienceMessageType =
    NANO_MESSAGE_TYPE(VODAPBAudience, "Audience", kAudienceTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBEventFilterMessageType =
    NANO_MESSAGE_TYPE(VODAPBEventFilter, "EventFilter", kEventFilterTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBPropertyFilterMessageType = NANO_MESSAGE_TYPE(
    VODAPBPropertyFilter, "PropertyFilter", kPropertyFilterTable, NANODuplicateStrings::kKeepFirst);
// The types are defined after the tables that point to them, and their order among themselves is
// free thanks to the extern declarations in the header.
constinit const NANOMessageType kVODAPBFilterMessageType =
    NANO_MESSAGE_TYPE(VODAPBFilter, "Filter", kFilterTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBStringFilterMessageType = NANO_MESSAGE_TYPE(
    VODAPBStringFilter, "StringFilter", kStringFilterTable, NANODuplicateStrings::kKeepFirst);
constinit const NANOMessageType kVODAPBNumberFilterMessageType = NANO_MESSAGE_TYPE(
    VODAPBNumberFilter, "NumberFilter", kNumberFilterTable, NANODuplicateStrings::kKeepFirst);

// Each class declared with NANO_DECLARE_MESSAGE_FAMILY in the header has its matching line here. A
// new message needs that declaration, a class, a field table, a message type and a line in this
// list.
NANO_DEFINE_MESSAGE_FAMILY(VODAPBMeasurementBatch, kVODAPBMeasurementBatchMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBMeasurementBundle, kVODAPBMeasurementBundleMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBEvent, kVODAPBEventMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBEventParam, kVODAPBEventParamMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBUserAttribute, kVODAPBUserAttributeMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBAudienceLeafFilterResult, kVODAPBAudienceLeafFilterResultMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBResultData, kVODAPBResultDataMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBMeasurementConfig, kVODAPBMeasurementConfigMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBSetting, kVODAPBSettingMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBEventConfig, kVODAPBEventConfigMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBAudience, kVODAPBAudienceMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBEventFilter, kVODAPBEventFilterMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBPropertyFilter, kVODAPBPropertyFilterMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBFilter, kVODAPBFilterMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBStringFilter, kVODAPBStringFilterMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODAPBNumberFilter, kVODAPBNumberFilterMessageType)

std::optional<std::vector<uint8_t>>
VODAPBEncodeMeasurementBundleWithEvents(const VODAPBMeasurementBundle& bundle,
                                        const std::vector<std::vector<uint8_t>>& events) {
  // This encodes everything except the events. If the bundle held events of its own, they would
  // end up after the spliced ones instead of being replaced.
  std::optional<std::vector<uint8_t>> rest = bundle.protoBuffer();
  if (!rest) return std::nullopt;
  // Fields are written in tag order, so the events (tag 2) follow protocol_version (tag 1), the
  // one field that can come before them, and precede everything else.
  size_t head = 0;
  // The key of tag 1 as a varint is the single byte 8 (1 shifted left by 3, plus wire type 0). If
  // protocol_version is not set, or the encoding is empty, head stays 0 and the events come first.
  if (!rest->empty() && (*rest)[0] == pbwire::key(1, pbwire::kVarint)) {
    // Starting after the key, this skips the varint bytes whose high bit says that another byte
    // follows. For the bytes 08 01 it stops at once with head at 1, and the step below moves it
    // past the last value byte to 2.
    head = 1;
    while (head < rest->size() && ((*rest)[head] & 0x80) != 0) ++head;
    // The limit keeps head inside the buffer even if the varint had no final byte, so the
    // iterators built from it stay valid.
    head = std::min(head + 1, rest->size());
  }
  size_t total = rest->size();
  // Each event adds its key, its length as a varint and its bytes: a 200-byte event takes 1 + 2 +
  // 200 = 203. The exact total lets the output be filled without growing.
  for (const auto& event : events) total += pbwire::lengthDelimitedSize(2, event.size());
  std::vector<uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), rest->begin(), rest->begin() + static_cast<std::ptrdiff_t>(head));
  // Event bytes are copied as given and not decoded, so each element must already be a complete
  // encoded Event. The order of the vector becomes the order of the repeated field.
  for (const auto& event : events) pbwire::appendLengthDelimited(out, 2, event.data(), event.size());
  // With no events, the two halves join up again and the result equals the plain encoding of the
  // bundle.
  out.insert(out.end(), rest->begin() + static_cast<std::ptrdiff_t>(head), rest->end());
  return out;
}

} // namespace vod
