// The push socket's message classes under the names the rest of messaging uses: the generated
// classes of mcs.proto (package "mobiledtalk"), named with the "Dtalk" prefix.
//
// This is the one narrow header that brings in the protocol-buffer library: include it only from
// .cpp files. Headers that pass messages around forward-declare google::protobuf::Message or the
// mobiledtalk classes instead.
#pragma once

#include "messaging/socket/mcs.pb.h"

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

using DtalkLoginRequest_AuthService = mobiledtalk::LoginRequest_AuthService;
using DtalkIqStanza_IqType = mobiledtalk::IqStanza_IqType;
using DtalkClientEvent_Type = mobiledtalk::ClientEvent_Type;

// Extension ids of the payloads an IqStanza carries.
inline constexpr int32_t kVODMessagingExtensionSelectiveAck = 12;
inline constexpr int32_t kVODMessagingExtensionStreamAck = 13;

} // namespace vod
