/*
 * Asks the auth object on each call; a user without a uid also gives "".
 */
#include "app/SignedInUser.h"

#include "auth/VODAuth.h"
#include "auth/VODUser.h"

namespace vod::app {

std::string signedInUid() {
  auto current = VODAuth::auth()->currentUser();
  std::optional<std::string> uid = current ? current->uid() : std::nullopt;
  return uid.value_or("");
}

} // namespace vod::app
