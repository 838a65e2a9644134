// Small builders the screens share: named views (the outlet names tests and the
// Qt window find them by), buttons wired to a screen's action through a weak reference, the
// tap-to-dismiss recogniser, a row label shown on first use and the light grey rounded border.
//
// Thread safety: main queue only, like the screens.
#pragma once

#include "platform/uikit/Controls.h"
#include "platform/uikit/ViewController.h"

#include <memory>
#include <string>

namespace vod::app {

template <class T> std::shared_ptr<T> namedView(const std::string& name) {
  auto view = std::make_shared<T>();
  view->setName(name);
  return view;
}

// A button (or bar button) titled `title` that runs `(screen.*action)()` while the screen lives.
template <class Screen, class ButtonType = uikit::Button>
std::shared_ptr<ButtonType> screenButton(Screen& screen, const std::string& name, const std::string& title,
                                         void (Screen::*action)()) {
  auto button = namedView<ButtonType>(name);
  button->setTitle(title);
  std::weak_ptr<uikit::ViewController> weak = screen.weak_from_this();
  button->addTarget(
      [weak, action] {
        if (auto self = std::static_pointer_cast<Screen>(weak.lock())) ((*self).*action)();
      },
      uikit::ControlEvent::TouchUpInside);
  return button;
}

// A tap on the screen's background ends editing (closes the keyboard); taps still reach controls.
template <class Screen> void installKeyboardDismissal(Screen& screen) {
  std::weak_ptr<uikit::ViewController> weak = screen.weak_from_this();
  auto recognizer = std::make_shared<uikit::TapGestureRecognizer>([weak] {
    if (auto self = weak.lock()) self->view()->endEditing(true);
  });
  recognizer->setCancelsTouchesInView(false);
  screen.view()->addGestureRecognizer(recognizer);
}

// A row's label shows `text`; it joins the row's view `cell` the first time.
inline void showLabel(const std::shared_ptr<uikit::Label>& label, const std::string& text,
                      uikit::View& cell) {
  if (!label) return;
  label->setText(text);
  if (!label->superview()) cell.addSubview(label);
}

// Border width 1.0, corner radius 5.0, colour (0.9, 0.9, 0.9, 1.0).
inline void lightBorder(uikit::View& view) {
  view.layer().setBorderWidth(1.0);
  view.layer().setCornerRadius(5.0);
  view.layer().setBorderColor(uikit::Color{0.9, 0.9, 0.9, 1.0});
}

} // namespace vod::app
