#include "app/qt/HostWindow.h"

#include "app/PictureRefusal.h"
#include "app/qt/ViewWidgets.h"
#include "platform/threads/LogSink.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/Input.h"
#include "platform/uikit/TextMetrics.h"

#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QTranslator>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

namespace vod::qtui {
namespace {

using namespace vod::uikit;

template <class T> std::shared_ptr<T> innermost(const std::vector<std::shared_ptr<ViewController>>& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (auto found = std::dynamic_pointer_cast<T>(*it)) return found;
  return nullptr;
}

// The screen `window` lies on mostly (the one its frame overlaps most), else the one Qt gives it.
QScreen* screenOf(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  QScreen* most = nullptr;
  qint64 mostArea = 0;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect common = screen->geometry().intersected(frame);
    const qint64 area = qint64(common.width()) * qint64(common.height());
    if (area > mostArea) {
      most = screen;
      mostArea = area;
    }
  }
  if (!most) most = window.screen();
  return most ? most : QGuiApplication::primaryScreen();
}

// What a window manager adds round `widget` (a window of its own): its title bar and borders, where
// Qt knows them (none before the window is shown, nor without a window manager).
QMargins frameMarginsOf(const QWidget& widget) {
  const QRect frame = widget.frameGeometry();
  const QRect inner = widget.geometry();
  return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                  frame.bottom() - inner.bottom());
}

// The frame a box over `window` has or will have: its own once known, else the window's (a box gets
// the same title bar and borders).
QMargins boxFrame(const QWidget& box, const QWidget& window) {
  const QMargins own = frameMarginsOf(box);
  return own.isNull() ? frameMarginsOf(window) : own;
}

// The room a box opened over `window` may take: the window's size less a margin on each side, and
// no more than the screen's available area; less the frame the box gets (the window's, see
// boxFrame) in each.
constexpr int kBoxInset = 10;
QSize roomWithin(const QWidget& window) {
  const QMargins frame = frameMarginsOf(window);
  const QSize framed(frame.left() + frame.right(), frame.top() + frame.bottom());
  QSize room = window.size() - QSize(2 * kBoxInset, 2 * kBoxInset) - framed;
  if (QScreen* screen = screenOf(window)) room = room.boundedTo(screen->availableGeometry().size() - framed);
  return room;
}

// Moves `box` (a window of its own, over `window`) so that it stands centred over `window` where it
// fits, frame and all: kept within the window, and always wholly within the available area of the
// screen the window is mostly on (a window partly off the screen would take a box centred on it
// along). One larger than the area starts at its left and top edges. Qt alone centres a box over
// its parent and keeps it on the screen, not over the window.
void placeWithin(QWidget& box, const QWidget& window) {
  const QMargins frame = boxFrame(box, window);
  QRect outer(QPoint(0, 0), box.size().grownBy(frame));
  outer.moveCenter(window.frameGeometry().center());
  auto keepWithin = [&outer](const QRect& area) {
    outer.moveRight(std::min(outer.right(), area.right()));
    outer.moveBottom(std::min(outer.bottom(), area.bottom()));
    outer.moveLeft(std::max(outer.left(), area.left()));
    outer.moveTop(std::max(outer.top(), area.top()));
  };
  keepWithin(window.geometry());
  if (QScreen* screen = screenOf(window)) keepWithin(screen->availableGeometry());
  box.move(outer.topLeft()); // a window's position is its frame's
}

// Swallows a person's input everywhere in the application while interaction events are ignored.
class InputFilter : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
      if (Application::sharedApplication().isIgnoringInteractionEvents()) return true;
      break;
    default:
      break;
    }
    return QObject::eventFilter(watched, event);
  }
};

// An alert's title or message: the kit's lines of its text (uikit::wrapTextWith, as labels break
// theirs) at the width it is given, in its own font, each line centred and laid out as a label's
// (drawTextLines: in its paragraph's direction). It is as tall as all its lines at that width
// (height for width), and paints only those in sight, so a text of any length lays out once and
// scrolls at the cost of what shows. The QLabel's text is the whole text, as given.
//
// Its preferred size is that of its lines at `width`, the width the alert gives its texts, and not
// at the width it has now: before the alert's layout places it, that is none of the alert's.
class AlertText : public QLabel {
 public:
  AlertText(const std::string& text, const QFont& font, int width, QWidget* parent)
      : QLabel(parent), text_(text), width_(width) {
    setFont(font);
    setText(toQString(text));
    font_ = font == QApplication::font() ? labelTextFont() : measuredFont(font);
    // Its height follows its width; it may be given less than its lines, as a scroll area does.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    return static_cast<int>(std::ceil(lines(width).size().height));
  }
  QSize sizeHint() const override { return QSize(width_, heightForWidth(width_)); }
  QSize minimumSizeHint() const override { return QSize(0, 0); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setClipRect(event->rect());
    drawTextLines(painter, QPointF(0, 0), width(), text_, lines(width()), font(), true);
  }

