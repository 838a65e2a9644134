// Events whose parameters hold arrays: the event is split into a main event and one child event
// ("_ep") per array element. The main event keeps the plain parameters, gets each array's key =
// the number of its children, "_epc" = the total and "_eid" = the shared event ID; each child holds
// its element's parameters plus "_eid", "_gn" (the array's key), "_en" (the main event's name),
// "_i" (its index) and "_ll" (the number of children of its array). An array of more than 1000
// elements makes no children (error 17); an element that is not a dictionary stops its array
// (error 4); an empty dictionary is skipped without taking an index.
//
// Thread safety: plain functions.
#pragma once

#include "analytics/model/VODAEvent.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

inline constexpr size_t kVODAMaxExtraParamEvents = 1000;

// The valid keys in "en_US" collation order; a key whose value is not a number, string or array
// stays listed but records error 4. nullopt for no parameters.
std::optional<std::vector<std::string>> VODAValidatedParameterKeys(const VODAObjectParameters& parameters,
                                                                   bool isPublicEvent,
                                                                   VODAParameters& errorParameters);

// The child events of one array parameter, or nullopt (errors recorded in `errorParameters`).
std::optional<std::vector<std::shared_ptr<VODAEvent>>>
VODACreateExtraParamChildEvents(const Array& array, std::string_view origin, bool isPublic,
                                std::string_view mainName, std::string_view groupName, int64_t eventID,
                                VODAParameters& errorParameters, double timestamp);

// The event copied with "_epc" and "_eid" (when the list lengths add up to at least 1) and the
// error parameters; nullptr for no event.
std::shared_ptr<VODAEvent>
VODAAddExtraParamCount(const std::shared_ptr<VODAEvent>& event, int64_t eventID,
                       const std::vector<std::pair<std::string, int64_t>>& listLengths,
                       const VODAParameters& errorParameters);

// The main event followed by the children in key order and element order; nullopt when the main
// event cannot be made.
std::optional<std::vector<std::shared_ptr<VODAEvent>>>
VODAEventsWithExtraParams(int64_t eventID, std::string_view name, std::string_view origin,
                          const VODAObjectParameters& parameters, bool isPublic, double timestamp);

} // namespace vod
