/*
 * Keeps the state behind the controls and content views: setters store a value and report it
 * through changed(), and describe() renders it as text. Edits of text fields and text views share
 * byte-level helpers that keep UTF-8 sequences whole, while a text field also turns line breaks
 * into spaces. In the scroll view, the delegate names the zoomed view, its content and the zoom
 * scale give the content size, and limited() derives the permitted offset from that size and the
 * visible area.
 */
#include "platform/uikit/Controls.h"

#include "platform/uikit/Image.h"
#include "platform/uikit/TextMetrics.h"

#include <algorithm>
#include <vector>

namespace vod::uikit {
namespace {
std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// `at` clamped to the text and moved back to the start of the UTF-8 sequence it falls in.
size_t sequenceStart(const std::string& text, size_t at) {
  // An `at` equal to the size stays put, as there is no byte to test there. In "é" (bytes C3 A9),
  // 1 moves back to 0 and 2 stays 2.
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

void replaceBytes(std::string& text, size_t begin, size_t end, std::string_view replacement) {
  begin = sequenceStart(text, begin);
  // A reversed range becomes empty and turns into an insertion at `begin`. In "aéb", [2, 3) widens
  // to [1, 3) and replaces the whole "é", while [1, 2) shrinks to nothing and inserts before it.
  end = std::max(begin, sequenceStart(text, end));
  text.replace(begin, end - begin, replacement);
}

// The bytes of the line break at `at` of `text` ("\r\n", "\n", a lone "\r", U+2028 or U+2029),
// or 0 where there is none.
size_t lineBreakAt(std::string_view text, size_t at) {
  // `at` must be below the text's size, as it is indexed unchecked. The pair "\r\n" is tested
  // before a lone "\r" so that it counts as one break of 2 bytes.
  if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (text[at] == '\n') return 1;
  // substr shortens its result near the end of the text, so the comparison simply fails there
  // instead of reading past it.
  if (text.substr(at, kLineSeparator.size()) == kLineSeparator) return kLineSeparator.size();
  if (text.substr(at, kParagraphSeparator.size()) == kParagraphSeparator) return kParagraphSeparator.size();
  return 0;
}

bool holdsLineBreak(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at)
    if (lineBreakAt(text, at) > 0) return true;
  return false;
}

// `text` as a one-line field holds it: each line break is a space, as the field draws it.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (const size_t bytes = lineBreakAt(text, at)) {
      out.push_back(' ');
      // Skipping the whole break gives one space for each: "a\r\nb" becomes "a b".
      at += bytes;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

// Drops the last UTF-8 sequence: its continuation bytes (10xxxxxx) and the byte that leads them.
void dropLastCharacter(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  // Removes the lead byte, or a plain ASCII character: "aé" loses A9 in the loop and C3 here. A
  // combining accent is a sequence of its own, so it goes separately from its base letter.
  if (!text.empty()) text.pop_back();
}
} // namespace

void Control::setEnabled(bool enabled) {
  enabled_ = enabled;
  changed();
}

void Control::addTarget(std::function<void()> action, ControlEvent event) {
  VOD_UIKIT_DCHECK_MAIN();
  // An empty function is dropped, since calling one would throw. The multimap keeps equal keys in
  // insertion order, which gives the registration order when they run.
  if (action) actions_.emplace(event, std::move(action));
}

void Control::sendActionsForControlEvents(ControlEvent event) {
  VOD_UIKIT_DCHECK_MAIN();
  // Copied first: an action may add targets or release the control.
  std::vector<std::function<void()>> toRun;
  auto range = actions_.equal_range(event);
  for (auto it = range.first; it != range.second; ++it) toRun.push_back(it->second);
  // Holds the control until the last action returns, so it must be owned by a shared_ptr when this
  // is called. Targets added by an action wait for the next event, because only the copies run.
  auto keep = shared_from_this();
  for (auto& action : toRun) action();
}

void Label::setText(std::string text) {
  // An unchanged text stops here, so setting the same text again asks for no new layout.
  if (text == text_) return;
  text_ = std::move(text);
  changed();
  setNeedsLayout(); // the row holding the label follows its text
}

void Label::setNumberOfLines(size_t lines) {
  if (lines == numberOfLines_) return;
  numberOfLines_ = lines;
  changed();
  setNeedsLayout();
}

std::string Label::describe() const {
  return View::describe() + " text=" + quoted(text_);
}

void TextField::setText(std::string text) {
  // The one-line copy is built only when there is a break to replace; otherwise the string is
  // moved in as it is.
  text_ = holdsLineBreak(text) ? oneLine(text) : std::move(text);
  selectedAll_ = false;
  changed();
}

void TextField::setPlaceholder(std::string placeholder) {
  placeholder_ = std::move(placeholder);
  changed();
}

void TextField::setSecureTextEntry(bool secure) {
  secure_ = secure;
  changed();
}

void TextField::selectAll() {
  selectedAll_ = true;
  changed();
}

void TextField::insertText(std::string_view typed) {
  // A selection covers the whole text, so replacing it means clearing first. Without one, typing
  // goes at the end.
  if (selectedAll_) text_.clear();
  selectedAll_ = false;
  text_.append(oneLine(typed));
  changed();
}

void TextField::deleteBackward() {
  if (selectedAll_) {
    text_.clear();
  } else {
    dropLastCharacter(text_);
  }
  selectedAll_ = false;
  changed();
}

void TextField::replaceRange(size_t begin, size_t end, std::string_view replacement) {
  // The offsets count bytes of the text held now, before the replacement. The temporary from
  // oneLine() lives until the call returns, so the view passed on stays valid.
  replaceBytes(text_, begin, end, oneLine(replacement));
  selectedAll_ = false;
  changed();
}

std::string TextField::describe() const {
  // The mask has one asterisk per byte, not per character: a secure "é" prints as two.
  std::string out = View::describe() + " text=" + (secure_ ? std::string(text_.size(), '*') : quoted(text_));
  if (!placeholder_.empty()) out += " placeholder=" + quoted(placeholder_);
  if (!isEnabled()) out += " disabled";
  return out;
}

void TextView::setText(std::string text) {
  text_ = std::move(text);
  changed();
}

void TextView::setEditable(bool editable) {
  editable_ = editable;
  changed();
}

void TextView::insertText(std::string_view typed) {
  text_.append(typed);
  changed();
}

void TextView::deleteBackward() {
  dropLastCharacter(text_);
  changed();
}

void TextView::replaceRange(size_t begin, size_t end, std::string_view replacement) {
  // Unlike the text field, the replacement goes in unchanged, so line breaks are kept.
  replaceBytes(text_, begin, end, replacement);
  changed();
}

std::string TextView::describe() const {
  return View::describe() + " text=" + quoted(text_);
}

void Button::setTitle(std::string title) {
  title_ = std::move(title);
  changed();
}

std::string Button::describe() const {
  std::string out = View::describe() + " title=" + quoted(title_);
  if (!isEnabled()) out += " disabled";
  return out;
}

SegmentedControl::SegmentedControl(std::vector<std::string> titles, Rect frame)
    : Control(frame), titles_(std::move(titles)) {}

void SegmentedControl::setSelectedSegmentIndex(int64_t index) {
  // Out of range clears the selection instead of keeping the old one: with 3 segments, 2 is
  // accepted and 3 gives kNoSegment.
  selected_ = index >= 0 && index < numberOfSegments() ? index : kNoSegment;
  changed();
}

std::string SegmentedControl::describe() const {
  std::string out = View::describe() + " segments=[";
  for (size_t i = 0; i < titles_.size(); ++i) out += (i ? "|" : "") + titles_[i];
  return out + "] selected=" + std::to_string(selected_);
}

void DatePicker::setDate(Clock::time_point date) {
  date_ = date;
  changed();
}

std::string DatePicker::describe() const {
  // duration_cast truncates toward zero, so 1.9 seconds after the epoch prints as 1 and 1.9 before
  // it as -1.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date_.time_since_epoch()).count();
  return View::describe() + " date=" + std::to_string(seconds);
}

void ActivityIndicatorView::setActivityIndicatorViewStyle(Style style) {
  style_ = style;
  changed();
}

void ActivityIndicatorView::startAnimating() {
  animating_ = true;
  // Shown again only when stopping is what hides it; a spinner with hidesWhenStopped_ off keeps
  // whatever visibility its owner set.
  if (hidesWhenStopped_ && isHidden()) setHidden(false);
  changed();
}

void ActivityIndicatorView::stopAnimating() {
  animating_ = false;
  if (hidesWhenStopped_ && !isHidden()) setHidden(true);
  changed();
}

void ActivityIndicatorView::setHidesWhenStopped(bool hides) {
  hidesWhenStopped_ = hides;
  // While it is animating only the flag changes, and the next stopAnimating() acts on it.
  if (!animating_ && isHidden() != hides) setHidden(hides); // a stopped spinner shows only when it stays
  changed();
}

std::string ActivityIndicatorView::describe() const {
  return View::describe() + (animating_ ? " animating" : " stopped");
}

void ImageView::setImage(std::shared_ptr<const Image> image) {
  image_ = std::move(image);
  changed();
}

std::string ImageView::describe() const {
  if (!image_) return View::describe() + " image=none";
  return View::describe() + " image=" + std::to_string(image_->width()) + "x" +
         std::to_string(image_->height());
}

Rect ImageView::pictureRect() const {
  const Size bounds = frame().size;
  // Also keeps zero dimensions out of the divisions below.
  if (!image_ || image_->width() <= 0 || image_->height() <= 0) return Rect{{0, 0}, bounds};
  // As tall as the view where that leaves it no wider than the view, else as wide.
  const double width = double(image_->width()), height = double(image_->height());
  // A 400x200 picture in a 100x100 view first fits as 200x100, which is too wide, so it becomes
  // 100x50 and is centred at (0, 25).
  Size fitted{bounds.height * width / height, bounds.height};
  if (fitted.width > bounds.width) fitted = Size{bounds.width, bounds.width * height / width};
  return Rect{{(bounds.width - fitted.width) / 2, (bounds.height - fitted.height) / 2}, fitted};
}

void ScrollView::setMinimumZoomScale(double scale) {
  // The zoom in force is not clamped again here; new limits apply at the next setZoomScale().
  minimumZoomScale_ = scale;
  changed();
}

void ScrollView::setMaximumZoomScale(double scale) {
  maximumZoomScale_ = scale;
  changed();
}

std::shared_ptr<View> ScrollView::zoomedView() {
  auto delegate = delegate_.lock();
  // The delegate is asked on every call, so the answer can change between calls and is nullptr
  // once the delegate is gone.
  return delegate ? delegate->viewForZoomingInScrollView(*this) : nullptr;
}

Rect ScrollView::contentWithin(const View& zoomed) {
  if (auto image = dynamic_cast<const ImageView*>(&zoomed)) return image->pictureRect();
  return Rect{{0, 0}, zoomed.frame().size};
}

Size ScrollView::contentSize() {
  auto zoomed = zoomedView();
  if (!zoomed) return frame().size;
  const Size size = contentWithin(*zoomed).size;
  return Size{size.width * zoomScale_, size.height * zoomScale_};
}

Rect ScrollView::visibleRect() const {
  const Size size = frame().size;
  // Insets larger than the view give a size of 0, not a negative one. A 300x200 view with 20 at
  // the right and bottom leaves 280x180 at (0, 0).
  return Rect{{contentInset_.left, contentInset_.top},
              {std::max(0.0, size.width - contentInset_.left - contentInset_.right),
               std::max(0.0, size.height - contentInset_.top - contentInset_.bottom)}};
}

Point ScrollView::limited(Point offset, Size size) const {
  const Size visible = visibleRect().size;
  auto within = [](double wanted, double content, double room) {
    // Content 100 wide in a room of 300 gets offset -100, so it is drawn 100 in from the edge.
    // Handling this case first also keeps the clamp's bounds in order: content 500 in the same
    // room allows 0 to 200.
    if (content <= room) return (content - room) / 2; // centred
    return std::clamp(wanted, 0.0, content - room);
  };
  return Point{within(offset.x, size.width, visible.width), within(offset.y, size.height, visible.height)};
}

Point ScrollView::contentOffset() {
  if (!zoomedView()) return Point{};
  // Limited again on reading, because the zoomed view's picture or frame may have changed since
  // the offset was stored.
  return limited(contentOffset_, contentSize());
}

Point ScrollView::setContentOffset(Point offset) {
  if (!zoomedView()) return Point{};
  contentOffset_ = limited(offset, contentSize());
  changed();
  return contentOffset_;
}

void ScrollView::setContentInset(const EdgeInsets& inset) {
  contentInset_ = inset;
  // The inset changes the visible area and with it the offset's limits.
  if (zoomedView()) contentOffset_ = limited(contentOffset_, contentSize());
  changed();
}

double ScrollView::setZoomScale(double scale) {
  const Rect visible = visibleRect();
  return setZoomScale(scale, visible.center());
}

double ScrollView::setZoomScale(double scale, Point anchor) {
  if (!zoomedView()) return zoomScale_;
  // Taking the smaller of the two as the low bound keeps std::clamp valid even when the minimum is
  // set above the maximum.
  double low = std::min(minimumZoomScale_, maximumZoomScale_);
  const double before = zoomScale_;
  // The point of the content under the anchor, at zoom 1.
  const Point origin = visibleRect().origin;
  // Must be read before zoomScale_ changes, since contentOffset() depends on the scale.
  const Point offset = contentOffset();
  const Point under{(offset.x + anchor.x - origin.x) / before, (offset.y + anchor.y - origin.y) / before};
  zoomScale_ = std::clamp(scale, low, std::max(minimumZoomScale_, maximumZoomScale_));
  // contentSize() already uses the new scale here. For 300-wide content in a 300-wide area,
  // zooming from 1 to 2 about x = 150 gives under.x 150 and offset 150 * 2 - 150 = 150, within the
  // limit of 300.
  contentOffset_ = limited(
      Point{under.x * zoomScale_ - (anchor.x - origin.x), under.y * zoomScale_ - (anchor.y - origin.y)},
      contentSize());
  changed();
  // The delegate hears of it after scale and offset are both settled, and not at all when clamping
  // leaves the scale as it was.
  if (zoomScale_ != before)
    if (auto delegate = delegate_.lock()) delegate->scrollViewDidZoom(*this);
  return zoomScale_;
}

Rect ScrollView::frameShownOf(const View& subview) {
  auto zoomed = zoomedView();
  if (zoomed.get() != &subview) return subview.frame();
  const Rect content = contentWithin(subview);
  const Point origin = visibleRect().origin;
  const Point offset = contentOffset();
  const double scale = zoomScale_;
  // The content's own origin is scaled and subtracted so that the picture, not the view's corner,
  // lands at the offset. With a picture at (0, 25) in a 100x100 image view, zoom 2 and offset (50,
  // 0), the view is drawn at (-50, -50), sized 200x200.
  return Rect{
      {origin.x - offset.x - content.origin.x * scale, origin.y - offset.y - content.origin.y * scale},
      {subview.frame().size.width * scale, subview.frame().size.height * scale}};
}

std::string ScrollView::describe() const {
  // Prints the stored offset, which may differ from contentOffset() until the limits are next
  // applied to it.
  return View::describe() + " zoom=" + std::to_string(zoomScale_) +
         " offset=" + std::to_string(contentOffset_.x) + "," + std::to_string(contentOffset_.y);
}

} // namespace vod::uikit
