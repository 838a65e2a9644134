// The reporters' registrations: what the interface and the engine learn of them without naming
// them. VODARegisterReporters makes the screen-view reporter the interface's source of screen
// parameters, follows screens through the UI kit, installs the app-delegate proxy at start, keeps
// the launch link, and adds the reporters' start-up steps to the engine (purchases, sessions,
// then search ads).
//
// Thread safety: may be called from any thread, any number of times.
#pragma once

namespace vod {

void VODARegisterReporters();

} // namespace vod
