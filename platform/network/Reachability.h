// Reachability of a host: whether traffic to it could leave this machine now, and a callback when
// that changes.
//
// A target is made for a host name, given a callback, and scheduled on a run loop. Once scheduled,
// it works out its flags at once (resolving the name on a helper thread, then asking the kernel for
// a route to each address) and reports them; afterwards it watches the kernel's routing and
// address changes (rtnetlink) and reports the flags again whenever they differ from the last ones
// reported. "localhost", names ending in ".localhost" and IP literals need no resolution.
//
// Flags use the bit values below. On Linux only kReachabilityFlagReachable is ever set: there is no
// on-demand connection, and the kind of link is not told apart.
//
// Threading: the functions may be called from any thread; the callback runs on the run loop the
// target is scheduled on. After unschedule returns, the callback is not called again (if unschedule
// is called off the loop's thread while a callback runs, it waits for that callback to return).
// REQUIRES: a target is released once, and not while another thread still uses it.
#pragma once

#include <cstdint>

namespace vod {

class RunLoop;

using ReachabilityFlags = uint32_t;
inline constexpr ReachabilityFlags kReachabilityFlagReachable = 1u << 1;
inline constexpr ReachabilityFlags kReachabilityFlagConnectionRequired = 1u << 2;
inline constexpr ReachabilityFlags kReachabilityFlagConnectionOnTraffic = 1u << 3;
inline constexpr ReachabilityFlags kReachabilityFlagInterventionRequired = 1u << 4;
inline constexpr ReachabilityFlags kReachabilityFlagConnectionOnDemand = 1u << 5;
inline constexpr ReachabilityFlags kReachabilityFlagIsCellular = 1u << 18;

struct ReachabilityTarget;

using ReachabilityCallback = void (*)(ReachabilityTarget* target, ReachabilityFlags flags, void* info);

// A new target for `host`, or nullptr for a null or empty host.
ReachabilityTarget* reachabilityCreateWithName(const char* host);
// Sets (or with nullptr clears) the callback and its context. False for a null target.
bool reachabilitySetCallback(ReachabilityTarget* target, ReachabilityCallback callback, void* info);
// Starts watching on `loop`. False for a null target or one already scheduled.
bool reachabilityScheduleWithRunLoop(ReachabilityTarget* target, RunLoop* loop);
// Stops watching. False for a null target or one not scheduled on `loop`.
bool reachabilityUnscheduleFromRunLoop(ReachabilityTarget* target, RunLoop* loop);
// Unschedules when needed and frees the target.
void reachabilityRelease(ReachabilityTarget* target);

// The flags for `host` right now, computed on the calling thread (may block on name resolution).
ReachabilityFlags reachabilityFlagsForHost(const char* host);

} // namespace vod
