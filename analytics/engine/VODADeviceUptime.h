// Device uptime: seconds since the system booted, time spent suspended included, from the kernel's
// boot clock through the installed Clock (so tests move it by hand). A change of the wall clock does
// not move it. -1.0 when it cannot be read. The engine's upload suspension and the session and
// ad-exposure reporters measure with it.
//
// Thread safety: may be called from any thread.
#pragma once

namespace vod {

double VODADeviceUptime();

} // namespace vod
