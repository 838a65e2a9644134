// The base of the widgets that mirror a view (ViewWidgets.cpp, TextFieldEditor.h, TextViewEditing.h): the
// view, held weakly, and the delivery of a person's input to the model; and what each of them reads
// a view with (its texts and colours as Qt's, the border the app set on an editor).
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include "platform/uikit/Input.h"
#include "platform/uikit/Types.h"

#include <QColor>
#include <QMouseEvent>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace vod::uikit {
class View;
} // namespace vod::uikit

namespace vod::qtui {

// A UTF-8 text as Qt's string.
inline QString toQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class Binding {
 public:
  virtual ~Binding() = default;
  // Reads the view into the widget (texts, state, pictures). Geometry is the host's.
  virtual void refresh() = 0;
  // Whether the host mirrors the view's subviews as child widgets (false: the widget draws them).
  virtual bool mirrorsSubviews() const { return true; }
  // The widget the subviews' widgets go into; nullptr: the widget itself.
  virtual QWidget* subviewParent() { return nullptr; }
};

// A colour of the kit as Qt's.
QColor toQColor(const uikit::Color& color);

template <class Base> class Bound : public Base, public Binding {
 public:
  Bound(std::shared_ptr<uikit::View> view, std::function<void()> afterInput)
      : view_(view), afterInput_(std::move(afterInput)) {}

 protected:
  template <class T> std::shared_ptr<T> view() const { return std::dynamic_pointer_cast<T>(view_.lock()); }
  // Runs one input on the model, then lets the widget and the window follow it (also when the
  // input was refused: the widget returns to what the model says).
  template <class F> void deliver(F&& input) {
    input();
    refresh();
    if (afterInput_) afterInput_();
  }
  // A click on an editor of a `Model`: a tap on the model first; true (and the editor takes focus,
  // to place its caret) only when the tap was delivered.
  template <class Model> bool tappedToEdit(QMouseEvent* event) {
    auto v = view<Model>();
    if (!v) return false;
    bool delivered = false;
    deliver([&] { delivered = uikit::Input::tap(*v); });
    if (!delivered) {
      event->accept();
      return false;
    }
    this->setFocus(Qt::MouseFocusReason);
    return true;
  }

 private:
  std::weak_ptr<uikit::View> view_;
  std::function<void()> afterInput_;
};

// The border the app set on a field (a light frame, or the red of a field that is empty or wrong),
// drawn by the editor in place of its usual frame; without one the editor keeps its usual frame.
// `type` is the editor's class name for its style sheet. The style sheet is set only when the
// border changes.
void showBorder(QWidget& editor, const char* type, const uikit::View& view);

} // namespace vod::qtui
