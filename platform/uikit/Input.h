// Input: the one way user input enters the model, shared by the test driver and the Qt window.
//
// Every call returns true when the input was delivered and false when it was refused: while the
// application ignores interaction events, for a view that is hidden (or under a hidden view), for a
// view outside the top presentation layer (under an alert or a modal), for a disabled control, or for
// a target that does not exist (a segment, row, tab or action outside the range). A refused input
// runs nothing.
//
// A tap lands on a view: first every tap recogniser on the view and its superviews fires (innermost
// first); then, unless one of them cancels touches in the view, the view reacts itself: a button or
// bar button item sends its tap action, a text field or text view starts editing.
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/Alert.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/ImagePicker.h"
#include "platform/uikit/TableView.h"

#include <filesystem>

namespace vod::uikit {

class Input {
 public:
  Input() = delete;

  static bool tap(View& view);
  // Starts editing `field` and types `text` at its caret (replacing a selection).
  static bool type(TextField& field, std::string_view text);
  static bool type(TextView& view, std::string_view text);
  // The backspace key in `field` / `view`: starts editing and deletes backwards (see deleteBackward).
  static bool deleteBackward(TextField& field);
  static bool deleteBackward(TextView& view);
  // An edit made in the window's own editor (a paste, a cut, an input method's text, an undo, a key
  // typed at a caret that is not at the end): starts editing and puts `replacement` in place of the
  // text's bytes [begin, end) (see TextField::replaceRange). Refused as typing is.
  static bool replace(TextField& field, size_t begin, size_t end, std::string_view replacement);
  static bool replace(TextView& view, size_t begin, size_t end, std::string_view replacement);
  static bool selectSegment(SegmentedControl& control, int64_t index);
  static bool selectRow(TableView& table, const IndexPath& indexPath);
  static bool setDate(DatePicker& picker, DatePicker::Clock::time_point date);
  // Zooms to `scale`, clamped to the scroll view's limits, about the middle of what it shows, or
  // about `anchor` (a point of the scroll view's own coordinates: the wheel's pointer), whose point
  // of the content stays there (ScrollView::setZoomScale). Refused when nothing zooms.
  static bool zoom(ScrollView& scrollView, double scale);
  static bool zoom(ScrollView& scrollView, double scale, Point anchor);
  // Moves the zoomed content so that its point `offset` is shown at the top-left corner of what the
  // scroll view shows, within the content's limits (ScrollView::setContentOffset): a drag, a
  // scroll bar, a key. Refused when nothing zooms.
  static bool scroll(ScrollView& scrollView, Point offset);
  static bool selectTab(TabBarController& tabBar, int64_t index);
  // The navigation bar's back control. Refused while it is not offered.
  static bool back(NavigationController& navigation);
  static bool tapAlertAction(AlertController& alert, size_t index);
  // Hands the picker's camera source a picture file, or cancels it (CameraSource::deliverFile,
  // cancel). Refused when the picker waits for no picture or the file is not a picture.
  static bool pickPhoto(ImagePickerController& picker, const std::filesystem::path& file);
  static bool cancelPhoto(ImagePickerController& picker);

  // Whether input may reach `view` now (see above); `controller` likewise for controller-level input.
  static bool accepts(const View& view);
  static bool accepts(const ViewController& controller);
};

} // namespace vod::uikit
