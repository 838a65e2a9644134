#include "app/Notices.h"

#include "app/SignedInUser.h"
#include "core/VODApp.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/ViewController.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <optional>
#include <utility>

namespace vod::app {
namespace {

// How often a notice whose screen would not take it looks again.
constexpr std::chrono::milliseconds kRetry{500};

struct Notice {
  std::string uid; // whose it is
  std::string title;
  std::string message;
};

// The notice on screen: its alert and the window it was shown in.
struct Shown {
  Notice notice;
  std::weak_ptr<uikit::AlertController> alert;
  std::weak_ptr<uikit::Window> window;
};

struct Queue {
  std::deque<Notice> waiting; // everybody's, in the order told
  std::weak_ptr<VODApp> app;  // the launch they were told under
  bool anyApp = false;        // whether one was
  std::optional<Shown> shown;
  bool lookScheduled = false;
  bool retryScheduled = false;
  bool observing = false;
};

Queue& queue() {
  static Queue notices;
  return notices;
}

void showNext();

void logNotShown(const Notice& notice, const char* why) {
  std::cout << "Not shown (" << why << "): " << notice.title << ": " << notice.message << std::endl;
}

std::function<std::string()>& uidSource() {
  static std::function<std::string()> source;
  return source;
}

// The signed-in user's uid; "" when nobody is, or no app is configured.
std::string currentUid() {
  if (uidSource()) return uidSource()();
  return VODApp::isDefaultAppConfigured() ? signedInUid() : std::string();
}

// Notices belong to the launch of the default app they were told under: a new one (the app started
// again) begins without them.
void followLaunch() {
  Queue& notices = queue();
  std::shared_ptr<VODApp> app = VODApp::isDefaultAppConfigured() ? VODApp::defaultApp() : nullptr;
  if (notices.anyApp && notices.app.lock() == app) return;
  if (notices.anyApp) {
    for (const Notice& notice : notices.waiting) logNotShown(notice, "the app was started again");
    notices.waiting.clear();
  }
  notices.anyApp = true;
  notices.app = app;
}

// Looks again in the next turn of the main queue, once the transition or the event running now
// is done (a screen replaced in the same turn as a notice is told, an alert closing).
void lookSoon() {
  Queue& notices = queue();
  if (notices.lookScheduled) return;
  notices.lookScheduled = true;
  DispatchQueue::main()->async([] {
    queue().lookScheduled = false;
    showNext();
  });
}

void retryLater() {
  Queue& notices = queue();
  if (notices.retryScheduled) return;
  notices.retryScheduled = true;
  DispatchQueue::main()->after(kRetry, [] {
    queue().retryScheduled = false;
    showNext();
  });
}

// Whether `alert` is one of `window`'s presentation layers.
bool onWindow(const std::shared_ptr<uikit::Window>& window,
              const std::shared_ptr<uikit::ViewController>& alert) {
  if (!window || !alert) return false;
  for (const auto& layer : window->presentationLayers())
    if (layer == alert) return true;
  return false;
}

// The shown notice's alert left the screen without the person closing it (the screen under it was
// replaced): it waits first in line, to be shown over what is on screen now. One whose person is no
// longer the signed-in user is taken off the screen and waits for them the same way. A window that
// is gone took the notice with it (the app is no longer on screen): it is only logged.
void checkShown() {
  Queue& notices = queue();
  if (!notices.shown) return;
  auto window = notices.shown->window.lock();
  auto alert = notices.shown->alert.lock();
  bool onScreen = onWindow(window, alert);
  if (onScreen && notices.shown->notice.uid == currentUid()) return;
  Notice notice = std::move(notices.shown->notice);
  notices.shown.reset();
  if (onScreen) alert->dismissViewControllerAnimated(false, nullptr);
  if (!window) {
    logNotShown(notice, "no window");
    return;
  }
  notices.waiting.push_front(std::move(notice));
}

void observeScreens() {
  Queue& notices = queue();
  if (notices.observing) return;
  notices.observing = true;
  // Any screen or alert that comes or goes may let a waiting notice be shown, or have taken the
  // shown one away.
  uikit::addAppearanceObserver([](uikit::ViewController&, bool) {
    Queue& notices = queue();
    if (notices.shown || !notices.waiting.empty()) lookSoon();
  });
}

void showNext() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  Queue& notices = queue();
  followLaunch();
  checkShown();
  if (notices.shown) return;
  // The first notice of the signed-in person; the others' wait for them.
  const std::string uid = currentUid();
  auto next = std::find_if(notices.waiting.begin(), notices.waiting.end(),
                           [&](const Notice& notice) { return notice.uid == uid; });
  if (next == notices.waiting.end()) return;
  auto window = uikit::Application::sharedApplication().keyWindow();
  std::shared_ptr<uikit::ViewController> top;
  if (window) {
    auto layers = window->presentationLayers();
    if (!layers.empty()) top = layers.back();
  }
  if (!top) {
    for (auto it = notices.waiting.begin(); it != notices.waiting.end();) {
      if (it->uid != uid) {
        ++it;
        continue;
      }
      logNotShown(*it, "no window");
      it = notices.waiting.erase(it);
    }
    return;
  }
  // One alert at a time: this one waits until the person has closed the one shown.
  if (std::dynamic_pointer_cast<uikit::AlertController>(top)) return;
  Notice notice = std::move(*next);
  notices.waiting.erase(next);
  auto alert = uikit::AlertController::alertControllerWithTitle(notice.title, notice.message,
                                                                uikit::AlertController::Style::Alert);
  std::weak_ptr<uikit::AlertController> weakAlert = alert;
  alert->addAction(uikit::AlertAction::actionWithTitle(
      "Cerrar", uikit::AlertAction::Style::Default, [weakAlert](uikit::AlertAction&) {
        // Read: the notice is done.
        Queue& notices = queue();
        if (notices.shown && notices.shown->alert.lock() == weakAlert.lock()) notices.shown.reset();
        lookSoon();
      }));
  top->presentViewController(alert, true, nullptr);
  // A screen that did not take it (it was on its way out) leaves it for the next look.
  if (top->presentedViewController() != alert) {
    notices.waiting.push_front(std::move(notice));
    retryLater();
    return;
  }
  notices.shown = Shown{std::move(notice), alert, window};
}

} // namespace

void tellPerson(const std::string& uid, const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  observeScreens();
  followLaunch();
  queue().waiting.push_back({uid, title, message});
  // Shown in the next turn, over the screen on top by then (one that replaces another in this
  // turn, say).
  lookSoon();
}

void setNoticesSignedInUidForTesting(std::function<std::string()> source) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uidSource() = std::move(source);
}

} // namespace vod::app