 private:
  // The widths of `font`, each cluster measured once (a bounded cache).
  static uikit::TextFont measuredFont(const QFont& font) {
    auto metrics = std::make_shared<QFontMetricsF>(font);
    auto widths = std::make_shared<std::unordered_map<std::string, double>>();
    uikit::TextFont out;
    out.lineHeight = metrics->height();
    out.advance = [metrics, widths](std::string_view cluster) {
      if (widths->size() >= 8192) widths->clear();
      auto [found, added] = widths->try_emplace(std::string(cluster), 0.0);
      if (added) found->second = metrics->horizontalAdvance(toQString(found->first));
      return found->second;
    };
    return out;
  }
  // The lines at `width`. The last two widths asked for are kept: the alert measures its texts at
  // their full width and, when they scroll, at the width the scroll bar leaves, and a long text's
  // lines take a while to break.
  const uikit::WrappedText& lines(int width) const {
    width = std::max(1, width);
    for (Wrapped& kept : wrapped_)
      if (kept.width == width) return kept.text;
    std::swap(wrapped_[0], wrapped_[1]);
    wrapped_[0] = {width, uikit::wrapTextWith(text_, width, 0, font_)};
    return wrapped_[0].text;
  }

  struct Wrapped {
    int width = -1;
    uikit::WrappedText text;
  };
  std::string text_;
  int width_;
  uikit::TextFont font_;
  mutable Wrapped wrapped_[2];
};

// The action that Escape and a window's close button take in `alert`, as a desktop's message box
// picks its escape button: the cancel-style action; else the one action that has no handler (it
// only closes the alert: the app's "Cancelar" and "Cerrar"); else the action of an alert of one
// action. None in any other alert.
std::optional<size_t> closingAction(const AlertController& alert) {
  const auto& actions = alert.actions();
  for (size_t i = 0; i < actions.size(); ++i)
    if (actions[i]->style() == AlertAction::Style::Cancel) return i;
  std::optional<size_t> plain;
  size_t plainCount = 0;
  for (size_t i = 0; i < actions.size(); ++i)
    if (!actions[i]->handler()) {
      plain = i;
      ++plainCount;
    }
  if (plainCount == 1) return plain;
  if (actions.size() == 1) return 0;
  return std::nullopt;
}

// The action that Return in one of `alert`'s fields taps, as Return accepts a desktop's input
// dialog: the one action that is neither cancel-style nor destructive ("Finalizar"), where the alert
// has exactly one such action. None in any other alert.
std::optional<size_t> returnAction(const AlertController& alert) {
  const auto& actions = alert.actions();
  std::optional<size_t> found;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i]->style() == AlertAction::Style::Cancel ||
        actions[i]->style() == AlertAction::Style::Destructive)
      continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// An action's button in an alert. Return and Enter (the keypad's) press it while it has the focus,
// whatever modifiers are held, as they press the focused button of a desktop's dialog; Space presses
// it as it presses any button. Qt's own choice of a default button is off (autoDefault): the alert
// draws as its default the one button Return presses, and only while it does (markReturnTarget).
class AlertButton : public QPushButton {
 public:
  AlertButton(const QString& text, QWidget* parent) : QPushButton(text, parent) { setAutoDefault(false); }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      click();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
};

