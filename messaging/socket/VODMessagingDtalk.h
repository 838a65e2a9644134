// The push socket's message classes under the names the rest of messaging uses: the generated
// classes of mcs.proto (package "mobiledtalk"), named with the "Dtalk" prefix
// (messaging/socket/VODMessagingDtalkFwd.h declares them for headers).
//
// This is the one narrow header that brings in the protocol-buffer library; .cpp files of messaging,
// its tests and benchmarks include it, and the internal headers that pass any message (the
// utilities, client, connection, reliable queue and data message manager). No header the app includes reaches
// it.
#pragma once

#include "messaging/socket/VODMessagingDtalkFwd.h"
#include "messaging/socket/mcs.pb.h"

#include <type_traits>
#include <utility>

namespace vod {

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

} // namespace vod
