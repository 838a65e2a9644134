/*
 * Describes the four log-upload messages as compile-time field tables and binds each table to its
 * class. A row gives a field's wire tag, kind and name, and its position must equal the field's
 * number in the class's Field enumeration, because accessors address fields by that index and not
 * by tag. The tables feed the message type constants, which the family macros at the end tie to
 * the classes. A row moved here without the same move in the header would make an accessor reach
 * another field.
 */
#include "core/nano/ClearlogMessages.h"

namespace vod {
namespace {

// Rows do not follow tag order: ios_client_info is index 3 but has tag 4. Its row needs only the
// address of the nested type, which the header declares, so that type can be defined further down.
constexpr auto kClientInfoTable = NANOMakeFieldTable<4>({
    {.tag = 1, .flags = kNANOFlagSingular | kNANOFlagEnum, .name = "client_type"},
    {.tag = 6, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_6"},
    {.tag = 7, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_7"},
    {.tag = 4,
     .flags = kNANOFlagSingular | kNANOFlagMessage,
     .name = "ios_client_info",
     .messageType = &kCLRPBIosClientInfoMessageType},
});

// Here the tag is the index plus one, as with os_version at index 3 and tag 4.
constexpr auto kIosClientInfoTable = NANOMakeFieldTable<8>({
    {.tag = 1, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_1"},
    {.tag = 2, .flags = kNANOFlagSingular | kNANOFlagString, .name = "install_identifier"},
    {.tag = 3, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_3"},
    {.tag = 4, .flags = kNANOFlagSingular | kNANOFlagString, .name = "os_version"},
    {.tag = 5, .flags = kNANOFlagSingular | kNANOFlagString, .name = "application_build"},
    {.tag = 6, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_6"},
    {.tag = 7, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_7"},
    {.tag = 8, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_8"},
});

// The template argument is the number of rows and changes together with them. event_payload, for
// example, is index 8 but goes out under tag 6, so changing a tag changes the stored format while
// moving a row does not. field_15 is zigzag coded, which maps -1 to 1 and 1 to 2 and so keeps
// small negative numbers short.
constexpr auto kLogEventTable = NANOMakeFieldTable<18>({
    {.tag = 1, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "event_time_ms"},
    {.tag = 17, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "event_uptime_ms"},
    {.tag = 21, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "field_21"},
    {.tag = 2, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_2"},
    {.tag = 11, .flags = kNANOFlagSingular | kNANOFlagInt32, .name = "field_11"},
    {.tag = 12, .flags = kNANOFlagSingular | kNANOFlagInt32, .name = "field_12"},
    {.tag = 10, .flags = kNANOFlagSingular | kNANOFlagBool, .name = "field_10"},
    {.tag = 4, .flags = kNANOFlagSingular | kNANOFlagBytes, .name = "field_4"},
    {.tag = 6, .flags = kNANOFlagSingular | kNANOFlagBytes, .name = "event_payload"},
    {.tag = 8, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_8"},
    {.tag = 13, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_13"},
    {.tag = 14, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_14"},
    {.tag = 15, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "field_15", .wire = NANOWire::kZigZag},
    {.tag = 18, .flags = kNANOFlagSingular | kNANOFlagBytes, .name = "field_18"},
    {.tag = 24, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_24"},
    {.tag = 19, .flags = kNANOFlagSingular | kNANOFlagEnum, .name = "field_19"},
    {.tag = 20, .flags = kNANOFlagRepeated | kNANOFlagInt32, .name = "test_code", .wire = NANOWire::kVarint},
    {.tag = 22, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "field_22"},
});

// log_source is the one enum here with a signed wire form, which lets it carry a negative number
// such as its schema default of -1. Events have two places: log_event holds nested messages, while
// serialized_log_events holds bytes, so records that are already encoded fit in without being
// decoded.
constexpr auto kLogRequestTable = NANOMakeFieldTable<9>({
    {.tag = 4, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "request_time_ms"},
    {.tag = 8, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "request_uptime_ms"},
    {.tag = 1,
     .flags = kNANOFlagSingular | kNANOFlagMessage,
     .name = "client_info",
     .messageType = &kCLRPBClientInfoMessageType},
    {.tag = 2,
     .flags = kNANOFlagSingular | kNANOFlagEnum,
     .name = "log_source",
     .wire = NANOWire::kSignedVarint},
    {.tag = 6, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_6"},
    {.tag = 7, .flags = kNANOFlagSingular | kNANOFlagString, .name = "client_cookie"},
    {.tag = 3,
     .flags = kNANOFlagRepeated | kNANOFlagMessage,
     .name = "log_event",
     .messageType = &kCLRPBLogEventMessageType},
    {.tag = 5, .flags = kNANOFlagRepeated | kNANOFlagBytes, .name = "serialized_log_events"},
    {.tag = 10, .flags = kNANOFlagSingular | kNANOFlagEnum, .name = "field_10"},
});

} // namespace

// constinit makes the compiler reject any initializer that would run at start-up, so these types
// can be used during static initialization of other files whatever the order.
constinit const NANOMessageType kCLRPBClientInfoMessageType =
    NANO_MESSAGE_TYPE(CLRPBClientInfo, "ClientInfo", kClientInfoTable);
constinit const NANOMessageType kCLRPBIosClientInfoMessageType =
    NANO_MESSAGE_TYPE(CLRPBIosClientInfo, "IosClientInfo", kIosClientInfoTable);
constinit const NANOMessageType kCLRPBLogEventMessageType =
    NANO_MESSAGE_TYPE(CLRPBLogEvent, "LogEvent", kLogEventTable);
constinit const NANOMessageType kCLRPBLogRequestMessageType =
    NANO_MESSAGE_TYPE(CLRPBLogRequest, "LogRequest", kLogRequestTable);

// Each line must pair a class with the type constant its staticMessageType() returns.
NANO_DEFINE_MESSAGE_FAMILY(CLRPBClientInfo, kCLRPBClientInfoMessageType)
NANO_DEFINE_MESSAGE_FAMILY(CLRPBIosClientInfo, kCLRPBIosClientInfoMessageType)
NANO_DEFINE_MESSAGE_FAMILY(CLRPBLogEvent, kCLRPBLogEventMessageType)
NANO_DEFINE_MESSAGE_FAMILY(CLRPBLogRequest, kCLRPBLogRequestMessageType)

} // namespace vod
