// The tag table of the push socket and the few fields that the connection and the reliable message
// queue read and write on any message, whatever its class.
//
// Messages are the generated classes of mcs.proto; the classes themselves are in
// messaging/socket/VODMessagingDtalk.h, which this header includes (one of the few internal headers
// that pass any message).
//
// Thread safety: the functions keep no state; a message is used by one thread at a time.
#pragma once

#include "messaging/socket/VODMessagingDtalk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// The tag byte of a frame and the message it carries. Tags 5 and 6 and every tag above 8 carry no
// message in this program.
enum VODMessagingProtoTag : int8_t {
  kVODMessagingProtoTagInvalid = -1,
  kVODMessagingProtoTagHeartbeatPing = 0,
  kVODMessagingProtoTagHeartbeatAck = 1,
  kVODMessagingProtoTagLoginRequest = 2,
  kVODMessagingProtoTagLoginResponse = 3,
  kVODMessagingProtoTagClose = 4,
  kVODMessagingProtoTagIqStanza = 7,
  kVODMessagingProtoTagDataMessageStanza = 8,
};

// The tag of the message's class; -1 for any message outside the tag table.
int8_t VODMessagingTagForProto(const DtalkMessage& proto);

// The message class of a tag, as its default instance (New() makes an empty message of it); nullptr
// for a tag outside the table, which callers treat as an invalid tag.
const DtalkMessage* VODMessagingClassForTag(int8_t tag);

// `persistentId` of an IqStanza or DataMessageStanza when it is set; nullopt when it is not, and for
// every other message.
std::optional<std::string> VODMessagingPersistentIdOfProto(const DtalkMessage& proto);

// Sets `persistentId` on an IqStanza or DataMessageStanza; no effect on other messages.
void VODMessagingSetPersistentIdOfProto(DtalkMessage& proto, std::string_view persistentId);

// `lastStreamIdReceived` of an IqStanza, DataMessageStanza, HeartbeatPing or HeartbeatAck when it is
// set; -1 otherwise (a LoginResponse's included).
int32_t VODMessagingLastStreamIdOfProto(const DtalkMessage& proto);

// Sets `lastStreamIdReceived` on those four kinds; no effect on others.
void VODMessagingSetLastStreamIdOfProto(DtalkMessage& proto, int32_t lastStreamId);

} // namespace vod