// An alert as a dialog: the title drawn in the body (the offscreen platform draws no window title),
// the message, the fields and the actions' buttons in the order added. Escape and the dialog's
// close button tap its closing action (closingAction); an alert with none offers no close button
// and ignores Escape. An alert with fields opens with the keyboard focus in its first field, so that
// what is typed at once goes there, and Return in a field taps its return action (returnAction),
// where it has one; Return or Enter on a focused button presses that button (AlertButton). Tab and
// Shift+Tab go round the fields and buttons as in a desktop's input dialog and message box: texts
// that fit have nothing to scroll and take no stop, so that an alert without fields opens with the
// focus on its first button (a desktop's message box focuses its accepting button instead); texts
// that scroll do, so that the keys scroll them. The button Return presses is drawn as the dialog's
// default one from the moment the alert opens, as a desktop's message box or input dialog draws
// its default button, and the mark goes with the focus: the focused button, or the return action's
// while a field has the focus; none while the focus is on a text that scrolls, where Return presses
// nothing.
//
// The dialog fits the window whatever its texts hold: it is kAlertWidth wide (the actions share that
// width), its texts wrap as labels' do, and, where they need more height than the window leaves, they
// scroll (the wheel, the scroll bar, the keys once focused) above the fields and actions, which stay
// in sight.
class AlertDialog : public QDialog {
 public:
  static constexpr int kAlertWidth = 300;
  static constexpr int kMostHeight = HostWindow::kHeight - 2 * 40;

  AlertDialog(const std::shared_ptr<AlertController>& alert, QWidget* parent,
              std::function<void()> afterInput)
      : QDialog(parent), alert_(alert), afterInput_(std::move(afterInput)) {
    setWindowTitle(toQString(alert->title()));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    auto* texts = new QWidget;
    auto* inTexts = new QVBoxLayout(texts);
    inTexts->setContentsMargins(0, 0, 0, 0);
    QFont bold = QApplication::font();
    bold.setBold(true);
    const QMargins margins = layout->contentsMargins();
    const int textWidth = kAlertWidth - margins.left() - margins.right();
    auto* title = new AlertText(alert->title(), bold, textWidth, texts);
    title->setObjectName("alertTitle");
    title->setVisible(!alert->title().empty());
    inTexts->addWidget(title);
    auto* message = new AlertText(alert->message(), QApplication::font(), textWidth, texts);
    message->setObjectName("alertMessage");
    message->setVisible(!alert->message().empty());
    inTexts->addWidget(message);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("alertTexts");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(texts);
    layout->addWidget(scroll);
    for (auto& field : alert->textFields()) {
      QWidget* edit = makeWidget(field, afterInput_);
      edit->setParent(this);
      edit->setMinimumHeight(28);
      layout->addWidget(edit);
      fields_.push_back(edit);
      // The field taps the return action itself (with any modifiers held, as the field hands on
      // Return); the tap closes the dialog, so that QDialog, handed the key after it, finds its
      // default button hidden and presses nothing more.
      if (auto* line = qobject_cast<QLineEdit*>(edit))
        connect(line, &QLineEdit::returnPressed, this, [this] {
          auto shown = alert_.lock();
          if (!shown) return;
          if (std::optional<size_t> index = returnAction(*shown)) tap(*index);
        });
    }
    // The dialog gives the focus, as it opens, to the widget the window last had it in.
    if (!fields_.empty()) fields_.front()->setFocus(Qt::OtherFocusReason);
    auto* row = new QHBoxLayout;
    const auto& actions = alert->actions();
    for (size_t i = 0; i < actions.size(); ++i) {
      auto* button = new AlertButton(toQString(actions[i]->title()), this);
      button->setObjectName(toQString("alertAction" + std::to_string(i)));
      button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed); // the row's share, whatever the title
      if (actions[i]->style() == AlertAction::Style::Destructive) button->setStyleSheet("color: #d0021b;");
      connect(button, &QPushButton::clicked, [this, i] { tap(i); });
      row->addWidget(button);
    }
    layout->addLayout(row);
    // The texts take the height they need at the alert's width, up to what the fields and actions
    // leave; only then do they scroll, with the scroll bar always there (the lines then break at the
    // width it leaves, and the scroll range ends where they end).
    scroll->setFixedHeight(0);
    const int others = layout->sizeHint().height();
    const int needed = texts->heightForWidth(textWidth);
    const int room = std::max(0, kMostHeight - others);
    scroll->setVerticalScrollBarPolicy(needed > room ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    if (needed <= room) scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFixedHeight(std::min(needed, room));
    setFixedSize(kAlertWidth, others + scroll->height());
    // An alert that nothing closes but its actions offers no close button (a window manager then
    // shows none).
    if (!closingAction(*alert))
      setWindowFlags((windowFlags() & ~Qt::WindowCloseButtonHint) | Qt::CustomizeWindowHint |
                     Qt::WindowTitleHint);
    // Without a field, the focus goes where the window's first activation would put it: the first
    // stop of the Tab round (a text that scrolls, else the first button). Given before the dialog
    // shows, as a field's is, it reaches the button as the dialog shows, so that the button is
    // marked as Return's (markReturnTarget) from its first paint; given by the activation, it came
    // after that paint.
    if (fields_.empty())
      for (QWidget* at = nextInFocusChain(); at != this; at = at->nextInFocusChain())
        if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabled() && at->isVisibleTo(this)) {
          at->setFocus(Qt::OtherFocusReason);
          break;
        }
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this] { markReturnTarget(); });
  }
  // Deleting the dialog deletes its focused button after the dialog's own members are gone, and the
  // focus that leaves it then would mark a button of a dialog half taken apart.
  ~AlertDialog() override { disconnect(focusWatch_); }

  void refresh() {
    for (auto* field : fields_)
      if (auto* binding = bindingOf(field)) binding->refresh();
    if (auto alert = alert_.lock()) {
      const auto& actions = alert->actions();
      for (size_t i = 0; i < actions.size(); ++i)
        if (auto* button = findChild<QPushButton*>(toQString("alertAction" + std::to_string(i))))
          button->setEnabled(actions[i]->isEnabled());
    }
    markReturnTarget();
  }

  // Escape and the close button: the closing action's tap; nothing in an alert without one.
  void reject() override {
    auto alert = alert_.lock();
    if (!alert) return;
    if (std::optional<size_t> index = closingAction(*alert)) tap(*index);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    if (QWidget* parent = parentWidget()) placeWithin(*this, *parent->window());
  }

 private:
  // Draws as the default button the one Return presses now, and no other: the focused button, else
  // the return action's (enabled) while the focus is in a field.
  void markReturnTarget() {
    QWidget* focus = focusWidget();
    QPushButton* target = dynamic_cast<AlertButton*>(focus);
    if (!target && focus && std::any_of(fields_.begin(), fields_.end(), [focus](QWidget* field) {
          return field == focus || field->isAncestorOf(focus);
        }))
      if (auto alert = alert_.lock())
        if (std::optional<size_t> index = returnAction(*alert))
          target = findChild<QPushButton*>(toQString("alertAction" + std::to_string(*index)));
    if (target && !target->isEnabled()) target = nullptr;
    for (QPushButton* button : findChildren<QPushButton*>())
      if (button->isDefault() != (button == target)) button->setDefault(button == target);
  }

  void tap(size_t index) {
    if (auto alert = alert_.lock()) Input::tapAlertAction(*alert, index);
    if (afterInput_) afterInput_();
  }

  std::weak_ptr<AlertController> alert_;
  std::function<void()> afterInput_;
  std::vector<QWidget*> fields_;
  QMetaObject::Connection focusWatch_;
};

