/*
 * Turns a user's action into calls on the model, after checking that the action is possible now.
 * The input calls start with accepts, then test their target's own conditions, such as being
 * enabled, editable or in range. For controls, the change is applied before the event is sent, so
 * handlers see the new state. Nothing is stored here between calls.
 */
#include "platform/uikit/Input.h"

#include "platform/uikit/Application.h"

#include <algorithm>

namespace vod::uikit {
namespace {

bool interactionAllowed() {
  VOD_UIKIT_DCHECK_MAIN();
  return !Application::sharedApplication().isIgnoringInteractionEvents();
}

// A view that is not a Control counts as enabled, so only a disabled control stops the reaction to
// a tap.
bool enabledControl(const View& view) {
  auto control = dynamic_cast<const Control*>(&view);
  return !control || control->isEnabled();
}

} // namespace

bool Input::accepts(const View& view) {
  if (!interactionAllowed() || view.isHiddenInTree()) return false;
  // The key window decides whether the view is within reach; without one, no input is accepted.
  auto window = Application::sharedApplication().keyWindow();
  return window && window->acceptsInput(view);
}

bool Input::accepts(const ViewController& controller) {
  if (!interactionAllowed()) return false;
  auto window = Application::sharedApplication().keyWindow();
  if (!window) return false;
  auto chain = window->interactiveViewControllers();
  // Compared by identity: the controller itself must be in the window's list.
  return std::any_of(chain.begin(), chain.end(), [&](const auto& c) { return c.get() == &controller; });
}

bool Input::tap(View& view) {
  if (!accepts(view)) return false;
  // Holds the view through the whole tap, since an action may remove it from the tree and release
  // its last other owner.
  auto keep = view.shared_from_this();
  // Collected first: an action may change the tree.
  std::vector<std::shared_ptr<TapGestureRecognizer>> recognizers;
  // Starting at the view itself gives the innermost-first order. The list owns the recognisers, so
  // one removed by an earlier action is still valid and still gets its call.
  for (auto v = keep; v; v = v->superview())
    for (auto& r : v->gestureRecognizers()) recognizers.push_back(r);
  bool cancels = false;
  for (auto& r : recognizers) {
    r->fire();
    // One cancelling recogniser does not stop the others from firing; it only suppresses the
    // view's own reaction below.
    cancels = cancels || r->cancelsTouchesInView();
  }
  if (cancels) return true;
  // Read after the recognisers ran, so an action that disables the control also stops its own
  // reaction. A disabled button returns true if a superview has one recogniser, and false if there
  // is none on the whole path.
  if (!enabledControl(view)) return !recognizers.empty();
  if (auto button = dynamic_cast<Button*>(&view)) {
    button->sendActionsForControlEvents(ControlEvent::TouchUpInside);
  } else if (view.canBecomeFirstResponder()) {
    view.becomeFirstResponder();
  }
  // Also reached by a plain view that neither branch handled: the tap still counts as delivered.
  return true;
}

// Focus comes first, then the edit, then EditingChanged. The event is sent from here, and `keep`
// holds the field in case a handler releases it.
bool Input::type(TextField& field, std::string_view text) {
  if (!accepts(field) || !field.isEnabled()) return false;
  auto keep = field.shared_from_this();
  field.becomeFirstResponder();
  field.insertText(text);
  field.sendActionsForControlEvents(ControlEvent::EditingChanged);
  return true;
}

// A text view is tested for isEditable in place of isEnabled, and no control event is sent from
// here.
bool Input::type(TextView& view, std::string_view text) {
  if (!accepts(view) || !view.isEditable()) return false;
  view.becomeFirstResponder();
  view.insertText(text);
  return true;
}

bool Input::deleteBackward(TextField& field) {
  if (!accepts(field) || !field.isEnabled()) return false;
  auto keep = field.shared_from_this();
  field.becomeFirstResponder();
  field.deleteBackward();
  field.sendActionsForControlEvents(ControlEvent::EditingChanged);
  return true;
}

bool Input::deleteBackward(TextView& view) {
  if (!accepts(view) || !view.isEditable()) return false;
  view.becomeFirstResponder();
  view.deleteBackward();
  return true;
}

// With begin 2 and end 5, three bytes give way to the replacement; with begin equal to end, the
// text is inserted and nothing is removed.
bool Input::replace(TextField& field, size_t begin, size_t end, std::string_view replacement) {
  if (!accepts(field) || !field.isEnabled()) return false;
  auto keep = field.shared_from_this();
  field.becomeFirstResponder();
  field.replaceRange(begin, end, replacement);
  field.sendActionsForControlEvents(ControlEvent::EditingChanged);
  return true;
}

bool Input::replace(TextView& view, size_t begin, size_t end, std::string_view replacement) {
  if (!accepts(view) || !view.isEditable()) return false;
  view.becomeFirstResponder();
  view.replaceRange(begin, end, replacement);
  return true;
}

// With three segments, 0 to 2 are accepted, while -1 and 3 are refused, so input cannot ask for no
// selection. ValueChanged is sent even when the segment was already selected.
bool Input::selectSegment(SegmentedControl& control, int64_t index) {
  if (!accepts(control) || !control.isEnabled() || index < 0 || index >= control.numberOfSegments())
    return false;
  auto keep = control.shared_from_this();
  control.setSelectedSegmentIndex(index);
  control.sendActionsForControlEvents(ControlEvent::ValueChanged);
  return true;
}

bool Input::selectRow(TableView& table, const IndexPath& indexPath) {
  if (!accepts(table) || indexPath.row < 0 || indexPath.row >= table.numberOfRowsInSection(indexPath.section))
    return false;
  auto keep = table.shared_from_this();
  // The selection is only reported to the delegate. Without one the call still returns true,
  // because the row exists.
  if (auto delegate = table.delegate()) delegate->tableViewDidSelectRowAtIndexPath(table, indexPath);
  return true;
}

bool Input::setDate(DatePicker& picker, DatePicker::Clock::time_point date) {
  if (!accepts(picker) || !picker.isEnabled()) return false;
  auto keep = picker.shared_from_this();
  picker.setDate(date);
  // Sent whether or not the date differs from the one before.
  picker.sendActionsForControlEvents(ControlEvent::ValueChanged);
  return true;
}

bool Input::zoom(ScrollView& scrollView, double scale) {
  if (!accepts(scrollView) || !scrollView.zoomedView()) return false;
  scrollView.setZoomScale(scale);
  return true;
}

bool Input::zoom(ScrollView& scrollView, double scale, Point anchor) {
  if (!accepts(scrollView) || !scrollView.zoomedView()) return false;
  scrollView.setZoomScale(scale, anchor);
  return true;
}

bool Input::scroll(ScrollView& scrollView, Point offset) {
  if (!accepts(scrollView) || !scrollView.zoomedView()) return false;
  scrollView.setContentOffset(offset);
  return true;
}

bool Input::selectTab(TabBarController& tabBar, int64_t index) {
  // The cast keeps the comparison signed. Choosing the tab already selected is passed on like any
  // other.
  if (!accepts(tabBar) || index < 0 || index >= static_cast<int64_t>(tabBar.viewControllers().size()))
    return false;
  tabBar.setSelectedIndex(index);
  return true;
}

bool Input::back(NavigationController& navigation) {
  if (!accepts(navigation) || !navigation.showsBackButton()) return false;
  // False also when the button was offered but nothing was popped.
  return navigation.popViewControllerAnimated(true) != nullptr;
}

bool Input::tapAlertAction(AlertController& alert, size_t index) {
  if (!accepts(alert)) return false;
  // The index is not tested here; the result of performAction is what reports whether an action
  // ran.
  return alert.performAction(index);
}

bool Input::pickPhoto(ImagePickerController& picker, const std::filesystem::path& file) {
  if (!accepts(picker) || !picker.isWaitingForPicture()) return false;
  // Held locally, so the source outlives the call even if the delegate gives the picker another
  // one. With the headless source, finish and the delegate's pick method run before deliverFile
  // returns; true means the file was taken, not that it decoded.
  auto source = picker.cameraSource();
  return source && source->deliverFile(file);
}

bool Input::cancelPhoto(ImagePickerController& picker) {
  if (!accepts(picker) || !picker.isWaitingForPicture()) return false;
  auto source = picker.cameraSource();
  return source && source->cancel();
}

} // namespace vod::uikit
