// The class a value would have on the platform the app's messages were first written for
// ("NSString", "NSNumber", ...): log and error texts name it as they stand.
#pragma once

#include "platform/text/Value.h"

namespace vod {

// "NSNull", "NSNumber" (booleans and every number), "NSString", "NSData", "NSArray" or "NSDictionary".
const char* valueClassName(const Value& value);

} // namespace vod
