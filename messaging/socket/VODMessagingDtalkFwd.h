// The push socket's message classes, declared only: the names headers use to pass messages by
// reference or pointer without bringing in the protocol-buffer library. The library's message base
// (DtalkMessage) can only be named through complete generated classes: the few internal headers
// that pass any message include VODMessagingDtalk.h instead. The classes themselves, and
// the enums they carry, come with messaging/socket/VODMessagingDtalk.h, which .cpp files of
// messaging (and its tests and benchmarks) and those few internal headers include.
#pragma once

#include <cstdint>

namespace mobiledtalk {
class HeartbeatPing;
class HeartbeatAck;
class LoginRequest;
class LoginResponse;
class Close;
class IqStanza;
class DataMessageStanza;
class Setting;
class ErrorInfo;
class Extension;
class AppData;
class HeartbeatStat;
class HeartbeatConfig;
class CellTower;
class ClientEvent;
class SelectiveAck;
class StreamAck;
} // namespace mobiledtalk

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

// Extension ids of the payloads an IqStanza carries.
inline constexpr int32_t kVODMessagingExtensionSelectiveAck = 12;
inline constexpr int32_t kVODMessagingExtensionStreamAck = 13;

} // namespace vod
