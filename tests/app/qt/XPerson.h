// A person at the X server's keyboard and mouse (XDisplay.h), for the suites that drive the window
// under Qt's xcb platform: clicks at a widget's points, keys typed one at a time as a person types
// them, Spanish text typed on the Spanish layout (its accents with the dead keys), and a field's
// menu. Each waits until Qt has taken what the server delivered.
#pragma once

#include "tests/app/qt/XDisplay.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace vod::qtui::testing {

// Counts the key and button events the X server delivered to this program, as Qt's xcb platform
// takes them (before its input method sees them). Qt asks for the pointer's events through the
// input extension, whose events come as generic ones naming their kind; a server without it sends
// the core ones.
class XKeyEventCounter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type == "xcb_generic_event_t") {
      const auto* bytes = static_cast<const uint8_t*>(message);
      const uint8_t kind = bytes[0] & 0x7f;
      if (kind == 2 || kind == 3) ++seen;        // a key's press or release
      if (kind == 4 || kind == 5) ++buttonsSeen; // a button's press or release
      if (kind == 35) {                          // a generic event: its kind at byte 8
        uint16_t generic = 0;
        std::memcpy(&generic, bytes + 8, sizeof generic);
        if (generic == 4 || generic == 5) ++buttonsSeen; // the input extension's press or release
      }
    }
    return false;
  }
  size_t seen = 0;
  size_t buttonsSeen = 0;
};

// Where Qt last saw the pointer move to (on the screen), as it hands the moves to its widgets.
class PointerWatch : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseMove)
      last = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
    return QObject::eventFilter(watched, event);
  }
  QPoint last{-1, -1};
};

class XPerson {
 public:
  explicit XPerson(const std::string& display) : input_(display) {
    QCoreApplication::instance()->installNativeEventFilter(&keys_);
    QCoreApplication::instance()->installEventFilter(&pointer_);
  }
  ~XPerson() {
    QCoreApplication::instance()->removeEventFilter(&pointer_);
    QCoreApplication::instance()->removeNativeEventFilter(&keys_);
  }
  XPerson(const XPerson&) = delete;
  XPerson& operator=(const XPerson&) = delete;
  bool ready() const { return input_.open(); }
  XInput& input() { return input_; }

