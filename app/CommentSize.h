// How large a comment may be: its record goes to the backend in one realtime database message,
// and the backend refuses (and never stores) a message larger than its bound, 1 MiB unless it is
// run with another one ("--max-message-bytes"). The app cannot ask the backend for its bound; it
// holds to the default, so that the comment field and the new-task form refuse what the backend
// would refuse before anything is written or shown.
//
// Thread safety: pure functions, any thread.
#pragma once

#include "platform/text/Value.h"

#include <cstddef>
#include <string_view>

namespace vod::app {

// The backend's default bound of a realtime database message, in bytes.
inline constexpr size_t kDatabaseMessageBytes = size_t{1} << 20;
// What a write's message holds beside its path and its record (the envelope, the request number).
inline constexpr size_t kWriteEnvelopeBytes = 96;

// The bytes of the message that writes `record` at `path` (an upper bound, within a few bytes).
size_t writeMessageBytes(std::string_view path, const Value& record);
// Whether that message fits the backend's bound.
bool fitsOneMessage(std::string_view path, const Value& record);

// What the comment field says when a comment is too large to be stored.
inline constexpr char kCommentTooLargeTitle[] = "Comentario";
inline constexpr char kCommentTooLarge[] =
    "El comentario es demasiado largo para guardarse (el límite es de 1 MB). Acórtelo o divídalo en "
    "varios comentarios.";

// What the new-task form says when a task is too large to be stored (its three copies go in one
// message).
inline constexpr char kTaskTooLargeTitle[] = "Tarea";
inline constexpr char kTaskTooLarge[] =
    "La tarea es demasiado larga para guardarse (el límite es de 1 MB). Acorte los detalles.";

} // namespace vod::app
