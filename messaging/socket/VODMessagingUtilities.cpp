/*
 * Maps messages to frame tags and back, and reads or writes two fields that several message
 * classes share without a common accessor. The tag functions are two hand-written tables that must
 * agree with each other: a class added to one needs its line in the other. The field functions go
 * through visit, which finds the concrete class by dynamic_cast and runs one generic lambda on it.
 * The type list given to visit decides which classes a function covers.
 */
#include "messaging/socket/VODMessagingUtilities.h"

#include "messaging/socket/VODMessagingDtalk.h"

namespace vod {

namespace {

using Message = DtalkMessage;

// Calls `action` with the message as the first of `Types` it is, and answers what it answers;
// `fallback` when it is none of them.
template <typename... Types, typename Message_, typename Action, typename Result>
Result visit(Message_& proto, Action&& action, Result fallback) {
  // Doubles as the mark that a type has matched. For a stanza without a persistent id it holds an
  // inner nullopt, which still counts as a match and ends the search.
  std::optional<Result> result;
  auto attempt = [&](auto* typed) {
    if (!result && typed) result = action(*typed);
  };
  // dynamic_cast cannot remove const, so a const message needs const targets.
  if constexpr (std::is_const_v<Message_>) {
    (attempt(dynamic_cast<const Types*>(&proto)), ...);
  } else {
    (attempt(dynamic_cast<Types*>(&proto)), ...);
  }
  return result ? *result : fallback;
}

} // namespace

int8_t VODMessagingTagForProto(const Message& proto) {
  if (dynamic_cast<const DtalkHeartbeatPing*>(&proto)) return kVODMessagingProtoTagHeartbeatPing;
  if (dynamic_cast<const DtalkHeartbeatAck*>(&proto)) return kVODMessagingProtoTagHeartbeatAck;
  if (dynamic_cast<const DtalkLoginRequest*>(&proto)) return kVODMessagingProtoTagLoginRequest;
  if (dynamic_cast<const DtalkLoginResponse*>(&proto)) return kVODMessagingProtoTagLoginResponse;
  if (dynamic_cast<const DtalkClose*>(&proto)) return kVODMessagingProtoTagClose;
  if (dynamic_cast<const DtalkIqStanza*>(&proto)) return kVODMessagingProtoTagIqStanza;
  if (dynamic_cast<const DtalkDataMessageStanza*>(&proto)) return kVODMessagingProtoTagDataMessageStanza;
  return kVODMessagingProtoTagInvalid;
}

// The answer points to protobuf's shared default instance: it must be neither changed nor deleted,
// and serves as a prototype for New().
const Message* VODMessagingClassForTag(int8_t tag) {
  switch (tag) {
  case kVODMessagingProtoTagHeartbeatPing:
    return &DtalkHeartbeatPing::default_instance();
  case kVODMessagingProtoTagHeartbeatAck:
    return &DtalkHeartbeatAck::default_instance();
  case kVODMessagingProtoTagLoginRequest:
    return &DtalkLoginRequest::default_instance();
  case kVODMessagingProtoTagLoginResponse:
    return &DtalkLoginResponse::default_instance();
  case kVODMessagingProtoTagClose:
    return &DtalkClose::default_instance();
  case kVODMessagingProtoTagIqStanza:
    return &DtalkIqStanza::default_instance();
  case kVODMessagingProtoTagDataMessageStanza:
    return &DtalkDataMessageStanza::default_instance();
  default:
    return nullptr;
  }
}

std::optional<std::string> VODMessagingPersistentIdOfProto(const Message& proto) {
  // The fallback is spelled out as an optional string because Result is deduced from it alone; a
  // bare nullopt would deduce the wrong type.
  return visit<const DtalkIqStanza, const DtalkDataMessageStanza>(
      proto,
      [](const auto& stanza) -> std::optional<std::string> {
        // An unset string field reads as its default in protobuf, so has_ is needed to tell a
        // missing id from an empty one.
        if (!stanza.has_persistent_id()) return std::nullopt;
        return stanza.persistent_id();
      },
      std::optional<std::string>());
}

void VODMessagingSetPersistentIdOfProto(Message& proto, std::string_view persistentId) {
  visit<DtalkIqStanza, DtalkDataMessageStanza>(
      proto,
      [&](auto& stanza) {
        stanza.set_persistent_id(std::string(persistentId));
        // The value is unused; visit needs some result to record that a type matched.
        return true;
      },
      false);
}

int32_t VODMessagingLastStreamIdOfProto(const Message& proto) {
  return visit<const DtalkIqStanza, const DtalkDataMessageStanza, const DtalkHeartbeatPing,
               const DtalkHeartbeatAck>(
      proto,
      [](const auto& typed) -> int32_t {
        // A stream id of 0 that was set is answered as 0; only a missing one becomes -1.
        return typed.has_last_stream_id_received() ? typed.last_stream_id_received() : -1;
      },
      int32_t{-1});
}

void VODMessagingSetLastStreamIdOfProto(Message& proto, int32_t lastStreamId) {
  visit<DtalkIqStanza, DtalkDataMessageStanza, DtalkHeartbeatPing, DtalkHeartbeatAck>(
      proto,
      [&](auto& typed) {
        typed.set_last_stream_id_received(lastStreamId);
        return true;
      },
      false);
}

} // namespace vod