  // Lets Qt deliver what it has taken from the X server (each key and button sent is taken before
  // this is called: key() and click() wait for it) and what it posted as it did, then waits until
  // `done`, 5 s at most; `wait` ms first where a case needs a pause of its own.
  static bool settle(
      const std::function<bool()>& done = [] { return true; }, int wait = 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
    if (wait > 0) QTest::qWait(wait);
    return QTest::qWaitFor(done, 5000);
  }
  void click(QWidget* widget, QPoint at, int button = 1, int count = 1,
             const std::vector<std::string>& held = {}) {
    // A window just shown (a message box, a menu) is mapped by the server a moment later; a click
    // sent before would fall on whatever lies beneath it.
    (void)QTest::qWaitForWindowExposed(widget->window(), 5000);
    QPoint global = widget->mapToGlobal(at);
    const size_t before = keys_.buttonsSeen;
    input_.click(global.x(), global.y(), button, count, held);
    if (!held.empty()) taken();
    // Each click's press and release taken by Qt, however long a busy machine takes to deliver
    // them (a click on another client's window is never seen here: that wait ends at its limit).
    (void)QTest::qWaitFor([&] { return keys_.buttonsSeen >= before + 2 * size_t(count); }, 5000);
    settle();
  }
  void clickMiddleOf(QWidget* widget) { click(widget, widget->rect().center()); }
  // Drags with the left button from `from` to `to` (points of the screen) in `steps` moves, each
  // taken by Qt before the next, and lets go there; false when Qt did not take one of them.
  bool drag(QPoint from, QPoint to, int steps = 6) {
    input_.moveTo(from.x(), from.y());
    input_.button(1, true);
    if (!settle([] { return QGuiApplication::mouseButtons() & Qt::LeftButton; }, 0)) return false;
    for (int i = 1; i <= steps; ++i) {
      const QPoint at = from + (to - from) * i / steps;
      input_.moveTo(at.x(), at.y());
      if (!settle([&] { return pointer_.last == at; }, 0)) return false;
    }
    input_.button(1, false);
    return settle([] { return QGuiApplication::mouseButtons() == Qt::NoButton; }, 0);
  }
  // Keys one at a time, as a person types them, each taken whole by Qt before the next is sent: Qt
  // queues a plain key's event but hands the text an input method composed at once, so keys that
  // reached it in one burst could reach the field out of order.
  void keys(std::initializer_list<const char*> names, const std::vector<std::string>& held = {}) {
    for (const char* name : names) ASSERT_NO_FATAL_FAILURE(key(name, held));
    settle();
  }
  void keys(const std::vector<const char*>& names, const std::vector<std::string>& held = {}) {
    for (const char* name : names) ASSERT_NO_FATAL_FAILURE(key(name, held));
    settle();
  }
  // Types `text` key by key on the Spanish layout: a letter with an acute accent or a diaeresis as
  // its dead key and the letter, ñ and ¿ on their own keys.
  void typeText(std::string_view text) {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> kComposed = {
        {"á", {"dead_acute", "a"}},
        {"é", {"dead_acute", "e"}},
        {"í", {"dead_acute", "i"}},
        {"ó", {"dead_acute", "o"}},
        {"ú", {"dead_acute", "u"}},
        {"Á", {"dead_acute", "A"}},
        {"É", {"dead_acute", "E"}},
        {"Í", {"dead_acute", "I"}},
        {"Ó", {"dead_acute", "O"}},
        {"Ú", {"dead_acute", "U"}},
        {"ü", {"dead_diaeresis", "u"}},
        {"Ü", {"dead_diaeresis", "U"}},
        {"ñ", {"ntilde"}},
        {"Ñ", {"Ntilde"}},
        {"¿", {"questiondown"}},
    };
    for (size_t at = 0; at < text.size();) {
      bool done = false;
      for (const auto& [letter, sequence] : kComposed)
        if (text.substr(at, letter.size()) == letter) {
          for (const std::string& name : sequence) ASSERT_NO_FATAL_FAILURE(key(name));
          at += letter.size();
          done = true;
          break;
        }
      if (done) continue;
      ASSERT_TRUE(input_.type(text.substr(at, 1))) << text.substr(at, 1);
      ASSERT_TRUE(taken()) << text.substr(at, 1);
      ++at;
    }
    settle();
  }
  // One key (see keys), taken by Qt before this returns.
  void key(const std::string& name, const std::vector<std::string>& held = {}) {
    ASSERT_TRUE(input_.key(name, held)) << name;
    ASSERT_TRUE(taken()) << name;
  }
  // Opens the editor's menu with the right button and clicks its entry `action` (its object name:
  // "edit-paste", "select-all"...); false when the entry is not enabled (the menu is then closed
  // with Escape).
  bool menu(QWidget* editor, const char* action) {
    click(editor, QPoint(40, 12), 3);
    if (!QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 5000)) return false;
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!popup) return false;
    QAction* entry = nullptr;
    for (QAction* candidate : popup->actions())
      if (candidate->objectName() == action) entry = candidate;
    if (!entry || !entry->isEnabled()) {
      input_.key("Escape");
      settle([] { return QApplication::activePopupWidget() == nullptr; });
      return false;
    }
    click(popup, popup->actionGeometry(entry).center());
    return settle([] { return QApplication::activePopupWidget() == nullptr; });
  }

 private:
  // Waits until Qt has taken every key event sent, then lets it deliver what it queued of them.
  bool taken() {
    const size_t sent = input_.keyEventsSent();
    const bool all = QTest::qWaitFor([&] { return keys_.seen >= sent; }, 5000);
    QCoreApplication::processEvents();
    return all;
  }

  XInput input_;
  XKeyEventCounter keys_;
  PointerWatch pointer_;
};

// Whether `box` (a dialog or a message box: a window of its own) lies wholly within `area`, its
// frame included; else what the two are.
inline ::testing::AssertionResult boxWithin(const QWidget& box, const QRect& area, const char* what) {
  const QRect shown = box.frameGeometry();
  if (area.contains(shown)) return ::testing::AssertionSuccess();
  auto text = [](const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " + std::to_string(r.x()) +
           "," + std::to_string(r.y());
  };
  return ::testing::AssertionFailure() << box.metaObject()->className() << " " << text(shown)
                                       << " is not within " << what << " " << text(area);
}

// Whether `box` lies wholly within the window `host`.
inline ::testing::AssertionResult withinWindow(const QWidget& box, const QWidget& host) {
  return boxWithin(box, host.geometry(), "the window");
}

// Whether `box` lies where every box over the window `host` must: wholly within the available area
// of the screen, and within the window where the window is wholly on the screen.
inline ::testing::AssertionResult placedOverWindow(const QWidget& box, const QWidget& host) {
  const QRect screen = host.screen()->availableGeometry();
  ::testing::AssertionResult onScreen = boxWithin(box, screen, "the screen's available area");
  if (!onScreen || !screen.contains(host.frameGeometry())) return onScreen;
  return withinWindow(box, host);
}

} // namespace vod::qtui::testing