// Hides a dialog now and deletes it once the event that closed it (a click on its own button) is
// over.
void closeLater(QDialog* dialog) {
  dialog->hide();
  dialog->deleteLater();
}

} // namespace

MainLoopBridge::MainLoopBridge()
    : scope_(RunLoop::main()),
      notifier_(std::make_unique<QSocketNotifier>(RunLoop::main().descriptor(), QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { turn(); });
}

MainLoopBridge::~MainLoopBridge() = default;

void MainLoopBridge::turn() {
  RunLoop::main().runOnce();
  if (afterTurn_) afterTurn_();
}

HostWindow::HostWindow(MainLoopBridge& bridge) : bridge_(bridge) {
  setFixedSize(kWidth, kHeight);
  setWindowTitle("Tavorin Quilo");
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  setAutoFillBackground(true);

  topBar_ = new QWidget(this);
  topBar_->setObjectName("topBar");
  topBar_->setGeometry(0, 0, kWidth, kTopBarHeight);
  topBar_->setAutoFillBackground(true);
  QPalette barPalette = topBar_->palette();
  barPalette.setColor(QPalette::Window, QColor(247, 247, 247));
  topBar_->setPalette(barPalette);
  back_ = new QPushButton(QString::fromUtf8("\u2039 Atrás"), topBar_);
  back_->setObjectName("backButton");
  back_->setFlat(true);
  back_->setGeometry(4, 10, 90, kTopBarHeight - 20);
  connect(back_, &QPushButton::clicked, [this] {
    if (auto navigation = navigation_.lock()) Input::back(*navigation);
    sync();
  });
  title_ = new QLabel(topBar_);
  title_->setObjectName("title");
  title_->setAlignment(Qt::AlignCenter);
  title_->setGeometry(96, 0, kWidth - 192, kTopBarHeight);
  QFont titleFont = title_->font();
  titleFont.setBold(true);
  title_->setFont(titleFont);

  content_ = new QWidget(this);
  content_->setObjectName("content");
  content_->setGeometry(0, kTopBarHeight, kWidth, kHeight - kTopBarHeight - kTabBarHeight);

  tabBar_ = new QWidget(this);
  tabBar_->setObjectName("tabBar");
  tabBar_->setGeometry(0, kHeight - kTabBarHeight, kWidth, kTabBarHeight);
  tabBar_->setAutoFillBackground(true);
  tabBar_->setPalette(barPalette);
  auto* tabs = new QHBoxLayout(tabBar_);
  tabs->setContentsMargins(0, 0, 0, 0);
  tabBar_->hide();

  filter_ = std::make_unique<InputFilter>();
  qApp->installEventFilter(filter_.get());
  // The texts of each paint of a window (this one's, an alert's) share what is kept of their levels.
  paints_ = std::make_unique<WindowPaints>();
  // Layouts measure labels' text as this window draws it.
  previousFont_ = setTextFont(labelTextFont());
  previousCamera_ = CameraSource::shared();
  CameraSource::setShared(std::make_shared<FileDialogCameraSource>(this));
  bridge_.setAfterTurn([this] { sync(); });
  // The window follows the model after every batch of Qt's events, before Qt's event loop waits for
  // the next: a change of the model made outside the main queue's turns and the window's own
  // widgets' input (a file dialog's or a message box's answer, any Qt signal) is drawn at once, not
  // when the main queue next turns or a person clicks again. sync() returns at once when the
  // revision did not move.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
    beforeWait_ = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { sync(); });
}

