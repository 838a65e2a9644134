// The uid of the default app's signed-in user, as the screens take it when they are made.
//
// Thread safety: any thread (the auth object locks).
#pragma once

#include <string>

namespace vod::app {

// The current user's uid; "" when nobody is signed in.
std::string signedInUid();

} // namespace vod::app
