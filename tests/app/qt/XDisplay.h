// A real X server for the suites that need the desktop's own input paths: Xvfb on a display number
// of the program's own (XServerProcess.h), listening on the abstract local socket only, with a
// Spanish keyboard layout (dead keys for the accents), started before main so that Qt's xcb
// platform opens it; and a person's keys and mouse sent to it through the XTEST extension, which
// the server delivers to the focused window as it delivers a real keyboard's and mouse's. Qt then
// routes them as on a desktop: its compose input method (the one a plain desktop loads) turns a
// dead key and a letter into the accented letter, a right click opens a field's menu, the middle
// button pastes the X selection.
//
// No X types here: Xlib's macros clash with Qt's names, so Xlib is only in XDisplay.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vod::qtui::testing {

// The suite's X server: started once, while the program starts (and then the environment tells Qt
// to use it); stopped when the program ends.
class XServer {
 public:
  static XServer& shared();
  // Whether it runs; else why not (say it in a skip).
  bool running() const { return !display_.empty(); }
  const std::string& whyNot() const { return whyNot_; }
  const std::string& display() const { return display_; } // ":N"

  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer();

 private:
  XServer();
  struct Process;
  std::unique_ptr<Process> process_;
  std::string display_;
  std::string whyNot_;
};

// Keys and mouse buttons sent through XTEST. Each call sends its events and flushes them; the
// server delivers them in order, and the test then waits for Qt to have handled them.
class XInput {
 public:
  explicit XInput(const std::string& display);
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;
  bool open() const { return display_ != nullptr; }

  // Presses and releases the key that gives `keysym` (an X keysym name: "a", "dead_acute",
  // "Left", "BackSpace"), with Shift or AltGr where the layout puts it on that level, while the
  // `held` modifiers ("Control_L", "Shift_L") are down. False when the layout has no such key.
  bool key(const std::string& keysym, const std::vector<std::string>& held = {});
  // The key presses and releases sent so far (modifiers included).
  size_t keyEventsSent() const { return keyEventsSent_; }
  // Types a text of letters, digits, spaces and ",.-:;@" key by key.
  bool type(std::string_view text);
  // A click (or `count` of them, as a double click) of `button` (1 left, 2 middle, 3 right) at a
  // point of the screen, while the `held` modifiers ("Shift_L") are down.
  void click(int x, int y, int button = 1, int count = 1, const std::vector<std::string>& held = {});
  // Moves the pointer to a point of the screen (buttons held stay held), and presses (`down`) or
  // releases `button` where the pointer is: a drag, event by event.
  void moveTo(int x, int y);
  void button(int button, bool down);
  // Asks the X window `window` (a widget's winId()) to close, as a window manager does when a
  // person clicks its close button: a WM_PROTOCOLS message holding WM_DELETE_WINDOW, sent to it.
  bool closeWindow(unsigned long window);

 private:
  void* display_ = nullptr; // Display*
  size_t keyEventsSent_ = 0;
};

} // namespace vod::qtui::testing
