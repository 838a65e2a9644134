// What the data message manager tells its delegate (the receiver): a received message for the app,
// and the outcome of upstream messages. Kept apart from the manager so that the facade's header
// needs none of the socket's types.
//
// Thread safety: called on the manager's thread (the main thread).
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <string>

namespace vod {

class VODMessagingDataMessageManagerDelegate {
 public:
  virtual ~VODMessagingDataMessageManagerDelegate() = default;
  virtual void didReceiveMessage(const Dictionary& message, const std::string& identifier) = 0;
  virtual void willSendDataMessageWithID(const std::string& messageID, OptionalError error) = 0;
  virtual void didSendDataMessageWithID(const std::string& messageID) = 0;
  virtual void didDeleteMessagesOnServer() = 0;
};

} // namespace vod
