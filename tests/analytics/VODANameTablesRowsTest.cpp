// Every row of the three reserved-name tables, as the system's own events, parameters and user
// properties are named on the wire: a row that changes or goes missing changes what is uploaded and
// what an app may log.
#include "analytics/model/VODANameTables.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace vod {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The table exactly: the same number of rows, each public name mapping to its internal name.
void expectTable(const Dictionary& table, const Rows& rows) {
  // The size check finds rows that the table has and the list lacks; the loop finds rows that are
  // missing or changed. Neither is enough alone: an added row would pass the loop unseen. Public
  // names in the list must be distinct, since a repeated one would raise the expected count above
  // what the table can hold.
  EXPECT_EQ(table.size(), rows.size());
  for (const auto& [publicName, internalName] : rows) {
    // The lookup goes by public name, so the order of the rows in the lists below has no effect on
    // the result.
    const Value* found = table.find(publicName);
    // Must be fatal, because the next check dereferences the pointer. A fatal failure returns from
    // this helper only: the remaining rows of this table go unchecked, while the other tables have
    // their own tests and still run.
    ASSERT_NE(found, nullptr) << publicName;
    EXPECT_EQ(*found, Value(internalName)) << publicName;
    // Internal names are never keys: a lookup by one finds nothing.
    EXPECT_EQ(table.find(internalName), nullptr) << internalName;
  }
}

// Twenty-three rows. Internal names are unique only inside one table: "_ai" is ad_impression here
// and ad_unit_id among the parameters, and "_err" also appears in both. An internal name therefore
// can't be turned back into a public one without knowing which table it came from.
TEST(VODANameTablesRows, EventNames) {
  expectTable(VODAEventNamesTable(), {{"adunit_exposure", "_xu"},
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
                                      {"user_engagement", "_e"}});
}

// Thirty-three rows. The short names follow no rule that could generate them: message_time is
// "_nmt" but message_device_time is "_ndt", and topic is "_nt". A new row needs its exact spelling
// here and in the table, and the row count in VODANameTablesTest.cpp has to change with it.
TEST(VODANameTablesRows, ParameterNames) {
  expectTable(VODAParameterNamesTable(), {{"ad_event_id", "_aeid"},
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
                                          {"update_with_analytics", "_uwa"}});
}

// Four rows. Names with a number in them, such as "_exp_12", have no row, although
// VODANameTablesTest.cpp expects them to be shown as experiment_id; that form comes from outside
// the table, so adding it here would fail the size check. Note also that the property
// first_open_time is "_fot" while the event first_open is "_f".
TEST(VODANameTablesRows, UserPropertyNames) {
  expectTable(VODAUserPropertyNamesTable(), {{"rivudiza_last_notification", "_ln"},
                                             {"first_open_time", "_fot"},
                                             {"last_deep_link_referrer", "_ldl"},
                                             {"user_id", "_id"}});
}

} // namespace
} // namespace vod