HostWindow::~HostWindow() {
  disconnect(beforeWait_);
  bridge_.setAfterTurn(nullptr);
  qApp->removeEventFilter(filter_.get());
  CameraSource::setShared(previousCamera_);
  setTextFont(std::move(previousFont_));
  for (auto& [alert, dialog] : dialogs_) delete dialog.data();
}

bool HostWindow::sync(bool force) {
  if (synced_ && !force && modelRevision() == lastRevision_) return false;
  synced_ = true;
  ++pass_;
  auto window = Application::sharedApplication().keyWindow();
  std::vector<std::shared_ptr<ViewController>> layers;
  if (window) layers = window->presentationLayers();
  // A full-screen layer hides those below it; over-full-screen ones (alerts) leave them shown.
  size_t first = 0;
  for (size_t i = 0; i < layers.size(); ++i)
    if (i == 0 || layers[i]->modalPresentationStyle() == ModalPresentationStyle::FullScreen) first = i;

  std::vector<std::shared_ptr<AlertController>> alerts;
  for (size_t i = first; i < layers.size(); ++i) {
    if (auto alert = std::dynamic_pointer_cast<AlertController>(layers[i])) {
      alerts.push_back(alert);
      continue;
    }
    std::vector<std::shared_ptr<ViewController>> chain;
    uikit::detail::appendVisibleChain(layers[i], chain);
    if (!chain.empty()) mirror(chain.back()->view(), content_);
  }

  // Widgets of views no longer shown go: first out of the tree, so that deleting one never takes a
  // widget still in use with it; deleted later, since the click that removed them may still be on
  // their stack.
  std::vector<QWidget*> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.seen == pass_) {
      ++it;
      continue;
    }
    if (it->second.widget) gone.push_back(it->second.widget);
    it = entries_.erase(it);
  }
  for (auto* widget : gone) {
    widget->hide();
    widget->setParent(nullptr);
  }
  for (auto* widget : gone) widget->deleteLater();

  syncBars(layers, first);
  syncAlerts(alerts);
  lastRevision_ = modelRevision();
  return true;
}

