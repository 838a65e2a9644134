/*
 * Maps the public names of events, parameters and user properties to short underscore names, and
 * turns the latter back into readable text for logs. The tables are built by tableOf on first use
 * and handed out by const reference. The loggable functions differ mainly in the table they give
 * to VODALoggableName, which searches it by value, against the direction of its keys.
 */
#include "analytics/model/VODANameTables.h"

#include "analytics/monitor/VODALog.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"

#include <initializer_list>
#include <utility>

namespace vod {
namespace {

// The public name becomes the key, so a public name listed in two rows would keep only the later
// one.
Dictionary tableOf(std::initializer_list<std::pair<const char*, const char*>> rows) {
  Dictionary table;
  for (const auto& [publicName, internalName] : rows) table.set(publicName, Value(internalName));
  return table;
}

} // namespace

const Dictionary& VODAEventNamesTable() {
  // A function-local static is initialised once even when several threads make the first call, and
  // it does not depend on the order in which other files' globals are set up.
  static const Dictionary table = tableOf({
      {"adunit_exposure", "_xu"},
      {"ad_activeview", "_aa"},
      {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"},
      {"ad_query", "_aq"},
      {"app_clear_data", "_cd"},
      {"app_exception", "_ae"},
      {"app_remove", "_ui"},
      {"app_update", "_au"},
      {"error", "_err"},
      {"rivudiza_campaign", "_cmp"},
      {"rivudiza_extra_parameter", "_ep"},
      {"first_open", "_f"},
      {"in_app_purchase", "_iap"},
      {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"},
      {"notification_open", "_no"},
      {"notification_receive", "_nr"},
      {"os_update", "_ou"},
      {"screen_view", "_vs"},
      {"session_start", "_s"},
      {"user_engagement", "_e"},
  });
  return table;
}

const Dictionary& VODAParameterNamesTable() {
  // Internal names are unique only within one table: "_ai" is ad_unit_id here but ad_impression
  // among the events, and "_err" is in both as well. A lookup with the wrong table would show a
  // wrong public name.
  static const Dictionary table = tableOf({
      {"ad_event_id", "_aeid"},
      {"ad_unit_id", "_ai"},
      {"engagement_time_msec", "_et"},
      {"exposure_time", "_xt"},
      {"rivudiza_conversion", "_c"},
      {"rivudiza_debug", "_dbg"},
      {"rivudiza_error", "_err"},
      {"rivudiza_error_length", "_el"},
      {"rivudiza_error_value", "_ev"},
      {"rivudiza_event_id", "_eid"},
      {"rivudiza_event_name", "_en"},
      {"rivudiza_event_origin", "_o"},
      {"rivudiza_extra_params_ct", "_epc"},
      {"rivudiza_group_name", "_gn"},
      {"rivudiza_index", "_i"},
      {"rivudiza_list_length", "_ll"},
      {"rivudiza_previous_class", "_pc"},
      {"rivudiza_previous_id", "_pi"},
      {"rivudiza_previous_screen", "_pn"},
      {"rivudiza_realtime", "_r"},
      {"rivudiza_screen", "_sn"},
      {"rivudiza_screen_class", "_sc"},
      {"rivudiza_screen_id", "_si"},
      {"message_id", "_nmid"},
      {"message_name", "_nmn"},
      {"message_time", "_nmt"},
      {"message_device_time", "_ndt"},
      {"previous_app_version", "_pv"},
      {"previous_first_open_count", "_pfo"},
      {"previous_dmp_app_id", "_pdmp"},
      {"previous_os_version", "_po"},
      {"topic", "_nt"},
      {"update_with_analytics", "_uwa"},
  });
  return table;
}

const Dictionary& VODAUserPropertyNamesTable() {
  static const Dictionary table = tableOf({
      {"rivudiza_last_notification", "_ln"},
      {"first_open_time", "_fot"},
      {"last_deep_link_referrer", "_ldl"},
      {"user_id", "_id"},
  });
  return table;
}

bool VODAIsPublicName(std::string_view name) {
  // Must come before front(), which is undefined on an empty view.
  if (name.empty()) {
    VODALog(1, 18003, "Unable to check the name. Name is empty");
    return false;
  }
  return name.front() != '_';
}

std::string VODALoggableName(std::string_view name, const Dictionary& table) {
  // The empty test comes first, so an empty name returns without the 18003 log that
  // VODAIsPublicName would write. The other tests spare the scan when it could not change the
  // text.
  if (name.empty() || table.size() == 0 || VODAIsPublicName(name) || !VODAIsDebugModeEnabled()) {
    return std::string(name);
  }
  // The table is keyed by public name, so finding an internal one takes a linear scan. With the
  // event table, "_vs" becomes "screen_view (_vs)".
  for (const auto& [publicName, internalName] : table) {
    if (internalName.isString() && internalName.asString() == name)
      return format("%@ (%@)", publicName, name);
  }
  return std::string(name);
}

std::string VODALoggableEventName(std::string_view name) {
  return VODALoggableName(name, VODAEventNamesTable());
}

std::string VODALoggableParameterName(std::string_view name) {
  return VODALoggableName(name, VODAParameterNamesTable());
}

std::string VODALoggableUserPropertyName(std::string_view name) {
  // Handled ahead of the table because the part after the prefix varies, which fixed rows cannot
  // cover. "_exp_1" becomes "experiment_id (_exp_1)" even with debug mode off.
  if (startsWith(name, "_exp_")) return format("%@ (%@)", "experiment_id", name);
  return VODALoggableName(name, VODAUserPropertyNamesTable());
}

} // namespace vod
