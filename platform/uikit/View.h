// View: one node of the headless widget tree.
//
// A view has a frame, a centre, a hidden flag, a background colour, a layer (border and corner), an
// ordered list of subviews (the last one on top), tap recognisers and a name: the outlet name the
// screen knows it by, through which the driver and the renderer find it. Every change bumps the view's
// revision and the kit's model revision. Views hold their subviews; a subview knows its superview
// by a plain back-reference that the superview clears when it lets the subview go or is destroyed,
// so a subview added while its superview is still being made (a cell adding its buttons in its
// constructor, before any shared pointer owns it) has its superview from the start: taps reach it
// and its hidden state and window are those of the tree it lies in.
//
// First responder: at most one view of the process edits at a time (a text field or text view);
// endEditing on a view resigns it when it lies in that view's subtree.
//
// Views are made with std::make_shared (a view hands out shared and weak references to itself).
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/Types.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod::uikit {

class View;

// The layer of a view: border width, corner radius and border colour.
class Layer {
 public:
  explicit Layer(View& owner) : owner_(owner) {}
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double width);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  const Color& borderColor() const { return borderColor_; }
  void setBorderColor(const Color& color);

 private:
  View& owner_;
  double borderWidth_ = 0;
  double cornerRadius_ = 0;
  Color borderColor_ = Color::blackColor();
};

// A tap recogniser: calls its action when a tap lands on its view or inside it. When it cancels
// touches in the view (the default), the tapped control does not also get the tap.
class TapGestureRecognizer {
 public:
  explicit TapGestureRecognizer(std::function<void()> action) : action_(std::move(action)) {}
  // A recogniser whose target is held weakly, as targets are: the action is skipped once the target
  // is gone.
  template <class T>
  static std::shared_ptr<TapGestureRecognizer> make(const std::shared_ptr<T>& target, void (T::*action)()) {
    std::weak_ptr<T> weak = target;
    return std::make_shared<TapGestureRecognizer>([weak, action] {
      if (auto strong = weak.lock()) ((*strong).*action)();
    });
  }

  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
  void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
  void fire() const {
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
  bool cancelsTouchesInView_ = true;
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const Rect& frame() const { return frame_; }
  void setFrame(const Rect& frame);
  Point center() const { return frame_.center(); }
  // Moves the frame so that its centre is `center`; the size stays.
  void setCenter(const Point& center);

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // True when this view or one of its superviews is hidden.
  bool isHiddenInTree() const;

  const std::optional<Color>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> color);
  bool clipsToBounds() const { return clipsToBounds_; }
  void setClipsToBounds(bool clips);

  Layer& layer() { return layer_; }
  const Layer& layer() const { return layer_; }

  // The outlet name ("txtCorreo"); empty for unnamed views.
  const std::string& name() const { return name_; }
  void setName(std::string name);

  // Adds `view` on top of the subviews, taking it from its former superview. Adding a subview it
  // already has moves it to the top. Adding the view itself or one of its ancestors is ignored.
  void addSubview(const std::shared_ptr<View>& view);
  // Takes the view out of its superview; nothing happens when it has none.
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // The superview; nullptr when there is none, and also while the superview is still being made
  // (not yet owned by a shared pointer). The tree walks below need no shared superview.
  std::shared_ptr<View> superview() const;
  // The topmost ancestor (the view itself when it has no superview).
  const View& rootView() const;
  bool isDescendantOfView(const View& other) const;
  // The first view named `name` in this subtree, depth first, the view itself first.
  std::shared_ptr<View> viewWithName(std::string_view name);

  void addGestureRecognizer(std::shared_ptr<TapGestureRecognizer> recognizer);
  const std::vector<std::shared_ptr<TapGestureRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }

  // First responder. canBecomeFirstResponder is false for plain views; fields and text views say yes.
  virtual bool canBecomeFirstResponder() const { return false; }
  bool becomeFirstResponder();
  bool resignFirstResponder();
  bool isFirstResponder() const;
  // Resigns the first responder when it is this view or lies below it. Returns true when there is
  // then no first responder in the subtree. `force` is accepted for the callers' sake.
  bool endEditing(bool force);

  // Bumped by every change of this view.
  uint64_t revision() const { return revision_; }

  // The type name for dumps ("Label") and one line of this view's own state for the driver's dump.
  std::string typeName() const { return className(typeid(*this)); }
  virtual std::string describe() const;

  // Called by the kit before the view's controller appears: tables load their rows the first time.
  virtual void layoutIfNeeded();

  // A layout places this view's subviews (a screen's rows, a cell's lines). Setting one runs it at
  // once; it runs again whenever a subview is added to or removed from this view, and whenever a
  // label below it changes its text (the nearest layout above the label runs), so that rows follow
  // their texts. A layout only sets frames; it never holds this view itself.
  using LayoutFunction = std::function<void(View& view)>;
  void setLayout(LayoutFunction layout);
  bool hasLayout() const { return static_cast<bool>(layout_); }
  // Runs the nearest layout of this view or its superviews (nothing when there is none).
  void setNeedsLayout();

 protected:
  // Every mutation ends here: checks the main queue and bumps the revisions.
  void changed();

 private:
  friend class Layer;
  Rect frame_;
  bool hidden_ = false;
  bool clipsToBounds_ = false;
  std::optional<Color> backgroundColor_;
  Layer layer_;
  std::string name_;
  std::vector<std::shared_ptr<View>> subviews_;
  View* superview_ = nullptr; // cleared by the superview when it lets this view go or is destroyed
  std::vector<std::shared_ptr<TapGestureRecognizer>> recognizers_;
  uint64_t revision_ = 0;
  LayoutFunction layout_;
  bool layingOut_ = false;

  void runLayout();
};

// The view that is first responder now, or nullptr.
std::shared_ptr<View> currentFirstResponder();

} // namespace vod::uikit