void HostWindow::mirror(const std::shared_ptr<View>& view, QWidget* parent) {
  if (!view || view->isHidden()) return;
  auto& entry = entries_[view.get()];
  if (entry.widget && entry.view.lock() != view) { // the address of a view that is gone, reused
    entry.widget->hide();
    entry.widget->setParent(nullptr);
    entry.widget->deleteLater();
    entry = Entry{};
  }
  if (!entry.widget) {
    entry.widget = makeWidget(view, [this] { sync(); });
    entry.view = view;
    entry.revision = UINT64_MAX;
  }
  entry.seen = pass_;
  QWidget* widget = entry.widget;
  if (widget->parentWidget() != parent) widget->setParent(parent);
  // A scroll view's zoomed view lies where the scroll view shows it: scaled by the zoom and moved by
  // the content offset.
  auto scroll = std::dynamic_pointer_cast<ScrollView>(view->superview());
  const Rect frame = scroll ? scroll->frameShownOf(*view) : view->frame();
  widget->setGeometry(
      static_cast<int>(std::lround(frame.origin.x)), static_cast<int>(std::lround(frame.origin.y)),
      static_cast<int>(std::lround(frame.size.width)), static_cast<int>(std::lround(frame.size.height)));
  Binding* binding = bindingOf(widget);
  // A scroll view's widget follows its content too, which changes with the zoomed view (another
  // picture) while the scroll view itself does not.
  const bool scrolls = std::dynamic_pointer_cast<ScrollView>(view) != nullptr;
  if (entry.revision != view->revision() || !binding->mirrorsSubviews() || scrolls) {
    binding->refresh();
    entry.revision = view->revision();
  }
  widget->show();
  widget->raise();
  if (!binding->mirrorsSubviews()) return;
  QWidget* inner = binding->subviewParent() ? binding->subviewParent() : widget;
  // Copied: refreshing a widget never changes the tree, but stay safe against it.
  auto subviews = view->subviews();
  for (auto& child : subviews) mirror(child, inner);
}

