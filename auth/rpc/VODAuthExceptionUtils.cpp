/*
 * Turns a reason text into a thrown Exception, choosing the exception name by method and copying
 * the view into an owned string.
 */
#include "auth/rpc/VODAuthExceptionUtils.h"

#include "platform/text/Error.h"

#include <string>

namespace vod {

void VODAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(std::string_view reason) {
  throw Exception(kInvalidArgumentException, std::string(reason));
}

void VODAuthExceptionUtils::raiseMethodNotImplementedExceptionWithReason(std::string_view reason) {
  throw Exception(kVODMethodNotImplementedException, std::string(reason));
}

} // namespace vod
