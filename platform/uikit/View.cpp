/*
 * Keeps the tree of views consistent and makes its changes visible to whoever polls the revisions.
 * A setter stores its value and then calls changed, which bumps the kit's counter and the view's
 * own; a layer does the same through its owner. Adding or removing a subview updates both
 * directions of the link before the superview's layout runs, so the layout sees the finished tree.
 * Editing state lies outside the tree, in one weak reference that the first-responder methods
 * share.
 */
#include "platform/uikit/View.h"

#include <algorithm>

namespace vod::uikit {
namespace {
std::weak_ptr<View> gFirstResponder; // main queue only

std::string formatNumber(double value) {
  std::string text = std::to_string(value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}
} // namespace

void Layer::setBorderWidth(double width) {
  borderWidth_ = width;
  owner_.changed();
}

void Layer::setCornerRadius(double radius) {
  cornerRadius_ = radius;
  owner_.changed();
}

void Layer::setBorderColor(const Color& color) {
  borderColor_ = color;
  owner_.changed();
}

View::View(Rect frame) : frame_(frame), layer_(*this) {}

View::~View() {
  for (auto& child : subviews_)
    if (child && child->superview_ == this) child->superview_ = nullptr; // a subview held elsewhere lives on
}

void View::changed() {
  detail::noteChange();
  ++revision_;
}

void View::setFrame(const Rect& frame) {
  frame_ = frame;
  changed();
}

void View::setCenter(const Point& center) {
  // A 100 by 40 frame centred on (200, 100) gets its origin at (150, 80).
  frame_.origin = {center.x - frame_.size.width / 2, center.y - frame_.size.height / 2};
  changed();
}

void View::setHidden(bool hidden) {
  hidden_ = hidden;
  changed();
}

bool View::isHiddenInTree() const {
  for (const View* v = this; v; v = v->superview_)
    if (v->hidden_) return true;
  return false;
}

void View::setBackgroundColor(std::optional<Color> color) {
  backgroundColor_ = color;
  changed();
}

void View::setClipsToBounds(bool clips) {
  clipsToBounds_ = clips;
  changed();
}

void View::setName(std::string name) {
  name_ = std::move(name);
  changed();
}

void View::addSubview(const std::shared_ptr<View>& view) {
  // Refusing an ancestor keeps the tree free of cycles, which would make the upward walks endless.
  if (!view || view.get() == this || isDescendantOfView(*view)) return;
  auto keep = view; // removing from the old superview may drop its last other reference
  // Also runs when this view is already the superview: the child leaves the list and is appended
  // again, so it is not listed twice.
  view->removeFromSuperview();
  subviews_.push_back(keep);
  keep->superview_ = this;
  keep->changed();
  changed();
  if (layout_) runLayout();
}

std::shared_ptr<View> View::superview() const {
  return superview_ ? superview_->weak_from_this().lock() : nullptr;
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  // The superview's list may hold the last reference; without this one the erase could destroy the
  // view in the middle of its own method.
  auto keep = shared_from_this();
  auto keepParent = parent->weak_from_this().lock(); // none while the superview is being made
  auto& list = parent->subviews_;
  list.erase(std::remove(list.begin(), list.end(), keep), list.end());
  superview_ = nullptr;
  parent->changed();
  changed();
  if (parent->layout_) parent->runLayout();
}

const View& View::rootView() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return *v;
}

bool View::isDescendantOfView(const View& other) const {
  for (const View* v = this; v; v = v->superview_)
    if (v == &other) return true;
  return false;
}

std::shared_ptr<View> View::viewWithName(std::string_view name) {
  if (name_ == name) return shared_from_this();
  for (auto& child : subviews_)
    if (auto found = child->viewWithName(name)) return found;
  return nullptr;
}

void View::addGestureRecognizer(std::shared_ptr<TapGestureRecognizer> recognizer) {
  if (!recognizer) return;
  recognizers_.push_back(std::move(recognizer));
  changed();
}

bool View::becomeFirstResponder() {
  VOD_UIKIT_DCHECK_MAIN();
  if (!canBecomeFirstResponder()) return false;
  auto current = gFirstResponder.lock();
  if (current.get() == this) return true;
  // The old responder resigns before the reference moves, since resigning does nothing for a view
  // that is no longer the recorded one.
  if (current) current->resignFirstResponder();
  gFirstResponder = weak_from_this();
  changed();
  return true;
}

bool View::resignFirstResponder() {
  VOD_UIKIT_DCHECK_MAIN();
  if (gFirstResponder.lock().get() != this) return true;
  gFirstResponder.reset();
  changed();
  return true;
}

bool View::isFirstResponder() const {
  return gFirstResponder.lock().get() == this;
}

bool View::endEditing(bool) {
  VOD_UIKIT_DCHECK_MAIN();
  auto current = gFirstResponder.lock();
  if (current && current->isDescendantOfView(*this)) current->resignFirstResponder();
  return true;
}

std::string View::describe() const {
  std::string out = typeName();
  if (!name_.empty()) out += " \"" + name_ + "\"";
  out += " frame=(" + formatNumber(frame_.origin.x) + "," + formatNumber(frame_.origin.y) + "," +
         formatNumber(frame_.size.width) + "," + formatNumber(frame_.size.height) + ")";
  if (hidden_) out += " hidden";
  if (layer_.borderWidth() > 0) out += " border=" + formatNumber(layer_.borderWidth());
  if (isFirstResponder()) out += " editing";
  return out;
}

void View::layoutIfNeeded() {
  // Walks a copy because a child's override may change this view's subviews, which would
  // invalidate the iterators.
  for (auto& child : std::vector<std::shared_ptr<View>>(subviews_)) child->layoutIfNeeded();
}

void View::setLayout(LayoutFunction layout) {
  VOD_UIKIT_DCHECK_MAIN();
  layout_ = std::move(layout);
  if (layout_) runLayout();
}

void View::setNeedsLayout() {
  VOD_UIKIT_DCHECK_MAIN();
  // The walk starts at this view and stops at the first layout found; layouts further up do not
  // run.
  for (View* v = this; v; v = v->superview_)
    if (v->layout_) {
      v->runLayout();
      return;
    }
}

void View::runLayout() {
  if (layingOut_) return;              // a layout's own changes do not lay out again
  // shared_from_this would throw for a view that no shared pointer owns yet.
  auto keep = weak_from_this().lock(); // none while the view is still being made
  layingOut_ = true;
  auto layout = layout_; // a layout may replace itself
  layout(*this);
  layingOut_ = false;
}

std::shared_ptr<View> currentFirstResponder() {
  return gFirstResponder.lock();
}

} // namespace vod::uikit
