// The push socket's message classes under the names the rest of messaging uses: the generated
// classes of mcs.proto (package "mobiledtalk"), named with the "Dtalk" prefix.
//
// This is the one narrow header that brings in the protocol-buffer library; only messaging's own
// files include it (directly or through the socket headers that pass messages around).
#pragma once

#include "messaging/socket/mcs.pb.h"

#include <type_traits>
#include <utility>

namespace vod {

using DtalkHeartbeatPing = mobiledtalk::HeartbeatPing;
using DtalkHeartbeatAck = mobiledtalk::HeartbeatAck;
using DtalkLoginRequest = mobiledtalk::LoginRequest;
using DtalkLoginResponse = mobiledtalk::LoginResponse;
using DtalkClose = mobiledtalk::Close;
using DtalkIqStanza = mobiledtalk::IqStanza;
using DtalkDataMessageStanza = mobiledtalk::DataMessageStanza;
using DtalkSetting = mobiledtalk::Setting;
using DtalkErrorInfo = mobiledtalk::ErrorInfo;
using DtalkExtension = mobiledtalk::Extension;
using DtalkAppData = mobiledtalk::AppData;
using DtalkHeartbeatStat = mobiledtalk::HeartbeatStat;
using DtalkHeartbeatConfig = mobiledtalk::HeartbeatConfig;
using DtalkCellTower = mobiledtalk::CellTower;
using DtalkClientEvent = mobiledtalk::ClientEvent;
using DtalkSelectiveAck = mobiledtalk::SelectiveAck;
using DtalkStreamAck = mobiledtalk::StreamAck;

// The library's message base every class above derives from, named through the generated classes
// (a class's reflection hands out prototypes of the base type).
using DtalkReflection =
    std::remove_cv_t<std::remove_pointer_t<decltype(DtalkHeartbeatPing::GetReflection())>>;
using DtalkMessage =
    std::remove_cvref_t<decltype(*std::declval<DtalkReflection&>().GetMessageFactory()->GetPrototype(
        nullptr))>;

using DtalkLoginRequest_AuthService = mobiledtalk::LoginRequest_AuthService;
using DtalkIqStanza_IqType = mobiledtalk::IqStanza_IqType;
using DtalkClientEvent_Type = mobiledtalk::ClientEvent_Type;

// Extension ids of the payloads an IqStanza carries.
inline constexpr int32_t kVODMessagingExtensionSelectiveAck = 12;
inline constexpr int32_t kVODMessagingExtensionStreamAck = 13;

} // namespace vod
