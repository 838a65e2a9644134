// The reserved-name tables: public name -> internal name of the events, parameters and user
// properties the SDK itself produces ("screen_view" -> "_vs"), and the log text that shows an
// internal name with its public name in debug mode.
//
// Public names of the event and user-property tables are reserved for the SDK (parameter names are
// not); names in server configuration are translated through the tables; the database leaves the
// user-property table's names out of the app's own user properties.
//
// Thread safety: each table is built once on first use and only read afterwards; every function
// may be called from any thread.
#pragma once

#include "platform/text/Value.h"

#include <string>
#include <string_view>

namespace vod {

const Dictionary& VODAEventNamesTable();
const Dictionary& VODAParameterNamesTable();
const Dictionary& VODAUserPropertyNamesTable();

// Whether `name` is public: not empty and not beginning with "_". An empty name logs 18003 and is
// not public.
bool VODAIsPublicName(std::string_view name);

// `name` for a log line: in the monitor's debug mode an internal name found among the table's
// values is shown as "public (internal)"; otherwise (a public or empty name, a name not found,
// debug mode off) the name as it is.
std::string VODALoggableName(std::string_view name, const Dictionary& table);
std::string VODALoggableEventName(std::string_view name);
std::string VODALoggableParameterName(std::string_view name);
// As above with the user-property table, except that a name beginning with "_exp_" is always shown
// as "experiment_id (name)".
std::string VODALoggableUserPropertyName(std::string_view name);

} // namespace vod
