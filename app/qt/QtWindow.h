// runQtWindow: shows the headless UI kit's key window to a person, in a Qt window.
//
// It makes the Qt application (or uses the one the process has), drives the platform's main run loop
// from inside Qt's event loop (no second thread), calls `launch` on the main queue (which sets up the
// key window, for instance through applicationMain's delegate), shows the host window and runs until
// the last window closes or requestQuit() is called. Returns the event loop's exit code.
//
// useQtMainLoop() makes applicationMain run its main loop this way: the launch applicationMain
// queues runs in the first turn, closing the window, any quit of the application or SIGINT/SIGTERM
// terminates the app (the delegate hears applicationWillTerminate once), and termination closes the
// window. No window can refuse it: an alert that only a person's choice closes still ends with the
// app.
//
// The platform is Qt's: QT_QPA_PLATFORM=offscreen draws nothing, xcb opens a real window.
//
// Thread safety: call on the process's first thread, once.
#pragma once

#include <functional>

namespace vod::qtui {

int runQtWindow(int argc, char** argv, const std::function<void()>& launch);
// Ends runQtWindow's event loop, whatever its windows show. Main queue.
void requestQuit();

// Installs Qt as applicationMain's main-loop runner. `argc` and `argv` must outlive applicationMain.
void useQtMainLoop(int& argc, char** argv);

} // namespace vod::qtui