void HostWindow::syncBars(const std::vector<std::shared_ptr<ViewController>>& layers, size_t first) {
  std::shared_ptr<ViewController> top;
  for (size_t i = layers.size(); i > first; --i)
    if (!std::dynamic_pointer_cast<AlertController>(layers[i - 1])) {
      top = layers[i - 1];
      break;
    }
  std::vector<std::shared_ptr<ViewController>> chain;
  if (top) uikit::detail::appendVisibleChain(top, chain);
  auto navigation = innermost<NavigationController>(chain);
  navigation_ = navigation;
  std::string title;
  if (!chain.empty()) {
    title = chain.back()->navigationItem().title();
    if (title.empty()) title = chain.back()->title();
  }
  title_->setText(toQString(title));
  back_->setVisible(navigation && navigation->showsBackButton());

  // The tab bar: while the bottom shown layer is (or holds) a tab bar controller.
  std::shared_ptr<TabBarController> tabBar;
  if (first < layers.size()) {
    std::vector<std::shared_ptr<ViewController>> bottom;
    uikit::detail::appendVisibleChain(layers[first], bottom);
    for (auto& controller : bottom)
      if ((tabBar = std::dynamic_pointer_cast<TabBarController>(controller))) break;
  }
  tabBarController_ = tabBar;
  tabBar_->setVisible(tabBar != nullptr);
  if (!tabBar) return;
  std::vector<std::string> titles;
  for (auto& tab : tabBar->viewControllers())
    titles.push_back(tab->tabBarItem().title().empty() ? tab->title() : tab->tabBarItem().title());
  auto font = TabBarItemAppearance::appearance().titleFont(0);
  if (titles != tabTitles_) {
    tabTitles_ = titles;
    for (auto* button : tabButtons_) {
      button->hide();
      button->deleteLater(); // it may be the button being clicked
    }
    tabButtons_.clear();
    for (size_t i = 0; i < titles.size(); ++i) {
      auto* button = new QPushButton(toQString(titles[i]), tabBar_);
      button->setObjectName(toQString("tab" + std::to_string(i)));
      button->setFlat(true);
      button->setCheckable(true);
      button->setMinimumHeight(kTabBarHeight - 8);
      connect(button, &QPushButton::clicked, [this, i] {
        if (auto tabs = tabBarController_.lock()) Input::selectTab(*tabs, static_cast<int64_t>(i));
        sync(true); // a refused tap must not leave the button toggled
      });
      tabBar_->layout()->addWidget(button);
      button->show(); // now, not when the layout's queued show runs
      tabButtons_.push_back(button);
    }
  }
  // The items' font, made smaller where needed so that every title fits its share of the bar whole.
  if (!tabButtons_.empty()) {
    QFont tabFont = font ? toQFont(*font) : tabButtons_.front()->font();
    const int room = kWidth / static_cast<int>(tabButtons_.size()) - 12;
    auto widest = [&](const QFont& candidate) {
      QFontMetrics metrics(candidate);
      int most = 0;
      for (auto* button : tabButtons_) most = std::max(most, metrics.horizontalAdvance(button->text()));
      return most;
    };
    while (widest(tabFont) > room && tabFont.pointSizeF() > 7)
      tabFont.setPointSizeF(tabFont.pointSizeF() - 0.5);
    for (auto* button : tabButtons_) {
      button->setFont(tabFont);
      button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    tabBar_->layout()->activate(); // equal shares now, not at the next layout pass
  }
  for (size_t i = 0; i < tabButtons_.size(); ++i)
    tabButtons_[i]->setChecked(static_cast<int64_t>(i) == tabBar->selectedIndex());
}

void HostWindow::syncAlerts(const std::vector<std::shared_ptr<AlertController>>& alerts) {
  std::vector<std::pair<std::weak_ptr<AlertController>, QPointer<QDialog>>> kept;
  for (auto& [weak, dialog] : dialogs_) {
    auto alert = weak.lock();
    if (alert && dialog && std::find(alerts.begin(), alerts.end(), alert) != alerts.end())
      kept.emplace_back(weak, dialog);
    else if (dialog)
      closeLater(dialog);
  }
  dialogs_ = std::move(kept);
  for (auto& alert : alerts) {
    auto found = std::find_if(dialogs_.begin(), dialogs_.end(),
                              [&](const auto& entry) { return entry.first.lock() == alert; });
    if (found == dialogs_.end()) {
      auto* dialog = new AlertDialog(alert, this, [this] { sync(); });
      dialogs_.emplace_back(alert, dialog);
      dialog->show();
      found = dialogs_.end() - 1;
    }
    static_cast<AlertDialog*>(found->second.data())->refresh();
  }
}

QWidget* HostWindow::widgetFor(const View& view) const {
  auto it = entries_.find(&view);
  return it == entries_.end() ? nullptr : it->second.widget.data();
}

QWidget* HostWindow::widgetNamed(const std::string& name) const {
  for (auto& [view, entry] : entries_)
    if (auto strong = entry.view.lock(); strong && strong->name() == name) return entry.widget;
  return nullptr;
}

QDialog* HostWindow::alertDialog() const {
  for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it)
    if (it->second) return it->second;
  return nullptr;
}

QImage HostWindow::snapshot() {
  QImage image = grab().toImage();
  QPainter painter(&image);
  for (auto& [alert, dialog] : dialogs_) {
    if (!dialog || !dialog->isVisible()) continue;
    QImage shown = dialog->grab().toImage();
    QPointF at((image.width() - shown.width()) / 2.0, (image.height() - shown.height()) / 2.0);
    painter.fillRect(image.rect(), QColor(0, 0, 0, 80)); // the dimmed screen under the alert
    painter.drawImage(at, shown);
  }
  return image;
}

bool HostWindow::savePng(const QString& path) {
  return snapshot().save(path, "PNG");
}

