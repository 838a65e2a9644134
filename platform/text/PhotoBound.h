// The largest photo object, in bytes: a photo is one JPEG stored as tasks/{taskid}/{commid}/{id}.jpg.
// Both sides hold to it: the local backend's storage rules refuse to create a larger object there,
// and every reader of a photo caps its download at it. So the app makes a photo's JPEG fit before it
// is kept on the device (a larger picture is scaled down).
#pragma once

#include <cstddef>

namespace vod {

inline constexpr size_t kPhotoMaxBytes = size_t{1} << 20;

} // namespace vod
