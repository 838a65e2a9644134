// The kit's controls and content views: label, text field, text view, button, bar button item,
// segmented control, date picker, spinner, image view and scroll view.
//
// Controls send actions for events (a tap, a value change, an edit) to targets; targets are held
// weakly. Programmatic changes (setText, setSelectedSegmentIndex) send no action: only input through
// uikit::Input does, as on a device.
//
// Thread safety: main queue only (checked in debug builds).
#pragma once

#include "platform/uikit/View.h"

#include <chrono>
#include <map>

namespace vod::uikit {

class Image;

enum class ControlEvent { TouchUpInside, ValueChanged, EditingChanged };

class Control : public View {
 public:
  using View::View;

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);

  void addTarget(std::function<void()> action, ControlEvent event);
  // A weakly held target's member function, skipped once the target is gone.
  template <class T>
  void addTarget(const std::shared_ptr<T>& target, void (T::*action)(), ControlEvent event) {
    std::weak_ptr<T> weak = target;
    addTarget(
        [weak, action] {
          if (auto strong = weak.lock()) ((*strong).*action)();
        },
        event);
  }
  // Runs the actions registered for `event`, in registration order.
  void sendActionsForControlEvents(ControlEvent event);

 private:
  bool enabled_ = true;
  std::multimap<ControlEvent, std::function<void()>> actions_;
};

class Label : public View {
 public:
  using View::View;
  const std::string& text() const { return text_; }
  void setText(std::string text);
  // The most lines the label lays out and shows (0, the default: as many as its text needs); a
  // text cut by it ends in an ellipsis (uikit::wrapText). The text itself stays whole.
  size_t numberOfLines() const { return numberOfLines_; }
  void setNumberOfLines(size_t lines);
  std::string describe() const override;

 private:
  std::string text_;
  size_t numberOfLines_ = 0;
};

// A one-line field: its text holds no line break. Each one it is given ("\r\n", "\n", a lone "\r",
// U+2028 or U+2029, by setText, typing or an edit) becomes a space, what the field draws in its
// place, so that what is kept and sent is what was shown.
class TextField : public Control {
 public:
  using Control::Control;
  const std::string& text() const { return text_; }
  // Sets the text; the caret goes to its end and any selection is dropped.
  void setText(std::string text);
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string placeholder);
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool secure);
  // Selects the whole text: the next typing replaces it.
  void selectAll();
  bool hasSelection() const { return selectedAll_; }
  // Inserts typed text at the caret (replacing a selection). Used by uikit::Input.
  void insertText(std::string_view typed);
  // The backspace key: drops a selection, else the last character (one UTF-8 sequence). Used by
  // uikit::Input.
  void deleteBackward();
  // An edit of the text: its bytes [begin, end) become `replacement` (both ends clamped to the text
  // and moved back to the start of the UTF-8 sequence they fall in); the caret goes to the end of the
  // text and any selection is dropped. Used by uikit::Input.
  void replaceRange(size_t begin, size_t end, std::string_view replacement);

  bool canBecomeFirstResponder() const override { return isEnabled(); }
  std::string describe() const override;

 private:
  std::string text_;
  std::string placeholder_;
  bool secure_ = false;
  bool selectedAll_ = false;
};

class TextView : public View {
 public:
  using View::View;
  const std::string& text() const { return text_; }
  void setText(std::string text);
  bool isEditable() const { return editable_; }
  void setEditable(bool editable);
  void insertText(std::string_view typed);
  // Drops the last character (one UTF-8 sequence).
  void deleteBackward();
  // An edit of the text: its bytes [begin, end) become `replacement` (as TextField::replaceRange).
  void replaceRange(size_t begin, size_t end, std::string_view replacement);
  bool canBecomeFirstResponder() const override { return editable_; }
  std::string describe() const override;

 private:
  std::string text_;
  bool editable_ = true;
};

class Button : public Control {
 public:
  using Control::Control;
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  std::string describe() const override;

 private:
  std::string title_;
};

// A button of a navigation or tool bar. Here it is a view like any other, so that a scene can place
// it and the driver can find it by its outlet name.
class BarButtonItem : public Button {
 public:
  using Button::Button;
};

// Segments with titles; selectedSegmentIndex is -1 while none is selected.
class SegmentedControl : public Control {
 public:
  static constexpr int64_t kNoSegment = -1;
  explicit SegmentedControl(std::vector<std::string> titles = {}, Rect frame = {});
  const std::vector<std::string>& titles() const { return titles_; }
  int64_t numberOfSegments() const { return static_cast<int64_t>(titles_.size()); }
  int64_t selectedSegmentIndex() const { return selected_; }
  // An index outside the segments selects none (-1).
  void setSelectedSegmentIndex(int64_t index);
  std::string describe() const override;

 private:
  std::vector<std::string> titles_;
  int64_t selected_ = kNoSegment;
};