bool installQtTranslation() {
  static const bool installed = [] {
    auto translator = std::make_unique<QTranslator>(qApp);
    if (!translator->load("qtbase_es", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      constexpr int kWarningLevel = 4; // the logger's numbering
      LogSink::write(kWarningLevel,
                     "Qt's Spanish texts (qtbase_es.qm) are not installed: its dialogs speak English");
      return false;
    }
    return QCoreApplication::installTranslator(translator.release()); // the application owns it
  }();
  return installed;
}

namespace {

// Hides `dialog` now, with its file-name completion list (a window of its own, which would stay
// over the app and take the next click), and deletes it once the event that closed it is over.
void closeFileDialog(QDialog* dialog) {
  dialog->disconnect();
  for (QCompleter* completer : dialog->findChildren<QCompleter*>())
    if (QAbstractItemView* list = completer->popup()) list->hide();
  dialog->hide();
  dialog->deleteLater();
}

// A message box over the window that fits within it. Qt makes a box at least 500 px wide once its
// text has to wrap, wider than the window; this one wraps its text at the window's width (less a
// margin) instead, and stands as placeWithin places it. Qt sizes the box again when it is shown and
// when its layout or font changes; each time, it is fitted again.
class WindowBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  bool event(QEvent* event) override {
    const bool handled = QMessageBox::event(event);
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::LayoutRequest:
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ApplicationFontChange:
      if (isVisible()) fit();
      break;
    default:
      break;
    }
    return handled;
  }

 private:
  void fit() {
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window) return;
    const QSize room = roomWithin(*window);
    if (width() > room.width()) {
      if (auto* text = findChild<QLabel*>("qt_msgbox_label")) text->setWordWrap(true);
      layout()->activate();
      const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(room.width())
                                                       : layout()->totalMinimumSize().height();
      setFixedSize(room.width(), std::min(height, room.height()));
      // As Qt does after sizing a box: the layout's request this posted would size it once more.
      QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    }
    placeWithin(*this, *window);
  }
};

} // namespace

FileDialogCameraSource::~FileDialogCameraSource() {
  closeAll(); // their signals no longer reach this source
}

void FileDialogCameraSource::requestPicture(Completion completion) {
  pending_ = std::move(completion);
  ++request_;
  open();
}

bool FileDialogCameraSource::deliverFile(const std::filesystem::path& path) {
  if (!pending_) return false;
  if (Image::checkFile(path) != Image::Refusal::None) return false;
  answer(path);
  return true;
}

bool FileDialogCameraSource::cancel() {
  if (!pending_) return false;
  answer(std::nullopt);
  return true;
}

void FileDialogCameraSource::closeAll() {
  if (dialog_) closeFileDialog(dialog_);
  dialog_ = nullptr;
  if (refusal_) {
    refusal_->disconnect();
    refusal_->hide();
    refusal_->deleteLater();
  }
  refusal_ = nullptr;
}

void FileDialogCameraSource::answer(std::optional<std::filesystem::path> file) {
  closeAll();
  auto done = std::move(pending_);
  pending_ = nullptr;
  done(std::move(file));
}

void FileDialogCameraSource::refuse(Image::Refusal refusal) {
  // The dialog closes first: the reason is told in front, alone, and the dialog comes back once it
  // is read (later: this runs inside the dialog's own accept()).
  closeAll();
  auto* box =
      new WindowBox(QMessageBox::Warning, "Foto", app::pictureRefusalText(refusal), QMessageBox::Ok, parent_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  refusal_ = box;
  const uint64_t request = request_;
  QObject::connect(box, &QMessageBox::finished, [this, request] {
    refusal_ = nullptr;
    if (request == request_ && pending_) open(); // asks again; the request still waits
  });
  box->open();
  box->activateWindow();
}

void FileDialogCameraSource::open() {
  // Later: open() may run inside the old dialog's own accept().
  closeAll();
  auto* dialog = new QFileDialog(parent_, "Foto", QString(), "Imágenes JPEG o PNG (*.jpg *.jpeg *.png)");
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // As large as Qt makes it (wider than the window), less where the window (or the screen) is
  // smaller; placed as every box is.
  if (QWidget* window = parent_ ? parent_->window() : nullptr) {
    dialog->resize(dialog->sizeHint().boundedTo(roomWithin(*window)).expandedTo(dialog->minimumSizeHint()));
    placeWithin(*dialog, *window);
  }
  dialog_ = dialog;
  uint64_t request = request_;
  QObject::connect(dialog, &QFileDialog::fileSelected, [this, request](const QString& path) {
    if (request != request_ || !pending_) return;
    // Only the file's header is read here; the picture is decoded off the window's thread.
    Image::Refusal refusal = Image::checkFile(path.toStdString());
    if (refusal != Image::Refusal::None) {
      LogSink::write(LogSink::kErrorLevel, "Not a JPEG or PNG picture the app takes: " + path.toStdString());
      refuse(refusal);
      return;
    }
    answer(path.toStdString());
  });
  QObject::connect(dialog, &QFileDialog::rejected, [this, request] {
    if (request != request_ || !pending_) return;
    answer(std::nullopt);
  });
  dialog->open();
}

} // namespace vod::qtui
