// The reporters' registrations: what the engine learns of them without naming them.
// VODARegisterReporters follows screens through the UI kit, keeps the launch link, and adds the
// reporters' start-up steps to the engine (purchases, sessions, then search ads). The interface,
// which stands above the reporters, calls it when it registers, and takes the screen-view
// reporter's screen parameters and the app-delegate proxy itself.
//
// Thread safety: may be called from any thread, any number of times.
#pragma once

namespace vod {

void VODARegisterReporters();

} // namespace vod
