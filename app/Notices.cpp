#include "app/Notices.h"

#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/ViewController.h"

#include <chrono>
#include <deque>
#include <iostream>
#include <utility>

namespace vod::app {
namespace {

// How often a notice waiting behind another alert looks again.
constexpr std::chrono::milliseconds kRetry{500};

struct Notice {
  std::string title;
  std::string message;
};

struct Queue {
  std::deque<Notice> waiting;
  bool retryScheduled = false;
};

Queue& queue() {
  static Queue notices;
  return notices;
}

void showNext();

void retryLater() {
  Queue& notices = queue();
  if (notices.retryScheduled) return;
  notices.retryScheduled = true;
  DispatchQueue::main()->after(kRetry, [] {
    queue().retryScheduled = false;
    showNext();
  });
}

void showNext() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  Queue& notices = queue();
  if (notices.waiting.empty()) return;
  auto window = uikit::Application::sharedApplication().keyWindow();
  std::shared_ptr<uikit::ViewController> top;
  if (window) {
    auto layers = window->presentationLayers();
    if (!layers.empty()) top = layers.back();
  }
  if (!top) {
    for (const Notice& notice : notices.waiting)
      std::cout << "Not shown (no window): " << notice.title << ": " << notice.message << std::endl;
    notices.waiting.clear();
    return;
  }
  // One alert at a time: this one waits until the person has closed the one shown.
  if (std::dynamic_pointer_cast<uikit::AlertController>(top)) {
    retryLater();
    return;
  }
  Notice notice = std::move(notices.waiting.front());
  notices.waiting.pop_front();
  auto alert = uikit::AlertController::alertControllerWithTitle(notice.title, notice.message,
                                                                uikit::AlertController::Style::Alert);
  alert->addAction(uikit::AlertAction::actionWithTitle("Cerrar", uikit::AlertAction::Style::Default,
                                                       [](uikit::AlertAction&) { showNext(); }));
  top->presentViewController(alert, true, nullptr);
  // A screen that did not take it (it was on its way out) leaves it for the next look.
  if (top->presentedViewController() != alert) {
    notices.waiting.push_front(std::move(notice));
    retryLater();
  }
}

} // namespace

void tellPerson(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  queue().waiting.push_back({title, message});
  showNext();
}

} // namespace vod::app
