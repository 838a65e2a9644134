// The push socket's message classes under the names the rest of messaging uses: the generated
// classes of mcs.proto (package "mobiledtalk"), named with the "Dtalk" prefix
// (messaging/socket/VODMessagingDtalkFwd.h declares them for headers).
//
// This is the one narrow header that brings in the protocol-buffer library; only .cpp files of
// messaging, and its tests and benchmarks, include it. No header of messaging does.
#pragma once

#include "messaging/socket/VODMessagingDtalkFwd.h"
#include "messaging/socket/mcs.pb.h"

#include <type_traits>

namespace vod {

// The declared base is the one the generated classes derive from.
static_assert(std::is_base_of_v<DtalkMessage, DtalkDataMessageStanza>);

using DtalkLoginRequest_AuthService = mobiledtalk::LoginRequest_AuthService;
using DtalkIqStanza_IqType = mobiledtalk::IqStanza_IqType;
using DtalkClientEvent_Type = mobiledtalk::ClientEvent_Type;

} // namespace vod
