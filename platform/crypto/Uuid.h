// Random identifiers.
#pragma once

#include <string>

namespace vod {

// A new random (version 4) UUID from the secure random generator, as 36 upper-case characters in
// the 8-4-4-4-12 form ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). Safe from any thread.
std::string randomUuidString();

} // namespace vod
