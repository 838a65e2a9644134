// A data message manager that records what the socket client hands it: the client suites' stand-in
// for the data message layer. processPacket makes a message of category "app" stanzas only.
#pragma once

#include "messaging/socket/VODMessagingClient.h"
#include "messaging/socket/VODMessagingDtalk.h"

#include <string>
#include <vector>

namespace vod::testing {

class RecordingDataMessages : public VODMessagingDataMessageHandler {
 public:
  void setDeviceAuthID(const std::string& id, const std::string& secret) override {
    credentials.push_back(id + "/" + secret);
  }
  Dictionary processPacket(const DtalkDataMessageStanza& stanza) override {
    Dictionary message;
    if (stanza.category() == "app") message.set("id", Value(stanza.persistent_id()));
    return message;
  }
  void didReceiveParsedMessage(const Dictionary& message) override {
    received.push_back(message.find("id")->asString());
  }
  void didSendDataMessageStanza(const DtalkDataMessageStanza& stanza) override {
    sent.push_back(stanza.persistent_id());
  }
  void resendMessagesWithConnection(VODMessagingConnection&) override { ++resends; }

  std::vector<std::string> credentials;
  std::vector<std::string> received;
  std::vector<std::string> sent;
  int resends = 0;
};

} // namespace vod::testing
