/*
 * Describes the diagnostics messages as constant field tables and turns service strings into
 * ServiceType numbers. Each table is bound to a message class and a message name through
 * NANO_MESSAGE_TYPE, and the accessors then reach a field by its row position, not by its tag. A
 * report embeds error records by having two of its rows point at the ErrorInfo message type. The
 * lookup at the end is separate from the tables and keeps no state.
 */
#include "core/nano/DiagnosticsMessages.h"

namespace vod {
namespace {

// Rows follow VODPBErrorInfo::Field, so row 0 is error_flag. The template argument has to change
// together with the number of rows.
constexpr auto kErrorInfoTable = NANOMakeFieldTable<3>({
    {.tag = 1, .flags = kNANOFlagSingular | kNANOFlagBool, .name = "error_flag"},
    {.tag = 2, .flags = kNANOFlagSingular | kNANOFlagInt32, .name = "error_code"},
    {.tag = 3, .flags = kNANOFlagSingular | kNANOFlagString, .name = "error_domain"},
});

// Row order must equal VODPBICoreConfiguration::Field, because the enum value is used as the row
// index. Tags are not in sequence here: sdk_version is index 4 but tag 19, and error_info is index
// 11 but tag 15. A row inserted in the middle shifts every later index, so the enum has to be
// changed in the same place.
constexpr auto kICoreConfigurationTable = NANOMakeFieldTable<28>({
    {.tag = 16, .flags = kNANOFlagSingular | kNANOFlagEnum, .name = "field_16"},
    {.tag = 1, .flags = kNANOFlagSingular | kNANOFlagEnum, .name = "configuration_type"},
    {.tag = 2, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_2"},
    {.tag = 18, .flags = kNANOFlagSingular | kNANOFlagString, .name = "library_version_id"},
    {.tag = 19, .flags = kNANOFlagSingular | kNANOFlagString, .name = "sdk_version"},
    {.tag = 3, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "field_3"},
    {.tag = 4, .flags = kNANOFlagSingular | kNANOFlagEnum, .name = "field_4"},
    {.tag = 5, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_5"},
    {.tag = 6, .flags = kNANOFlagRepeated | kNANOFlagEnum, .name = "sdk_service_enabled"},
    {.tag = 7, .flags = kNANOFlagRepeated | kNANOFlagEnum, .name = "sdk_service_installed"},
    {.tag = 20, .flags = kNANOFlagSingular | kNANOFlagEnum, .name = "sdk_name"},
    {.tag = 15,
     .flags = kNANOFlagSingular | kNANOFlagMessage,
     .name = "error_info",
     .messageType = &kVODPBErrorInfoMessageType},
    {.tag = 17,
     .flags = kNANOFlagRepeated | kNANOFlagMessage,
     .name = "subspec_error_info",
     .messageType = &kVODPBErrorInfoMessageType},
    {.tag = 9, .flags = kNANOFlagSingular | kNANOFlagString, .name = "device_model"},
    {.tag = 22, .flags = kNANOFlagSingular | kNANOFlagString, .name = "os_version"},
    {.tag = 10, .flags = kNANOFlagSingular | kNANOFlagString, .name = "app_id"},
    {.tag = 11, .flags = kNANOFlagSingular | kNANOFlagInt64, .name = "field_11"},
    {.tag = 12, .flags = kNANOFlagSingular | kNANOFlagString, .name = "bundle_id"},
    {.tag = 13, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_13"},
    {.tag = 23, .flags = kNANOFlagSingular | kNANOFlagString, .name = "field_23"},
    {.tag = 24, .flags = kNANOFlagSingular | kNANOFlagString, .name = "minimum_os_version"},
    {.tag = 14, .flags = kNANOFlagSingular | kNANOFlagString, .name = "install_string"},
    {.tag = 25, .flags = kNANOFlagSingular | kNANOFlagBool, .name = "using_options_from_default_plist"},
    {.tag = 21, .flags = kNANOFlagSingular | kNANOFlagInt32, .name = "app_count"},
    {.tag = 26, .flags = kNANOFlagSingular | kNANOFlagBool, .name = "from_app_store"},
    {.tag = 27, .flags = kNANOFlagSingular | kNANOFlagInt32, .name = "linked_framework_count"},
    {.tag = 28, .flags = kNANOFlagSingular | kNANOFlagString, .name = "xcode_and_sdk_build"},
    {.tag = 29, .flags = kNANOFlagSingular | kNANOFlagBool, .name = "field_29"},
});

} // namespace

// The report table above already takes this object's address, which works because the header
// declares it extern. constinit makes the compiler reject any initialiser that would have to run
// at startup.
constinit const NANOMessageType kVODPBErrorInfoMessageType =
    NANO_MESSAGE_TYPE(VODPBErrorInfo, "ErrorInfo", kErrorInfoTable);
constinit const NANOMessageType kVODPBICoreConfigurationMessageType =
    NANO_MESSAGE_TYPE(VODPBICoreConfiguration, "ICoreConfiguration", kICoreConfigurationTable);

NANO_DEFINE_MESSAGE_FAMILY(VODPBErrorInfo, kVODPBErrorInfoMessageType)
NANO_DEFINE_MESSAGE_FAMILY(VODPBICoreConfiguration, kVODPBICoreConfigurationMessageType)

ServiceType serviceTypeForServiceString(std::string_view serviceString) {
  // Linear search in which the first equal entry wins. The whole string must match, so "AuthUI"
  // gives 22 and is not caught by the earlier "Auth" entry, while "auth" falls through to
  // kServiceTypeOther.
  for (const ServiceTypeEntry& entry : kServiceTypeTable) {
    if (serviceString == entry.serviceString) return entry.type;
  }
  return kServiceTypeOther;
}

} // namespace vod
