/*
 * Builds the two editor widgets and hands them back as plain QWidget pointers, hiding the concrete
 * classes.
 */
#include "app/qt/TextEditors.h"

#include "app/qt/TextFieldEditor.h"
#include "app/qt/TextViewEditor.h"

#include <utility>

namespace vod::qtui {

QWidget* makeTextFieldEditor(const std::shared_ptr<uikit::View>& view, std::function<void()> afterInput) {
  // No parent is passed, so the caller must give the widget one or delete it.
  return new TextFieldEditor(view, std::move(afterInput));
}

QWidget* makeTextViewEditor(const std::shared_ptr<uikit::View>& view, std::function<void()> afterInput) {
  return new TextViewEditor(view, std::move(afterInput));
}

} // namespace vod::qtui
