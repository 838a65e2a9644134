#include "tests/app/qt/XDisplay.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramInPath.h"
#include "tests/support/XServerProcess.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <cstdlib>
#include <map>

namespace vod::qtui::testing {
namespace {

Display* asDisplay(void* display) {
  return static_cast<Display*>(display);
}

} // namespace

struct XServer::Process {
  std::unique_ptr<vod::testing::XServerProcess> server;
};

XServer& XServer::shared() {
  static XServer server; // stopped by its destructor when the program ends
  return server;
}

XServer::XServer() : process_(std::make_unique<Process>()) {
  const auto xvfbPath = vod::testing::programInPath("Xvfb");
  const auto setxkbmapPath = vod::testing::programInPath("setxkbmap");
  if (!xvfbPath || !setxkbmapPath) {
    whyNot_ = "Xvfb or setxkbmap is not installed (scripts/setup installs the xvfb package)";
    return;
  }
  const std::string setxkbmap = setxkbmapPath->string();
  const char* tmp = std::getenv("TMPDIR");
  const std::vector<std::string> environment = {"HOME=" + std::string(tmp ? tmp : "/tmp")};
  process_->server = std::make_unique<vod::testing::XServerProcess>(
      xvfbPath->string(),
      // -noreset: the server keeps its keyboard layout when its last client leaves (setxkbmap).
      std::vector<std::string>{"-noreset", "-screen", "0", "1024x900x24"}, environment,
      [&](const std::string& display) -> std::string {
        // The layout of a Spanish keyboard: ´ and ¨ are dead keys, ñ has a key of its own.
        vod::testing::ChildProcess layout({setxkbmap, "-display", display, "es"}, environment);
        if (layout.wait() != 0) return "setxkbmap could not set the Spanish layout: " + layout.err();
        return "";
      });
  if (!process_->server->running()) {
    whyNot_ = process_->server->whyNot();
    return;
  }
  display_ = process_->server->display();
}

XServer::~XServer() = default; // the server ends, and its display number is free again

XInput::XInput(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XInput::~XInput() {
  if (display_) XCloseDisplay(asDisplay(display_));
}

bool XInput::key(const std::string& keysym, const std::vector<std::string>& held) {
  Display* display = asDisplay(display_);
  if (!display) return false;
  const KeySym wanted = XStringToKeysym(keysym.c_str());
  const KeyCode code = wanted == NoSymbol ? 0 : XKeysymToKeycode(display, wanted);
  if (code == 0) return false;
  std::vector<std::string> modifiers = held;
  if (XkbKeycodeToKeysym(display, code, 0, 0) != wanted) {
    if (XkbKeycodeToKeysym(display, code, 0, 1) == wanted)
      modifiers.push_back("Shift_L");
    else if (XkbKeycodeToKeysym(display, code, 0, 2) == wanted)
      modifiers.push_back("ISO_Level3_Shift");
    else if (XkbKeycodeToKeysym(display, code, 0, 3) == wanted) {
      modifiers.push_back("Shift_L");
      modifiers.push_back("ISO_Level3_Shift");
    }
  }
  std::vector<KeyCode> down;
  for (const std::string& name : modifiers) {
    KeyCode modifier = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
    if (modifier == 0) return false;
    XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    ++keyEventsSent_;
    down.push_back(modifier);
  }
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  for (auto it = down.rbegin(); it != down.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  keyEventsSent_ += 2 + down.size();
  XSync(display, False);
  return true;
}

bool XInput::type(std::string_view text) {
  static const std::map<char, std::string> kNamed = {{' ', "space"}, {',', "comma"}, {'.', "period"},
                                                     {'-', "minus"}, {':', "colon"}, {';', "semicolon"},
                                                     {'@', "at"}};
  for (char c : text) {
    auto named = kNamed.find(c);
    std::string keysym = named != kNamed.end() ? named->second : std::string(1, c);
    if (!key(keysym)) return false;
  }
  return true;
}

void XInput::click(int x, int y, int button, int count, const std::vector<std::string>& held) {
  Display* display = asDisplay(display_);
  if (!display) return;
  std::vector<KeyCode> down;
  for (const std::string& name : held) {
    const KeyCode modifier = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
    if (modifier == 0) continue;
    XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    ++keyEventsSent_;
    down.push_back(modifier);
  }
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(display, unsigned(button), True, CurrentTime);
    XTestFakeButtonEvent(display, unsigned(button), False, CurrentTime);
  }
  for (auto it = down.rbegin(); it != down.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  keyEventsSent_ += down.size();
  XSync(display, False);
}

void XInput::moveTo(int x, int y) {
  Display* display = asDisplay(display_);
  if (!display) return;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
}

void XInput::button(int button, bool down) {
  Display* display = asDisplay(display_);
  if (!display) return;
  XTestFakeButtonEvent(display, unsigned(button), down ? True : False, CurrentTime);
  XSync(display, False);
}

bool XInput::closeWindow(unsigned long window) {
  Display* display = asDisplay(display_);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return sent != 0;
}

} // namespace vod::qtui::testing

namespace vod::qtui::testing {
namespace {

// The server starts while the program starts, before the suites make their threads, and the
// environment then tells Qt to use it: its xcb platform, that display, the compose input method,
// and a Spanish locale for the compose tables (unless LC_ALL chooses another). The suites' windows
// are on no desktop's session bus: a session bus address that leads nowhere keeps Qt's
// accessibility bridge, which a suite's accessibility queries start, from the person's desktop
// and from a bus started for the display on its own (libdbus would launch one for it, which would
// outlive the program). A suite that needs a bus sets its own.
const bool kServerBeforeMain = [] {
  XServer& server = XServer::shared();
  if (!server.running()) return false;
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vod-tests-no-session-bus", 1);
  ::setenv("QT_IM_MODULE", "compose", 1);
  if (!std::getenv("LC_ALL")) ::setenv("LC_CTYPE", "es_ES.UTF-8", 1);
  return true;
}();

} // namespace
} // namespace vod::qtui::testing