class DatePicker : public Control {
 public:
  using Clock = std::chrono::system_clock;
  using Control::Control;
  Clock::time_point date() const { return date_; }
  void setDate(Clock::time_point date);
  std::string describe() const override;

 private:
  Clock::time_point date_ = Clock::now();
};

// A spinner. Style 0 is the large white one, 1 the small white one, 2 the small gray one. While it
// hides when stopped (the default), stopping hides it and starting shows it; a stopped spinner that
// stops hiding shows again.
class ActivityIndicatorView : public View {
 public:
  enum class Style { WhiteLarge = 0, White = 1, Gray = 2 };
  using View::View;
  Style activityIndicatorViewStyle() const { return style_; }
  void setActivityIndicatorViewStyle(Style style);
  bool isAnimating() const { return animating_; }
  void startAnimating();
  void stopAnimating();
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides);
  std::string describe() const override;

 private:
  Style style_ = Style::White;
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
};

// An image view draws its picture as large as the view holds it in its proportions, centred.
class ImageView : public View {
 public:
  using View::View;
  const std::shared_ptr<const Image>& image() const { return image_; }
  void setImage(std::shared_ptr<const Image> image);
  // Where the picture is drawn, in the view's own coordinates (its top-left corner at 0, 0): the
  // whole view when it has no picture.
  Rect pictureRect() const;
  std::string describe() const override;

 private:
  std::shared_ptr<const Image> image_;
};

class ScrollView;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  // The subview that zooming scales; nullptr (the default) means the scroll view does not zoom.
  virtual std::shared_ptr<View> viewForZoomingInScrollView(ScrollView& scrollView) { return nullptr; }
  // Told once the zoom scale changed (setZoomScale: a person's zoom through Input::zoom).
  virtual void scrollViewDidZoom(ScrollView& scrollView) {}
};

// A scroll view that can zoom one of its subviews between its minimum and maximum scale, and moves
// what it zooms so that any part of it can be brought into view.
//
// The content is what the zoomed view draws, scaled by the zoom: for an image view its picture
// (ImageView::pictureRect), for any other view the view whole. The visible area is the scroll
// view's bounds less the content inset. The content offset is the point of the content shown at
// the visible area's top-left corner: along a direction where the content is larger than the
// visible area it lies between 0 and the content's size less the visible area's, so the content
// always covers the area; along one where it is smaller the content stands centred in the area
// (the offset is then negative). Every change of the zoom, the inset or the content (another
// picture) keeps the offset within those limits; at a zoom where the content fits, all of it is
// in view. The scroll view's other subviews stay where their frames put them.
class ScrollView : public View {
 public:
  using View::View;
  double minimumZoomScale() const { return minimumZoomScale_; }
  void setMinimumZoomScale(double scale);
  double maximumZoomScale() const { return maximumZoomScale_; }
  void setMaximumZoomScale(double scale);
  double zoomScale() const { return zoomScale_; }
  // Sets the scale clamped to [minimum, maximum]; ignored when the delegate gives no view to zoom.
  // Zooms about the middle of the visible area (see the next). Returns the scale now in force.
  double setZoomScale(double scale);
  // The same, about `anchor`, a point of the scroll view's own coordinates (its top-left corner at
  // 0, 0): the point of the content there stays there, as far as the offset's limits allow.
  double setZoomScale(double scale, Point anchor);
  // The view being zoomed (the delegate's answer), or nullptr.
  std::shared_ptr<View> zoomedView();

  // The content's size at the zoom in force (the scroll view's own size when nothing zooms).
  Size contentSize();
  // The content offset in force (see above); {0, 0} when nothing zooms.
  Point contentOffset();
  // Moves the content so that its point `offset` is shown at the visible area's top-left corner,
  // kept within the limits above. Returns the offset now in force.
  Point setContentOffset(Point offset);
  // The room at the edges that something drawn over the scroll view takes (a desktop window's scroll
  // bars): the content scrolls that much further, so that all of it can be brought out from under
  // it. Set by the renderer that draws it; none by default.
  const EdgeInsets& contentInset() const { return contentInset_; }
  void setContentInset(const EdgeInsets& inset);
  // The visible area, in the scroll view's own coordinates.
  Rect visibleRect() const;
  // Where `subview` is drawn, in the scroll view's own coordinates: the zoomed view scaled by the
  // zoom and placed so that its content lies at the content offset; any other subview at its frame.
  Rect frameShownOf(const View& subview);

  void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ScrollViewDelegate> delegate() const { return delegate_.lock(); }
  std::string describe() const override;

 private:
  // The content at zoom 1 within the zoomed view, in the zoomed view's own coordinates.
  static Rect contentWithin(const View& zoomed);
  // `offset` kept within the limits for a content of `size`.
  Point limited(Point offset, Size size) const;

  double minimumZoomScale_ = 1;
  double maximumZoomScale_ = 1;
  double zoomScale_ = 1;
  Point contentOffset_;
  EdgeInsets contentInset_;
  std::weak_ptr<ScrollViewDelegate> delegate_;
};

} // namespace vod::uikit
