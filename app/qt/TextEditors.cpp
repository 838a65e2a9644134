#include "app/qt/TextEditors.h"

#include "app/qt/BoundWidget.h"
#include "app/qt/TextViewAccessible.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/Input.h"
#include "platform/uikit/TextMetrics.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod::qtui {
namespace {

using uikit::Input;
using uikit::TextField;
using uikit::TextView;

std::string utf8Of(const QString& text) {
  QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), size_t(bytes.size()));
}

bool isContinuationByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The bytes of the UTF-8 sequence that `lead` starts (a byte that starts none: one).
size_t sequenceBytes(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

// The UTF-16 code units of the UTF-8 bytes [begin, end) of `text`.
size_t unitsOf(std::string_view text, size_t begin, size_t end) {
  size_t units = 0;
  for (size_t at = begin; at < end;) {
    size_t bytes = std::min(sequenceBytes(static_cast<unsigned char>(text[at])), end - at);
    units += bytes == 4 ? 2 : 1;
    at += bytes;
  }
  return units;
}

// The end of the first `units` UTF-16 code units of the bytes [begin, end) of `text`.
size_t bytesOfUnits(std::string_view text, size_t begin, size_t end, size_t units) {
  size_t at = begin;
  for (size_t counted = 0; at < end && counted < units;) {
    size_t bytes = std::min(sequenceBytes(static_cast<unsigned char>(text[at])), end - at);
    counted += bytes == 4 ? 2 : 1;
    at += bytes;
  }
  return at;
}

// The bytes `a` and `b` have in common from their start (`fromEnd`: from their end), at most `most`
// (no more than either holds). Compared a block at a time, as memcmp compares.
size_t sameBytes(std::string_view a, std::string_view b, size_t most, bool fromEnd) {
  constexpr size_t kBlock = 4096;
  for (size_t same = 0; same < most;) {
    const size_t n = std::min(kBlock, most - same);
    const char* x = fromEnd ? a.data() + a.size() - same - n : a.data() + same;
    const char* y = fromEnd ? b.data() + b.size() - same - n : b.data() + same;
    if (std::memcmp(x, y, n) != 0) {
      size_t i = 0;
      if (fromEnd)
        while (x[n - 1 - i] == y[n - 1 - i]) ++i;
      else
        while (x[i] == y[i]) ++i;
      return same + i;
    }
    same += n;
  }
  return most;
}

// What changed from `kept` to `shown`: the bytes [begin, keptEnd) of `kept` became the bytes
// [begin, shownEnd) of `shown`, whole characters on both sides. The text after the caret (`caret`,
// a byte of `shown`) is taken as unchanged, so that of two equal answers ("a" typed before or
// after an "a") the one the person made is told.
struct TextChange {
  size_t begin;
  size_t keptEnd;
  size_t shownEnd;
};

TextChange changeBetween(std::string_view kept, std::string_view shown, size_t caret) {
  const size_t both = std::min(kept.size(), shown.size());
  const size_t suffixLimit = std::min(both, shown.size() - std::min(caret, shown.size()));
  size_t suffix = 0;
  while (suffix < suffixLimit && kept[kept.size() - 1 - suffix] == shown[shown.size() - 1 - suffix]) ++suffix;
  size_t prefix = 0;
  while (prefix < both - suffix && kept[prefix] == shown[prefix]) ++prefix;
  while (prefix > 0 && ((prefix < shown.size() && isContinuationByte(shown[prefix])) ||
                        (prefix < kept.size() && isContinuationByte(kept[prefix]))))
    --prefix;
  while (suffix > 0 && isContinuationByte(shown[shown.size() - suffix])) --suffix;
  return TextChange{prefix, kept.size() - suffix, shown.size() - suffix};
}

// A line break in a one-line field: "\r", "\n" (a "\r\n" is two of them in a row, taken as one), the
// line separator and the paragraph separator.
bool isLineBreak(QChar c) {
  return c == QChar('\r') || c == QChar('\n') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// `text` as a one-line field takes it: each line break ("\r\n", "\n", a lone "\r", U+2028 or
// U+2029) a space, as the model keeps it (uikit::TextField).
QString oneLineOf(QString text) {
  if (std::none_of(text.begin(), text.end(), isLineBreak)) return text;
  text.replace(QLatin1String("\r\n"), QLatin1String(" "));
  for (QChar& c : text)
    if (isLineBreak(c)) c = QChar(' ');
  return text;
}

// A text pasted or dropped into a one-line field, as the field takes it: the line breaks it starts
// and ends with (a line copied from a document, a mail or a sheet carries its end) are not part of
// the value; each one inside it is the space the field shows.
QString pastedLineOf(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isLineBreak(text[begin])) ++begin;
  while (end > begin && isLineBreak(text[end - 1])) --end;
  return oneLineOf(text.mid(begin, end - begin));
}

// Ctrl+Y: redo, beside the platform's own keys for it (QKeySequence::Redo).
bool isRedoKey(QKeyEvent* event) {
  return event == QKeySequence::Redo ||
         (event->key() == Qt::Key_Y && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier);
}

// A move up or down: by a line or a page, alone or with Shift.
bool movesAcrossLines(QKeyEvent* event) {
  return event == QKeySequence::MoveToPreviousLine || event == QKeySequence::MoveToNextLine ||
         event == QKeySequence::SelectPreviousLine || event == QKeySequence::SelectNextLine ||
         event == QKeySequence::MoveToPreviousPage || event == QKeySequence::MoveToNextPage ||
         event == QKeySequence::SelectPreviousPage || event == QKeySequence::SelectNextPage;
}

bool clipboardHasText(QClipboard::Mode mode) {
  const QMimeData* data = QApplication::clipboard()->mimeData(mode);
  return data && data->hasText() && !data->text().isEmpty();
}

// The editors' menu: Qt's standard entries, in Spanish, each doing what the editor does for its
// keys.
struct EditMenu {
  bool editable = true;
  bool canUndo = false;
  bool canRedo = false;
  bool hasSelection = false;
  bool canCopy = true; // a password is never copied
  bool hasText = false;
  std::function<void()> undo, redo, cut, copy, paste, erase, selectAll;
};

void popUpEditMenu(QWidget* editor, const QPoint& at, EditMenu entries) {
  auto* menu = new QMenu(editor);
  menu->setObjectName("editMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  auto add = [&](const char* name, const char* title, QKeySequence::StandardKey key, bool enabled,
                 std::function<void()> run) {
    QString text = QString::fromUtf8(title);
    QKeySequence sequence(key);
    if (!sequence.isEmpty()) text += QChar('\t') + sequence.toString(QKeySequence::NativeText);
    QAction* action = menu->addAction(text);
    action->setObjectName(name);
    action->setEnabled(enabled && run);
    QObject::connect(action, &QAction::triggered, editor, [run = std::move(run)] { run(); });
  };
  const bool copies = entries.hasSelection && entries.canCopy;
  add("edit-undo", "&Deshacer", QKeySequence::Undo, entries.editable && entries.canUndo, entries.undo);
  add("edit-redo", "&Rehacer", QKeySequence::Redo, entries.editable && entries.canRedo, entries.redo);
  menu->addSeparator();
  add("edit-cut", "Cor&tar", QKeySequence::Cut, entries.editable && copies, entries.cut);
  add("edit-copy", "&Copiar", QKeySequence::Copy, copies, entries.copy);
  add("edit-paste", "&Pegar", QKeySequence::Paste,
      entries.editable && clipboardHasText(QClipboard::Clipboard), entries.paste);
  add("edit-delete", "&Eliminar", QKeySequence::UnknownKey, entries.editable && entries.hasSelection,
      entries.erase);
  menu->addSeparator();
  add("select-all", "&Seleccionar todo", QKeySequence::SelectAll, entries.hasText, entries.selectAll);
  menu->popup(at);
}

// The one-line field: Qt's editor edits (keys, input methods, the clipboard, undo, the caret), and
// each change of its text goes to the model as the range it replaced.
class TextFieldEditor : public Bound<QLineEdit> {
 public:
  TextFieldEditor(std::shared_ptr<uikit::View> view, std::function<void()> afterInput)
      : Bound(std::move(view), std::move(afterInput)) {
    setMaxLength(std::numeric_limits<int>::max()); // the model keeps a text of any length
    connect(this, &QLineEdit::textChanged, this, [this] { tell(); });
  }

  void refresh() override {
    auto v = view<TextField>();
    if (!v) return;
    QString text = toQString(v->text());
    if (this->text() != text) {
      // While an edit is told, the text after the caret is the model's too: the caret stays before it.
      const qsizetype after = this->text().size() - cursorPosition();
      showing_ = true;
      setText(text);
      if (telling_) setCursorPosition(int(std::max<qsizetype>(0, text.size() - after)));
      showing_ = false;
    }
    // A selection the app made (the whole text, to be typed again) is shown when it is made.
    if (v->hasSelection() && !modelSelected_) selectAll();
    modelSelected_ = v->hasSelection();
    setPlaceholderText(toQString(v->placeholder()));
    setEchoMode(v->isSecureTextEntry() ? QLineEdit::Password : QLineEdit::Normal);
    setEnabled(v->isEnabled());
    showBorder(*this, "QLineEdit", *v);
  }

 protected:
  // A click is a tap on the model first; the editor takes focus and places its caret only when
  // the tap was delivered.
  void mousePressEvent(QMouseEvent* event) override {
    if (tappedToEdit<TextField>(event)) QLineEdit::mousePressEvent(event);
  }
  // The middle button pastes the X selection in one line, as the other pastes do.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::MiddleButton && QApplication::clipboard()->supportsSelection() &&
        !isReadOnly()) {
      const QString selection = QApplication::clipboard()->text(QClipboard::Selection);
      if (pastedLineOf(selection) != selection) {
        deselect();
        pasteFrom(QClipboard::Selection);
        event->accept();
        return;
      }
    }
    QLineEdit::mouseReleaseEvent(event); // Qt's own paste, one undo step
  }

  // A text dropped in is pasted where it is dropped: one line, as a paste, and one undo step.
  void dropEvent(QDropEvent* event) override {
    const QMimeData* data = event->mimeData();
    if (isReadOnly() || !data || !data->hasText()) {
      QLineEdit::dropEvent(event);
      return;
    }
    QMimeData line;
    line.setText(pastedLineOf(data->text()));
    QDropEvent lineDrop(event->position(), event->possibleActions(), &line, event->buttons(),
                        event->modifiers(), event->type());
    lineDrop.setDropAction(event->dropAction());
    closeUndoStep();
    QLineEdit::dropEvent(&lineDrop);
    closeUndoStep();
    event->setDropAction(lineDrop.dropAction());
    event->setAccepted(lineDrop.isAccepted());
  }

  // An input method's text, a line break in it the space the field shows (the model keeps that
  // space, so that Qt's undo history, which the model's own answer would reset, goes on).
  void inputMethodEvent(QInputMethodEvent* event) override {
    const QString line = oneLineOf(event->commitString());
    if (line == event->commitString()) {
      QLineEdit::inputMethodEvent(event);
      return;
    }
    QInputMethodEvent lineEvent(event->preeditString(), event->attributes());
    lineEvent.setCommitString(line, event->replacementStart(), event->replacementLength());
    QLineEdit::inputMethodEvent(&lineEvent);
    event->setAccepted(lineEvent.isAccepted());
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (event == QKeySequence::Cut && echoMode() != QLineEdit::Normal) {
      event->accept(); // a password is never cut, as "Cortar" says: it stays as it is
    } else if (isRedoKey(event)) {
      if (!isReadOnly()) redo();
      event->accept();
    } else if (event == QKeySequence::Paste) {
      if (!isReadOnly()) pasteFrom(QClipboard::Clipboard);
      event->accept();
    } else if (event->text().contains(QChar::LineSeparator) ||
               event->text().contains(QChar::ParagraphSeparator)) {
      // A key that gives a line or paragraph separator types the space the field shows for it.
      QKeyEvent lineKey(event->type(), event->key(), event->modifiers(), oneLineOf(event->text()),
                        event->isAutoRepeat(), ushort(event->count()));
      QLineEdit::keyPressEvent(&lineKey);
      event->setAccepted(lineKey.isAccepted());
    } else {
      QLineEdit::keyPressEvent(event);
    }
  }

  void contextMenuEvent(QContextMenuEvent* event) override {
    EditMenu entries;
    entries.editable = !isReadOnly() && isEnabled();
    entries.canUndo = isUndoAvailable();
    entries.canRedo = isRedoAvailable();
    entries.hasSelection = hasSelectedText();
    entries.canCopy = echoMode() == QLineEdit::Normal;
    entries.hasText = !text().isEmpty();
    entries.undo = [this] { undo(); };
    entries.redo = [this] { redo(); };
    entries.cut = [this] { cut(); };
    entries.copy = [this] { copy(); };
    entries.paste = [this] { pasteFrom(QClipboard::Clipboard); };
    entries.erase = [this] { del(); };
    entries.selectAll = [this] { selectAll(); };
    popUpEditMenu(this, event->globalPos(), std::move(entries));
    event->accept();
  }

 private:
  // A paste: the clipboard's text as a one-line field takes it (pastedLineOf), typed over the
  // selection as one undo step of its own, as Qt's own paste is.
  void pasteFrom(QClipboard::Mode mode) {
    const QString clipped = QApplication::clipboard()->text(mode);
    const QString pasted = pastedLineOf(clipped);
    if (mode == QClipboard::Clipboard && pasted == clipped) {
      paste(); // Qt's own, the text as it is
      return;
    }
    if (pasted.isEmpty() && !hasSelectedText()) return;
    closeUndoStep();
    insert(pasted);
    closeUndoStep();
  }
  // Ends the undo step the field's history is in, so that the next edit starts one of its own. Qt's
  // line edit ends it when its caret moves: the caret is taken across the text and put back, the
  // selection as it was. An empty text has no other place for the caret; there Qt's own clear(),
  // which removes nothing from an empty text, ends the step as it ends every clear (so that a paste
  // into a field a cut has just emptied is undone apart from the cut).
  void closeUndoStep() {
    if (text().isEmpty()) {
      const QSignalBlocker quiet(this);
      clear();
      return;
    }
    const int caret = cursorPosition();
    const int start = selectionStart();
    const int length = int(selectedText().size());
    const QSignalBlocker quiet(this); // the caret's trip is not the person's
    selectAll();
    if (length > 0 && caret == start)
      setSelection(start + length, -length);
    else if (length > 0)
      setSelection(start, length);
    else
      setCursorPosition(caret);
  }

  // Tells the model what the editor's text became; a change it refuses is taken back (refresh).
  void tell() {
    if (showing_) return;
    auto v = view<TextField>();
    if (!v) return;
    const std::string shown = utf8Of(text());
    if (shown == v->text()) return;
    const size_t caret = utf8Of(text().left(cursorPosition())).size();
    const TextChange change = changeBetween(v->text(), shown, caret);
    telling_ = true;
    deliver([&] {
      Input::replace(*v, change.begin, change.keptEnd,
                     std::string_view(shown).substr(change.begin, change.shownEnd - change.begin));
    });
    telling_ = false;
  }

  bool showing_ = false;       // the editor is being set to the model's text
  bool telling_ = false;       // an edit of the editor's is being told to the model
  bool modelSelected_ = false; // the model's selection as last shown
};

// The text view's document layout: Qt's plain one, then each block (one of the kit's lines) laid out
// again in the direction of the paragraph it is a line of (`directionOf` a block's number), a
// right-to-left one flush right in lines `width()` wide. Qt's own gives each block the direction of
// its first strong letter and starts it at the left whatever its direction, so that the lines of
// one paragraph would read in different orders. A block is laid out again when it is asked for
// (painted, a caret placed, a click found) and its layout is not in its paragraph's direction yet.
class ParagraphLayout : public QPlainTextDocumentLayout {
 public:
  ParagraphLayout(QTextDocument* document, std::function<Qt::LayoutDirection(int)> directionOf,
                  std::function<double()> width)
      : QPlainTextDocumentLayout(document), directionOf_(std::move(directionOf)), width_(std::move(width)) {}

  QRectF blockBoundingRect(const QTextBlock& block) const override {
    QRectF rect = QPlainTextDocumentLayout::blockBoundingRect(block);
    QTextLayout* layout = block.isValid() ? block.layout() : nullptr;
    if (!layout || layout->lineCount() != 1) return rect;
    const Qt::LayoutDirection wanted = directionOf_(block.blockNumber());
    const double width = std::max(1.0, width_());
    QTextOption option = layout->textOption();
    const bool inItsDirection = option.textDirection() == Qt::LayoutDirectionAuto
                                    ? wanted == Qt::LeftToRight && !block.text().isRightToLeft()
                                    : option.textDirection() == wanted &&
                                          (wanted == Qt::LeftToRight || layout->lineAt(0).width() == width);
    if (inItsDirection) return rect;
    option.setTextDirection(wanted);
    option.setAlignment(wanted == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    const QPointF at = layout->lineAt(0).position();
    layout->setTextOption(option);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    if (line.isValid()) {
      line.setLeadingIncluded(true);
      line.setLineWidth(width);
      line.setPosition(at);
    }
    layout->endLayout();
    return rect;
  }
  // No wider than the width of the lines: the spaces that hang at the end of a line the kit wrapped
  // take no room, so that the editor neither scrolls across nor draws past the width for them.
  QSizeF documentSize() const override {
    QSizeF size = QPlainTextDocumentLayout::documentSize();
    size.setWidth(std::min(size.width(), std::max(1.0, width_()) + 2 * document()->documentMargin()));
    return size;
  }

 private:
  std::function<Qt::LayoutDirection(int)> directionOf_;
  std::function<double()> width_;
};

// The text view's editor. The document shows the model's text in the kit's lines, one unwrapped
// block a line; a change lays out again only from two lines before the line it starts in (a line's
// break depends on the text up to the first cluster of the line after next at most; the kit cuts a
// long cluster in the same pieces from any of its pieces on) to the first line after it that starts
// where a line started before, at the same text (showText), so that the lines always equal the
// kit's layout of the whole text. Every edit is made on the model and the document then follows it; the
// editor keeps its own undo history of those edits.
class TextViewEditor : public Bound<QPlainTextEdit>, public AccessibleTextView {
 public:
  TextViewEditor(std::shared_ptr<uikit::View> view, std::function<void()> afterInput)
      : Bound(std::move(view), std::move(afterInput)) {
    auto* lines = new QTextDocument(this);
    lines->setDocumentLayout(new ParagraphLayout(
        lines,
        [this](int block) {
          return block >= 0 && size_t(block) < directions_.size() ? directions_[size_t(block)]
                                                                  : Qt::LeftToRight;
        },
        [this] { return lineWidth() + 2; }));
    setDocument(lines);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // Never wrapped again (blocks hold no line separator), but laid out as wrapped lines are: a
    // caret in spaces that hang past a line's end is drawn at the width's edge, as Qt's wrapping
    // editor draws it.
    QTextOption wrapping = lines->defaultTextOption();
    wrapping.setWrapMode(QTextOption::ManualWrap);
    lines->setDefaultTextOption(wrapping);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUndoRedoEnabled(false); // the document's own history would undo its pictures, not edits
    setTabChangesFocus(true);
    setAcceptDrops(false); // a text dragged in is not an edit this editor offers
    viewport()->setAcceptDrops(false);
    connect(document(), &QTextDocument::contentsChange, this, [this](int from, int removed, int added) {
      if (!picturing_) noteStrayChange(from, removed, added);
    });
    installTextViewAccessibility(this);
  }
  ~TextViewEditor() override { forgetTextViewAccessibility(this); }

  void refresh() override {
    takeBackStrayEdit();
    auto v = view<TextView>();
    if (!v) return;
    const bool changed = !editing_ && v->text() != shown_; // by the app
    if (changed) {
      undone_.clear();
      redone_.clear();
      tripleClicked_.reset();
      doubleClicked_.reset();
    }
    // The app's change, told to assistive tools at its place before it.
    std::optional<TextChange> told;
    if (changed && QAccessible::isActive()) told = changeBetween(shown_, v->text(), 0);
    const int toldAt = told ? unitOfByte(told->begin) : 0;
    const QString removed = told ? textBetween(told->begin, told->keptEnd) : QString();
    showText(v->text());
    if (told) tellTextChange(this, toldAt, removed, textBetween(told->begin, told->shownEnd));
    if (changed) tellMoves(true);
    setReadOnly(!v->isEditable());
    showBorder(*this, "QPlainTextEdit", *v);
  }

 protected:
  // A change of the document the editor did not make is taken in before the editor reads the
  // document again for a key, a click or a new width (takeBackStrayEdit).
  static bool readsTheDocument(QEvent::Type type) {
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::ContextMenu:
    case QEvent::Resize:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      return true;
    default:
      return false;
    }
  }
  // Once it is handled, assistive tools are told where the caret and the selection moved.
  // A key that selects, a drag and the button let go tell the selection as Qt's plain editor does,
  // where it stayed too.
  bool event(QEvent* event) override {
    if (!readsTheDocument(event->type())) return QPlainTextEdit::event(event);
    takeBackStrayEdit();
    const bool handled = QPlainTextEdit::event(event);
    qtui::tellMoves(this, told_, anchorUnit(), caretUnit(), false,
                    event->type() == QEvent::KeyPress && selectsByKey(static_cast<QKeyEvent*>(event)));
    return handled;
  }
  bool viewportEvent(QEvent* event) override {
    if (!readsTheDocument(event->type())) return QPlainTextEdit::viewportEvent(event);
    takeBackStrayEdit();
    const bool handled = QPlainTextEdit::viewportEvent(event);
    const auto* mouse = dynamic_cast<QMouseEvent*>(event);
    qtui::tellMoves(this, told_, anchorUnit(), caretUnit(), false,
                    mouse &&
                        ((event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) ||
                         (event->type() == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton))));
    return handled;
  }
  static bool selectsByKey(QKeyEvent* event) {
    for (QKeySequence::StandardKey key :
         {QKeySequence::SelectNextChar, QKeySequence::SelectPreviousChar, QKeySequence::SelectNextWord,
          QKeySequence::SelectPreviousWord, QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine,
          QKeySequence::SelectStartOfBlock, QKeySequence::SelectEndOfBlock,
          QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument,
          QKeySequence::SelectNextLine, QKeySequence::SelectPreviousLine, QKeySequence::SelectNextPage,
          QKeySequence::SelectPreviousPage})
      if (event == key) return true;
    return false;
  }

  // A new width breaks the lines again; the caret and the selection stay at their places of the
  // text, as in Qt's text edit that wraps its text itself.
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    if (lineWidth() != shownWidth_ && !lines_.empty()) {
      const size_t anchor = docToModel(textCursor().anchor());
      caret_ = docToModel(textCursor().position());
      std::string text = std::move(shown_);
      shown_.clear();
      lines_.clear();
      showText(text);
      if (anchor != *caret_) {
        QTextCursor cursor(document());
        cursor.setPosition(modelToDoc(anchor));
        cursor.setPosition(modelToDoc(*caret_), QTextCursor::KeepAnchor);
        showCursor(cursor);
      }
      caret_.reset();
    }
  }

  // A press of the mouse. The third click of a triple click selects the paragraph it is on and the
  // line break that ends it, as Qt's text edit selects its block (each of the kit's lines is a block
  // here); until another click, Shift and a click or a drag from that press extend the selection by
  // whole paragraphs. After a double click, they extend it by words (extendByWords).
  void mousePressEvent(QMouseEvent* event) override {
    if (!tappedToEdit<TextView>(event)) return;
    const QTextCursor pressed = textCursor();
    const bool left = event->button() == Qt::LeftButton;
    const bool shift = event->modifiers() == Qt::ShiftModifier;
    // Qt takes a press as the third click while a timer it starts at the double click runs, near
    // the double click; this one starts before Qt's, so that it never outlasts it.
    const bool near =
        (event->position() - tripleClickAt_).manhattanLength() < QApplication::startDragDistance();
    const qint64 since = tripleClickTimer_.isValid() ? tripleClickTimer_.elapsed() : -1;
    const bool third = left && near && since >= 0 && since < QApplication::doubleClickInterval();
    const bool perhapsThird = left && near && since >= 0 && since < QApplication::doubleClickInterval() + 250;
    if (third) tripleClickTimer_.invalidate();
    dragged_ = pressed.hasSelection();
    QPlainTextEdit::mousePressEvent(event);
    takeBackStrayEdit();
    if (left) {
      const QTextCursor now = textCursor();
      // Qt's third click selected a block: one of the kit's lines.
      const bool changed = now.position() != pressed.position() || now.anchor() != pressed.anchor();
      if (selectsLine(now) && (third || (perhapsThird && !shift && changed))) {
        tripleClickTimer_.invalidate();
        dragged_ = false;
        selectParagraphOf(size_t(document()->findBlock(now.anchor()).blockNumber()));
        return;
      }
      if (shift) {
        dragged_ = false; // Qt extends the selection: there is none to drag out
        if (tripleClicked_)
          extendByParagraphs(docToModel(cursorForPosition(event->position().toPoint()).position()));
        else if (doubleClicked_)
          extendByWords(event->position(), {docToModel(pressed.anchor()), docToModel(pressed.position())});
      } else if (!now.hasSelection()) {
        tripleClicked_.reset();
        doubleClicked_.reset();
      }
    }
    if (!textCursor().hasSelection()) {
      dragged_ = false; // a press off the selection, which it took away
      keepOffWraps(Move::Across, event->position());
    }
  }
  // A double click selects a word, as Qt's text edit does, and may begin a triple click.
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      tripleClickTimer_.start();
      tripleClickAt_ = event->position();
      tripleClicked_.reset();
    }
    QPlainTextEdit::mouseDoubleClickEvent(event);
    takeBackStrayEdit();
    if (event->button() == Qt::LeftButton) {
      selectWordAt(event->position());
      doubleClicked_.reset();
      if (textCursor().hasSelection()) doubleClicked_ = selectedBytes();
    }
  }
  // A drag of the selection out of the editor starts here. Where it moved the text (dropped
  // elsewhere: Qt's text edit then takes the selection it dragged out of its document), the
  // model's text loses it, a step of its own in the undo history; where it copied it, nothing
  // changes. A drag from the third click of a triple click selects whole paragraphs; one from the
  // second click of a double click, whole words.
  void mouseMoveEvent(QMouseEvent* event) override {
    const std::pair<size_t, size_t> held = selectedEnds(); // before Qt's text edit extends it
    QPlainTextEdit::mouseMoveEvent(event); // a selection moved out: a change of Qt's (takeBackStrayEdit)
    takeBackStrayEdit();
    if (tripleClicked_ && !dragged_ && (event->buttons() & Qt::LeftButton))
      extendByParagraphs(docToModel(cursorForPosition(event->position().toPoint()).position()));
    else if (doubleClicked_ && !dragged_ && (event->buttons() & Qt::LeftButton))
      extendByWords(event->position(), held);
    if (!textCursor().hasSelection()) keepOffWraps(Move::Across);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    QPlainTextEdit::mouseReleaseEvent(event); // the middle button pastes through insertFromMimeData
    takeBackStrayEdit();
    // A click in the selection (a drag that did not start), or the middle button's paste: the
    // caret where it was let go. The paragraph a triple click selected stays, as the block does in
    // Qt's text edit, for Shift and a click to extend from.
    if (!textCursor().hasSelection()) keepOffWraps(Move::Across, event->position());
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (!view<TextView>()) return;
    if (event == QKeySequence::Undo) {
      undoEdit();
    } else if (isRedoKey(event)) {
      redoEdit();
    } else if (event == QKeySequence::Cut) {
      cutSelection();
    } else if (event == QKeySequence::Copy) {
      copySelection();
    } else if (event == QKeySequence::Paste) {
      pasteFrom(QClipboard::Clipboard);
    } else if (event == QKeySequence::DeleteStartOfWord) {
      eraseWord(false);
    } else if (event == QKeySequence::DeleteEndOfWord) {
      eraseWord(true);
    } else if (event == QKeySequence::DeleteEndOfLine) {
      eraseToParagraphEnd();
    } else if (event == QKeySequence::DeleteCompleteLine) {
      QTextCursor line = textCursor();
      line.movePosition(QTextCursor::StartOfBlock);
      line.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
      edit(docToModel(line.selectionStart()), docToModel(line.selectionEnd()), "");
    } else if (event == QKeySequence::Delete) {
      eraseTo(QTextCursor::NextCharacter);
    } else if (event->key() == Qt::Key_Backspace) {
      eraseBackward();
    } else if (event == QKeySequence::InsertParagraphSeparator ||
               event == QKeySequence::InsertLineSeparator) {
      typeText("\n");
    } else if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
      typeText(utf8Of(event->text()));
    } else {
      // The caret and the selection move in the document; nothing else is edited there. A word key
      // moves them where Qt's text edit, holding the paragraph as one block, moves them: over the
      // lines the kit broke it into, a line separator a space between two words.
      const int from = textCursor().position();
      const int anchor = textCursor().anchor();
      const bool selects = event == QKeySequence::SelectPreviousWord || event == QKeySequence::SelectNextWord;
      std::optional<size_t> word;
      if (selects || event == QKeySequence::MoveToPreviousWord || event == QKeySequence::MoveToNextWord) {
        // Left goes back in a left-to-right paragraph and forward in a right-to-left one.
        const bool left =
            event == QKeySequence::MoveToPreviousWord || event == QKeySequence::SelectPreviousWord;
        word = wordFrom(docToModel(from),
                        left == rightToLeftAt(size_t(std::max(0, textCursor().blockNumber()))));
      }
      movingAcross_ = movesAcrossLines(event);
      if (movingAcross_) keepColumn();
      QPlainTextEdit::keyPressEvent(event);
      takeBackStrayEdit();
      if (word && (textInteractionFlags() & Qt::TextSelectableByKeyboard)) {
        QTextCursor cursor(document());
        cursor.setPosition(selects ? anchor : modelToDoc(*word));
        cursor.setPosition(modelToDoc(*word), QTextCursor::KeepAnchor);
        showCursor(cursor);
        ensureCursorVisible();
        if (selects) selectForX();
        return;
      }
      if (movesAcrossLines(event) || wrapsAt(textCursor().position())) {
        if (event == QKeySequence::MoveToEndOfLine || event == QKeySequence::SelectEndOfLine) {
          keepOffWraps(Move::ToEnd);
        } else if (movesAcrossLines(event)) {
          keepOffWraps(Move::Across);
          if (column_)
            column_ =
                Column{textCursor().position(), textCursor().verticalMovementX(), column_->x, column_->held};
        } else if (from == textCursor().position() + 1) {
          // It crossed only the wrap, which is no text: the key goes on from the line's end.
          QPlainTextEdit::keyPressEvent(event);
          takeBackStrayEdit();
          keepOffWraps(Move::Along);
        } else {
          keepOffWraps(Move::Along);
        }
      }
      movingAcross_ = false;
      return;
    }
    event->accept();
  }

  // An input method's text (a letter composed from a dead key, a word of a phonetic method) is
  // typed; what it is still composing is only shown.
  void inputMethodEvent(QInputMethodEvent* event) override {
    if (!view<TextView>() || isReadOnly()) {
      event->ignore();
      return;
    }
    if (event->commitString().isEmpty() && event->replacementLength() == 0 &&
        !event->preeditString().isEmpty() && textCursor().hasSelection()) {
      // A composition that starts over a selection replaces it: the selection goes from the model
      // first (Qt would take it from the document only), and what is composed is then typed where
      // it was.
      auto [begin, end] = selectedBytes();
      edit(begin, end, "", Joins::Composing);
    }
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
      auto [begin, end] = selectedBytes();
      if (event->replacementLength() > 0 || event->replacementStart() != 0) {
        // A range around the caret, within its line.
        QTextCursor caret = textCursor();
        const int lineStart = caret.block().position();
        const int lineEnd = lineStart + caret.block().length() - 1;
        const int from = std::clamp(caret.position() + event->replacementStart(), lineStart, lineEnd);
        const int to = std::clamp(from + event->replacementLength(), from, lineEnd);
        begin = docToModel(from);
        end = docToModel(to);
      }
      const std::string committed = utf8Of(event->commitString());
      // A line break it commits is a step of its own, as one typed with Return.
      edit(begin, end, committed,
           committed.find_first_of("\r\n") == std::string::npos ? Joins::Typing : Joins::Alone);
    }
    QList<QInputMethodEvent::Attribute> shown;
    for (const auto& attribute : event->attributes())
      if (attribute.type == QInputMethodEvent::TextFormat || attribute.type == QInputMethodEvent::Cursor)
        shown.append(attribute);
    QInputMethodEvent composing(event->preeditString(), shown);
    picturing_ = true;
    QPlainTextEdit::inputMethodEvent(&composing);
    picturing_ = false;
    event->accept();
  }

  void contextMenuEvent(QContextMenuEvent* event) override {
    EditMenu entries;
    entries.editable = !isReadOnly();
    entries.canUndo = !undone_.empty();
    entries.canRedo = !redone_.empty();
    entries.hasSelection = textCursor().hasSelection();
    entries.hasText = !shown_.empty();
    entries.undo = [this] { undoEdit(); };
    entries.redo = [this] { redoEdit(); };
    entries.cut = [this] { cutSelection(); };
    entries.copy = [this] { copySelection(); };
    entries.paste = [this] { pasteFrom(QClipboard::Clipboard); };
    entries.erase = [this] {
      auto [begin, end] = selectedBytes();
      edit(begin, end, "");
    };
    entries.selectAll = [this] { selectAll(); };
    for (auto* entry : {&entries.undo, &entries.redo, &entries.cut, &entries.copy, &entries.paste,
                        &entries.erase, &entries.selectAll})
      *entry = [this, run = std::move(*entry)] {
        run();
        tellMoves(false);
      };
    popUpEditMenu(this, event->globalPos(), std::move(entries));
    event->accept();
  }

  // What leaves the editor (a copy, a cut, the X selection, a drag) is the model's text: the
  // document's line ends between the kit's lines are not in it.
  QMimeData* createMimeDataFromSelection() const override {
    auto* data = new QMimeData;
    auto [begin, end] = selectedBytes();
    data->setText(QString::fromUtf8(shown_.data() + begin, qsizetype(end - begin)));
    return data;
  }

  // A paste, from the menu, the keys or the middle button.
  void insertFromMimeData(const QMimeData* source) override {
    if (!source || !source->hasText() || isReadOnly()) return;
    auto [begin, end] = selectedBytes();
    edit(begin, end, utf8Of(source->text()));
  }

 private:
  // What an edit may join in the undo history, as Qt's own text editor joins its edits: keys typed
  // one after another (at the caret or over a selection; an input method's text starts such a run)
  // are one step, and so are backspaces or deletes of one character each next to one another.
  // A paste, a cut, a line break typed, a word or a selection deleted is a step of its own; so is a
  // composition, the selection it replaces and the text it commits together.
  enum class Joins {
    Alone,     // a step of its own
    Key,       // a key typed: joins the typing it goes on with
    Typing,    // an input method's text: starts a typing step, or ends the composition it goes on with
    Erase,     // one character erased: joins the erasing next to it
    Composing, // the selection a composition replaces: the text it commits joins it
  };
  struct Edit {
    size_t at;
    std::string removed;
    std::string inserted;
    Joins open = Joins::Alone; // what may still join it: Key (typing), Erase or Composing
  };

  double lineWidth() const {
    return std::max(1.0, double(viewport()->width()) - 2 * document()->documentMargin() - 2);
  }

  // A byte of the model's text for a position in the document, and back. Both ends of a line
  // break between two of the kit's lines are the same byte; a byte inside a line break ("\r\n")
  // shows at the end of the line before it.
  size_t docToModel(int position) const {
    QTextBlock block = document()->findBlock(position);
    if (!block.isValid() || size_t(block.blockNumber()) >= lines_.size()) return shown_.size();
    const uikit::TextLine& line = lines_[size_t(block.blockNumber())];
    return bytesOfUnits(shown_, line.begin, line.end, size_t(std::max(0, position - block.position())));
  }
  int modelToDoc(size_t at) const {
    if (lines_.empty()) return 0;
    at = std::min(at, shown_.size());
    const size_t index = lineOf(at);
    const uikit::TextLine& line = lines_[index];
    QTextBlock block = document()->findBlockByNumber(int(index));
    if (!block.isValid()) return document()->characterCount() - 1;
    return block.position() + int(unitsOf(shown_, line.begin, std::clamp(at, line.begin, line.end)));
  }
  std::pair<size_t, size_t> selectedBytes() const {
    QTextCursor cursor = textCursor();
    return {docToModel(cursor.selectionStart()), docToModel(cursor.selectionEnd())};
  }
  // The bytes of the selection's anchor and of the caret.
  std::pair<size_t, size_t> selectedEnds() const {
    return {docToModel(textCursor().anchor()), docToModel(textCursor().position())};
  }

  // Puts `replacement` in place of the model's bytes [begin, end), and the caret after it.
  // Returns whether the model took it.
  bool apply(size_t begin, size_t end, const std::string& replacement) {
    auto v = view<TextView>();
    if (!v) return false;
    if (v->text() != shown_) {
      refresh(); // the picture was behind the model: the person sees it first
      return false;
    }
    end = std::min(end, shown_.size());
    begin = std::min(begin, end);
    if (begin == end && replacement.empty()) return false;
    bool delivered = false;
    // Assistive tools are told the change at its place before it.
    const bool telling = QAccessible::isActive();
    const int at = telling ? unitOfByte(begin) : 0;
    const QString removed = telling ? textBetween(begin, end) : QString();
    caret_ = begin + replacement.size();
    editing_ = true;
    deliver([&] { delivered = Input::replace(*v, begin, end, replacement); });
    editing_ = false;
    caret_.reset();
    if (delivered) {
      followEdit(begin, end, replacement.size());
      if (telling)
        tellTextChange(this, at, removed,
                       QString::fromUtf8(replacement.data(), qsizetype(replacement.size())));
    }
    return delivered;
  }
  // An edit of the person's: applied, and kept for undo, joined to the step before it as `joins`
  // says. Returns whether the model took it.
  bool edit(size_t begin, size_t end, const std::string& replacement, Joins joins = Joins::Alone) {
    end = std::min(end, shown_.size());
    begin = std::min(begin, end);
    Edit made{begin, shown_.substr(begin, end - begin), replacement};
    if (!apply(begin, end, replacement)) return false;
    redone_.clear();
    if (!join(made, joins)) {
      made.open = joins == Joins::Typing ? Joins::Key : joins;
      undone_.push_back(std::move(made)); // as deep as Qt's own: every step of the person's
    }
    joinable_ = true;
    return true;
  }
  // Joins `made` to the last step, where it goes on with it; false where it starts a step.
  bool join(const Edit& made, Joins joins) {
    if (!joinable_ || undone_.empty()) return false;
    Edit& last = undone_.back();
    const bool after = made.removed.empty() && last.at + last.inserted.size() == made.at;
    if ((joins == Joins::Key && last.open == Joins::Key && after) ||
        (joins == Joins::Typing && last.open == Joins::Composing && after)) {
      last.inserted += made.inserted;
      last.open = Joins::Key;
      return true;
    }
    if (joins != Joins::Erase || last.open != Joins::Erase || !made.inserted.empty()) return false;
    if (made.at + made.removed.size() == last.at) { // a backspace before the last
      last.at = made.at;
      last.removed.insert(0, made.removed);
      return true;
    }
    if (made.at == last.at) { // a delete after it
      last.removed += made.removed;
      return true;
    }
    return false;
  }
  // Takes back the last edit (from `from`, onto `to`), if the text still holds it.
  void replay(std::vector<Edit>& from, std::vector<Edit>& to, bool undo) {
    if (from.empty()) return;
    Edit last = from.back();
    const std::string& now = undo ? last.inserted : last.removed;
    const std::string& before = undo ? last.removed : last.inserted;
    if (shown_.compare(last.at, now.size(), now) != 0) {
      from.clear();
      return;
    }
    if (!apply(last.at, last.at + now.size(), before)) return;
    from.pop_back();
    to.push_back(std::move(last));
    joinable_ = false;
  }
  void undoEdit() { replay(undone_, redone_, true); }
  void redoEdit() { replay(redone_, undone_, false); }

  void typeText(const std::string& text) {
    auto [begin, end] = selectedBytes();
    edit(begin, end, text, text == "\n" ? Joins::Alone : Joins::Key);
  }
  void copySelection() {
    if (textCursor().hasSelection()) QApplication::clipboard()->setMimeData(createMimeDataFromSelection());
  }
  void cutSelection() {
    if (isReadOnly() || !textCursor().hasSelection()) return;
    copySelection();
    auto [begin, end] = selectedBytes();
    edit(begin, end, "");
  }
  void pasteFrom(QClipboard::Mode mode) {
    if (const QMimeData* data = QApplication::clipboard()->mimeData(mode)) insertFromMimeData(data);
  }
  // Backspace: the selection, else the character before the caret (a "\r\n" whole).
  void eraseBackward() {
    auto [begin, end] = selectedBytes();
    const bool oneCharacter = begin == end;
    if (oneCharacter) {
      if (begin == 0) return;
      --begin;
      while (begin > 0 && isContinuationByte(shown_[begin])) --begin;
      if (shown_[begin] == '\n' && begin > 0 && shown_[begin - 1] == '\r') --begin;
    }
    edit(begin, end, "", erasing(oneCharacter, begin, end));
  }
  // How an erase of the bytes [begin, end) joins the undo history: one character that is no
  // paragraph break ("\n", "\r", U+2029: the end of a block, which Qt's text edit erases as a step
  // of its own; U+2028 is a character of its block there) joins the erasing next to it.
  Joins erasing(bool oneCharacter, size_t begin, size_t end) const {
    if (!oneCharacter || end <= begin || shown_[begin] == '\n' || shown_[begin] == '\r' ||
        std::string_view(shown_).substr(begin, end - begin) == uikit::kParagraphSeparator)
      return Joins::Alone;
    return Joins::Erase;
  }
  // Whether document position `position` ends a block whose line the kit wrapped (the next block
  // goes on with the same paragraph, and its start is the same place of the text).
  bool wrapsAt(int position) const {
    QTextBlock block = document()->findBlock(position);
    const size_t index = size_t(block.blockNumber());
    return block.isValid() && index + 1 < lines_.size() && !lines_[index].lineBreak &&
           position == block.position() + block.length() - 1;
  }
  // How a caret that reached the end of a wrapped line is placed, as Qt places it in a paragraph
  // it wraps itself, where the end of a line and the start of the next are one place of the text:
  // there, at the start of the next line (Along: a key moved it along the text); End stops before a
  // space that ends the line, else goes there too (ToEnd); a move up or down or a click past the
  // line's end stops before its last character (Across). Past a wrapped line's text, on the spaces
  // that hang at its end, a click (`clicked`, in the viewport) or a move up or down (at the column
  // it keeps) is past the line's end too. So is one past the letters of a line a line break ends,
  // where the plain editor hangs the spaces before the break (they run past the width, or a line
  // separator follows them): the caret goes after them, before the break.
  enum class Move { Along, ToEnd, Across };
  void keepOffWraps(Move move, std::optional<QPointF> clicked = std::nullopt) {
    QTextCursor cursor = textCursor();
    int position = cursor.position();
    if (move == Move::Across) position = pastHungSpaces(cursor, clicked);
    if (!wrapsAt(position)) {
      if (position == cursor.position()) return;
      const int anchor = cursor.hasSelection() ? cursor.anchor() : position;
      cursor.setPosition(anchor);
      cursor.setPosition(position, QTextCursor::KeepAnchor);
      showCursor(cursor);
      return;
    }
    const QTextBlock block = cursor.block();
    const QString text = block.text();
    int to = position + 1;
    if (move == Move::Across || (move == Move::ToEnd && !text.isEmpty() && text.back().isSpace())) {
      QTextCursor back(document());
      back.setPosition(position);
      back.movePosition(QTextCursor::PreviousCharacter);
      to = back.position();
    }
    const int anchor = cursor.hasSelection() ? cursor.anchor() : to;
    cursor.setPosition(anchor);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    showCursor(cursor);
  }

  // The text Qt's wrapping editor holds about the line of `block`, from its start: at a wrap, the
  // line and the next; before a line separator, the line and the separator; else the line.
  QString heldWith(const QTextBlock& block) const {
    const size_t index = size_t(std::max(0, block.blockNumber()));
    if (index >= lines_.size()) return block.text();
    if (!lines_[index].lineBreak) return block.text() + block.next().text();
    if (!lines_[index].endsParagraph) return block.text() + QChar::LineSeparator;
    return block.text();
  }
  // The first line Qt's wrapping editor draws of the text of `wrapping`, laid out with a block's
  // option in lines `width` wide.
  static QTextLine firstLineOf(QTextLayout& wrapping, QTextOption option, double width) {
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    wrapping.setTextOption(option);
    wrapping.beginLayout();
    QTextLine wrapped = wrapping.createLine();
    wrapped.setLineWidth(width);
    wrapping.endLayout();
    return wrapped;
  }
  // The end of the caret's block where the caret was placed (by a click at `clicked`, in the
  // viewport, else by a move up or down at the column it keeps) past the text of its line, on the
  // spaces and tabs that hang at its end, or exactly where its letters end: Qt's wrapping editor
  // takes a place there as one past the line's end, wherever Qt's hit test of this block put the
  // caret (its position, else returned). A move keeps the column where the caret was (keepColumn).
  // The line's text is what Qt's wrapping editor holds in that line without the white space that
  // hangs past its end: at a wrap, the line laid out with the next one after it (a tab that fits
  // is text, a space never is); before a line separator, with the separator (the spaces before it
  // always hang); before a line break that ends a paragraph, alone (the spaces hang where they do
  // not all fit).
  int pastHungSpaces(const QTextCursor& cursor, std::optional<QPointF> clicked) const {
    const QTextBlock block = cursor.block();
    const int position = cursor.position();
    const int end = block.position() + block.length() - 1;
    const QString text = block.text();
    const size_t index = size_t(std::max(0, block.blockNumber()));
    QTextLayout* layout = block.layout();
    if (text.isEmpty() || (text.back() != QChar(' ') && text.back() != QChar('\t')) ||
        index >= lines_.size() || (!lines_[index].lineBreak && !wrapsAt(end)) || !layout ||
        layout->lineCount() != 1 || (!clicked && cursor.verticalMovementX() < 0))
      return position;
    const QTextLine line = layout->lineAt(0);
    int letters = int(text.size());
    while (letters > 0 && (text[letters - 1] == QChar(' ') || text[letters - 1] == QChar('\t'))) --letters;
    // The room for the line's text, and where the line the plain editor draws ends its letters.
    auto roomIn = [&](const QString& held) {
      QTextLayout wrapping(held, document()->defaultFont());
      const QTextLine wrapped = firstLineOf(wrapping, layout->textOption(), line.width());
      // Another line than ours (the two wrap the line elsewhere): the line alone.
      if (held.size() > text.size() && wrapped.textStart() + wrapped.textLength() < text.size())
        return std::optional<std::pair<double, double>>();
      return std::optional(std::pair(wrapped.naturalTextWidth(), wrapped.cursorToX(letters)));
    };
    std::optional<std::pair<double, double>> room = roomIn(heldWith(block));
    if (!room) room = roomIn(text);
    double column = cursor.verticalMovementX();
    const bool kept = movingAcross_ && column_ && std::abs(column_->x - column) < 1;
    if (kept) column = column_->x;
    // A right-to-left line the plain editor draws elsewhere across than this one (it lays out the
    // spaces at a line's end with its text): the column there against its letters' end there.
    if (!clicked && kept && rightToLeftAt(index) && column_->held)
      return *column_->held <= room->second ? end : position;
    const double x =
        (clicked ? clicked->x() - blockBoundingGeometry(block).translated(contentOffset()).left() : column) -
        line.x();
    // Qt's hit test of a line takes a place where its letters end as past them.
    return (rightToLeftAt(index) ? x <= line.width() - room->first : x >= room->first) ? end : position;
  }

  // The column a move up or down keeps, as Qt's cursor keeps it: the place across where the caret
  // was before the first of such moves, to the fraction of a pixel (verticalMovementX() tells it
  // rounded, and a column exactly where a line's letters end is past them). Taken before a move up
  // or down, unless the caret stayed where the last one left it, with the column it kept.
  struct Column {
    int position;
    int kept; // verticalMovementX() then
    double x;
    std::optional<double> held; // in a right-to-left paragraph, the column in the plain editor's line
  };
  void keepColumn() {
    const QTextCursor cursor = textCursor();
    const int kept = cursor.verticalMovementX();
    if (column_ && column_->position == cursor.position() && column_->kept == kept) return;
    column_.reset();
    const QTextBlock block = cursor.block();
    QTextLayout* layout = block.layout();
    const int at = cursor.position() - block.position();
    const QTextLine line = layout ? layout->lineForTextPosition(at) : QTextLine();
    if (!line.isValid()) return;
    const double x = line.cursorToX(at);
    if (kept >= 0 && std::abs(x - kept) >= 1) return; // Qt keeps a column taken elsewhere
    column_ = Column{cursor.position(), kept >= 0 ? kept : int(x), x, std::nullopt};
    const size_t index = size_t(std::max(0, block.blockNumber()));
    if (!rightToLeftAt(index) || layout->lineCount() != 1) return;
    QTextLayout wrapping(heldWith(block), document()->defaultFont());
    const QTextLine wrapped = firstLineOf(wrapping, layout->textOption(), line.width());
    if (wrapped.textStart() + wrapped.textLength() >= block.length() - 1)
      column_->held = wrapped.cursorToX(at);
  }

  // A double click at `at` (in the viewport) selects the word Qt's wrapping editor selects in its
  // block, the paragraph, about the place a click there takes: a word the kit wrapped over several
  // lines whole (Qt's double click selected its piece in the block it hit). Past the letters of a
  // line, on the spaces and tabs that hang at its end, the plain editor's caret lands where a click
  // there places it (keepOffWraps): at the end of a line a wrap or a line separator ends, the word
  // before the spaces is selected; at a paragraph's end, none.
  void selectWordAt(QPointF at) {
    const QTextCursor hit = cursorForPosition(at.toPoint());
    const QTextBlock block = hit.block();
    const QString text = block.text();
    if (text.isEmpty() || size_t(std::max(0, block.blockNumber())) >= lines_.size()) return;
    int position = hit.position();
    const int end = block.position() + block.length() - 1;
    if (text.back().isSpace() && pastHungSpaces(hit, at) == end) {
      position = end;
      if (wrapsAt(position)) {
        QTextCursor back(document());
        back.setPosition(position);
        back.movePosition(QTextCursor::PreviousCharacter);
        position = back.position();
      }
    }
    const auto [begin, stop] = wordAround(docToModel(position));
    selectBytes(begin, stop);
  }
  // The part of the paragraph of `line` that a word key or a double click about byte `at` lays
  // out: its lines from `reach` bytes before `at` to as many after, and whether the paragraph goes
  // on before or after it. With `atClusterStart`, the part starts where Qt's clusters begin as in
  // the whole paragraph: after a space or a tab where the kit wrapped it, or after a line separator.
  struct ParagraphPart {
    size_t begin, end;
    bool cutBefore, cutAfter;
  };
  ParagraphPart partAbout(size_t line, size_t at, size_t reach, bool atClusterStart) const {
    size_t first = line;
    size_t last = line;
    while (first > 0 && !lines_[first - 1].endsParagraph && lines_[first].begin + reach > at) --first;
    if (atClusterStart) {
      while (first > 0 && !lines_[first - 1].endsParagraph && !lines_[first - 1].lineBreak &&
             shown_[lines_[first].begin - 1] != ' ' && shown_[lines_[first].begin - 1] != '\t')
        --first;
    }
    while (last + 1 < lines_.size() && !lines_[last].endsParagraph && lines_[last].end < at + reach) ++last;
    return {lines_[first].begin, lines_[last].end, first > 0 && !lines_[first - 1].endsParagraph,
            last + 1 < lines_.size() && !lines_[last].endsParagraph};
  }
  // The bytes of the word Qt's text edit, holding the paragraph as one block, selects about byte
  // `at` (QTextCursor::WordUnderCursor; the place itself where it selects none): found, as the word
  // keys find theirs (stepFrom), in the paragraph's lines from kStepReach bytes before `at` to as
  // many after, widened while the word reaches an end of that part that is not the paragraph's.
  std::pair<size_t, size_t> wordAround(size_t at) const {
    if (lines_.empty()) return {at, at};
    return *placesAbout(at, [](QTextCursor& word) {
      word.select(QTextCursor::WordUnderCursor);
      return PartPlaces{word.selectionStart(), word.selectionEnd()};
    });
  }
  // The bytes where Qt's cursor, in Qt's text edit holding the paragraph as one block, goes from
  // byte `at` to the start of a word and from there to the end of that word (QTextCursor's
  // StartOfWord, then EndOfWord), found as wordAround finds its word; none where it does not go.
  std::optional<std::pair<size_t, size_t>> wordEndsAbout(size_t at) const {
    if (lines_.empty()) return std::nullopt;
    return placesAbout(at, [](QTextCursor& word) {
      const bool started = word.movePosition(QTextCursor::StartOfWord);
      const int start = word.position();
      const bool ended = started && word.movePosition(QTextCursor::EndOfWord);
      return PartPlaces{start, word.position(), ended};
    });
  }
  // Two places a cursor finds in a part of a paragraph (code units of the part), and whether it
  // found them.
  struct PartPlaces {
    int first, second;
    bool found = true;
  };
  // The bytes of the two places `find` finds with a cursor at byte `at` of a document that holds
  // the paragraph's lines from kStepReach bytes before `at` to as many after, widened while a place
  // reaches an end of that part that is not the paragraph's; none where `find` finds none.
  template <class Find> std::optional<std::pair<size_t, size_t>> placesAbout(size_t at, Find find) const {
    const size_t line = lineOf(at);
    for (size_t reach = kStepReach;; reach *= 4) {
      const auto [begin, end, cutBefore, cutAfter] = partAbout(line, at, reach, false);
      const QString part = QString::fromUtf8(shown_.data() + begin, qsizetype(end - begin));
      QTextDocument held;
      QTextCursor cursor(&held);
      cursor.insertText(part);
      cursor.setPosition(int(unitsOf(shown_, begin, std::clamp(at, begin, end))));
      const PartPlaces places = find(cursor);
      if ((cutBefore && places.first <= 0) || (cutAfter && places.second >= part.size())) continue;
      if (!places.found) return std::nullopt;
      return std::pair(bytesOfUnits(shown_, begin, end, size_t(places.first)),
                       bytesOfUnits(shown_, begin, end, size_t(places.second)));
    }
  }

  // Ctrl+K, as Qt's text edit erases to the end of its block, a paragraph here (past the lines the
  // kit wrapped it into and the line separators in it): from the caret to the end of its paragraph,
  // or from the selection's other end to there where there is a selection. One character before
  // that end Qt moves one character right instead, the character before the caret in a
  // right-to-left paragraph.
  void eraseToParagraphEnd() {
    const QTextCursor cursor = textCursor();
    const size_t line = size_t(std::max(0, cursor.blockNumber()));
    if (line >= lines_.size()) return;
    const size_t end = lines_[paragraphLines(line).second].end;
    const size_t caret = docToModel(cursor.position());
    const size_t anchor = docToModel(cursor.anchor());
    size_t to = end;
    if (caret < end && unitsOf(shown_, caret, end) == 1 && rightToLeftAt(line))
      to = stepFrom(caret, false, QTextLayout::SkipCharacters);
    edit(std::min(anchor, to), std::max(anchor, to), "");
  }
  // Ctrl+Backspace and Ctrl+Delete: the selection, else from the caret to where a word key takes it
  // (wordFrom). Each is a step of its own in the undo history.
  void eraseWord(bool forward) {
    auto [begin, end] = selectedBytes();
    if (begin == end) {
      const size_t to = wordFrom(begin, forward);
      begin = std::min(begin, to);
      end = std::max(end, to);
    }
    edit(begin, end, "");
  }
  // The lines [first, last] of the paragraph that line `index` is a line of: the lines the kit
  // wrapped it into and those its line separators (U+2028) end, up to a line break that ends a
  // paragraph ("\n", "\r", U+2029).
  std::pair<size_t, size_t> paragraphLines(size_t index) const {
    size_t first = std::min(index, lines_.size() - 1);
    size_t last = first;
    while (first > 0 && !lines_[first - 1].endsParagraph) --first;
    while (last + 1 < lines_.size() && !lines_[last].endsParagraph) ++last;
    return {first, last};
  }
  // Whether line `index` is a line of a right-to-left paragraph.
  bool rightToLeftAt(size_t index) const {
    return index < directions_.size() && directions_[index] == Qt::RightToLeft;
  }
  // Shows `cursor` as the editor's caret and selection: a picture of the model's, which edits
  // nothing.
  void showCursor(const QTextCursor& cursor) {
    picturing_ = true;
    setTextCursor(cursor);
    picturing_ = false;
  }
  // The line a byte of the text is shown in: the last that starts at it or before (the byte where
  // the kit wrapped a line is shown at the start of the next).
  size_t lineOf(size_t at) const {
    auto after = std::upper_bound(lines_.begin(), lines_.end(), at,
                                  [](size_t at, const uikit::TextLine& line) { return at < line.begin; });
    return after == lines_.begin() ? 0 : size_t(after - lines_.begin()) - 1;
  }
  // Where Qt's text edit, holding each paragraph as one block, takes a caret at byte `at` by a word
  // (forward: past the word and the spaces after it; else to the start of the word before): within
  // the paragraph, over the lines the kit broke it into, a line separator a space as any other; at
  // the paragraph's start back to the end of the paragraph before, at its end on to the start of
  // the next (over the line break between them only).
  size_t wordFrom(size_t at, bool forward) const { return stepFrom(at, forward, QTextLayout::SkipWords); }
  // The same by a word or by a character (`mode`).
  //
  // Qt finds a word from the characters it crosses alone (a space, a line separator among them, or
  // a separator such as a comma ends it), so that only the part of the paragraph about the caret is
  // laid out: its lines from kStepReach bytes before the caret to as many after, widened while the
  // step reaches an end of that part that is not the paragraph's. A step by a character is taken
  // from a line where Qt's clusters begin as in the whole paragraph: after a space or a tab where
  // the kit wrapped it, or after a line separator. A key then costs what the words about the caret
  // cost, however long the paragraph.
  static constexpr size_t kStepReach = 256;
  size_t stepFrom(size_t at, bool forward, QTextLayout::CursorMode mode) const {
    if (lines_.empty()) return at;
    const size_t line = lineOf(at);
    const bool startsParagraph = line == 0 || lines_[line - 1].endsParagraph;
    const bool endsParagraph = line + 1 == lines_.size() || lines_[line].endsParagraph;
    if (forward && endsParagraph && at >= lines_[line].end)
      return line + 1 < lines_.size() ? lines_[line + 1].begin : at;
    if (!forward && startsParagraph && at <= lines_[line].begin) return line > 0 ? lines_[line - 1].end : at;
    for (size_t reach = kStepReach;; reach *= 4) {
      const auto [begin, end, cutBefore, cutAfter] =
          partAbout(line, at, reach, mode == QTextLayout::SkipCharacters);
      // The part as Qt's block holds it; no lines are laid out: only the places a caret may take
      // and the words are asked for.
      const QString part = QString::fromUtf8(shown_.data() + begin, qsizetype(end - begin));
      const QTextLayout paragraph(part);
      const int units = int(unitsOf(shown_, begin, at));
      const int to =
          forward ? paragraph.nextCursorPosition(units, mode) : paragraph.previousCursorPosition(units, mode);
      if ((forward && cutAfter && to >= part.size()) || (!forward && cutBefore && to <= 0)) continue;
      return bytesOfUnits(shown_, begin, end, size_t(std::max(0, to)));
    }
  }
  // The selection, as Qt's text edit offers it to the middle button of other programs.
  void selectForX() {
    QClipboard* clipboard = QApplication::clipboard();
    if (!textCursor().hasSelection() || !clipboard->supportsSelection()) return;
    clipboard->setMimeData(createMimeDataFromSelection(), QClipboard::Selection);
  }

  // Whether `cursor` selects a block of the document and the end that follows it, as Qt's text
  // edit selects one at a triple click.
  bool selectsLine(const QTextCursor& cursor) const {
    const QTextBlock block = document()->findBlock(cursor.anchor());
    const int end = block.position() + block.length() - (block.next().isValid() ? 0 : 1);
    return cursor.hasSelection() && cursor.anchor() == block.position() && cursor.position() == end;
  }
  // The bytes of the paragraph of line `index` with the line break that ends it.
  std::pair<size_t, size_t> paragraphBytes(size_t index) const {
    const auto [first, last] = paragraphLines(index);
    return {lines_[first].begin, last + 1 < lines_.size() ? lines_[last + 1].begin : shown_.size()};
  }
  // Selects the bytes [anchor, position) of the text, `position` the caret's end, and offers them
  // to the middle button.
  void selectBytes(size_t anchor, size_t position) {
    QTextCursor cursor(document());
    cursor.setPosition(modelToDoc(anchor));
    cursor.setPosition(modelToDoc(position), QTextCursor::KeepAnchor);
    showCursor(cursor);
    selectForX();
  }
  // A triple click on line `index`: its paragraph and the line break that ends it, the caret after.
  void selectParagraphOf(size_t index) {
    if (lines_.empty()) return;
    tripleClicked_ = paragraphBytes(index);
    selectBytes(tripleClicked_->first, tripleClicked_->second);
  }
  // Shift and a click, or a drag, after a triple click at byte `at`: the paragraph it selected, and
  // the paragraphs from there to the one `at` is in, whole (a later one with its line break), as
  // Qt's text edit extends a selection by blocks.
  void extendByParagraphs(size_t at) {
    if (lines_.empty() || !tripleClicked_) return;
    const auto [begin, end] = *tripleClicked_;
    if (at >= begin && at <= end)
      selectBytes(begin, end);
    else if (at < begin)
      selectBytes(end, paragraphBytes(lineOf(at)).first);
    else
      selectBytes(begin, paragraphBytes(lineOf(at)).second);
  }
  // Shift and a click, or a drag, after a double click, at `pointer` (in the viewport), as Qt's text
  // edit extends a selection by words from the word its double click selected in its block (here a
  // word the kit may have wrapped over several lines, whole): on that word, the word; on another
  // word's letters, from the far end of the double-clicked word to the start or the end of that
  // word, whichever is nearer across. Past a word's letters, or on a word drawn over two lines, the
  // selection stays as it was before Qt's text edit extended it from its own word (`held`: its
  // anchor and caret).
  void extendByWords(QPointF pointer, std::pair<size_t, size_t> held) {
    if (lines_.empty() || !doubleClicked_) return;
    auto stay = [&] {
      if (selectedEnds() == held) return;
      QTextCursor cursor(document());
      cursor.setPosition(modelToDoc(held.first));
      cursor.setPosition(modelToDoc(held.second), QTextCursor::KeepAnchor);
      showCursor(cursor);
    };
    const size_t at = docToModel(cursorForPosition(pointer.toPoint()).position());
    const auto [begin, end] = *doubleClicked_;
    if (at >= begin && at <= end) {
      selectBytes(begin, end);
      return;
    }
    const std::optional<std::pair<size_t, size_t>> word = wordEndsAbout(at);
    if (!word || word->first == word->second) return stay();
    const int start = modelToDoc(word->first);
    const int stop = modelToDoc(word->second);
    const QTextBlock block = document()->findBlock(start);
    QTextLayout* layout = block.layout();
    if (document()->findBlock(stop) != block || !layout || layout->lineCount() < 1) return stay();
    const QTextLine line = layout->lineAt(0);
    const double x = pointer.x() - blockBoundingGeometry(block).translated(contentOffset()).left();
    const double startX = line.cursorToX(start - block.position());
    const double stopX = line.cursorToX(stop - block.position());
    if (x < startX || x > stopX) return stay();
    selectBytes(at < begin ? end : begin, x - startX < stopX - x ? word->first : word->second);
  }
  // The paragraph a triple click selected, and the word a double click selected, moved by an edit
  // of the bytes [begin, end) into `inserted` bytes as Qt's text edit moves a selection that it
  // keeps; forgotten where the edit took it away.
  void followEdit(size_t begin, size_t end, size_t inserted) {
    for (std::optional<std::pair<size_t, size_t>>* kept : {&tripleClicked_, &doubleClicked_}) {
      if (!*kept) continue;
      auto [from, to] = **kept;
      auto removed = [&](size_t at) { return at < begin ? at : at < end ? begin : at - (end - begin); };
      from = removed(from);
      to = removed(to);
      const bool toStays = to < begin || (to == begin && from < to);
      if (from >= begin) from += inserted;
      if (!toStays) to += inserted;
      if (from < to)
        *kept = std::make_pair(from, to);
      else
        kept->reset();
    }
  }
  // The selection, else from the caret to where `move` takes it in the document (once more when
  // that crossed only the end of a line the kit broke, which is no text).
  void eraseTo(QTextCursor::MoveOperation move) {
    QTextCursor cursor = textCursor();
    const bool oneCharacter = !cursor.hasSelection() && move == QTextCursor::NextCharacter;
    if (!cursor.hasSelection()) {
      for (int tries = 0; tries < 2; ++tries) {
        if (!cursor.movePosition(move, QTextCursor::KeepAnchor)) break;
        if (docToModel(cursor.selectionStart()) != docToModel(cursor.selectionEnd())) break;
      }
    }
    const size_t begin = docToModel(cursor.selectionStart());
    const size_t end = docToModel(cursor.selectionEnd());
    edit(begin, end, "", erasing(oneCharacter, begin, end));
  }

  // A change of the document that the editor did not make: its positions [from, from + removed)
  // became [from, from + added). It is noted with the edit of the model it means after those noted
  // before it (the model's bytes its removed positions showed, and the text it put there, each line
  // break in that one typed with Return, "\n", as Qt's plain editor holds it, and no text where a
  // block's end is where the kit wrapped a line: Qt tells the changes of an edit block, or a format,
  // as one range that may span lines the editor shows), and taken in once the way of Qt's that made
  // it has done (takeBackStrayEdit): an assistive tool's replacement is a removal, then an insertion
  // at the place it left.
  void noteStrayChange(int from, int removed, int added) {
    const int count = document()->characterCount();
    if (removed > 0 && added > 0 && from + added >= count) { // the end of the last block, which stays
      --removed;
      --added;
    }
    QTextCursor changed(document());
    changed.setPosition(std::clamp(from, 0, count - 1));
    changed.setPosition(std::clamp(from + added, 0, count - 1), QTextCursor::KeepAnchor);
    StrayChange change{from, removed, added, changed.selectedText(), wrapsAfter(changed), 0, 0, {}};
    const int first = std::min(from, firstStrayChange());
    change.begin = strayByteAt(from, strays_.size(), first);
    change.end = strayByteAt(from + removed, strays_.size(), first);
    change.inserted = modelTextOf(change.put, change.wraps, change.put.size());
    // The block the change starts in starts where it did, after the blocks before it; where it
    // took a block's end away from a block's start on, Qt kept the block after that end, whose mark
    // was of another start. Where the blocks before it are as shown, its mark is its line's.
    if (from <= first) {
      const QTextBlock block = document()->findBlock(from);
      if (block.isValid()) markWrap(block, size_t(block.blockNumber()));
    }
    const bool soon = strays_.empty();
    strays_.push_back(std::move(change));
    // Taken in once this way of Qt's has returned, where no key or click does it first.
    if (soon)
      QMetaObject::invokeMethod(
          this,
          [this] {
            takeBackStrayEdit();
            tellMoves(false);
          },
          Qt::QueuedConnection);
  }
  // The places in the selection of `changed` of the block ends after which a block goes on from a
  // line the kit wrapped (markWrap), counted from its start, in order.
  std::vector<int> wrapsAfter(const QTextCursor& changed) const {
    std::vector<int> wraps;
    const int from = changed.selectionStart();
    for (QTextBlock block = document()->findBlock(from).next();
         block.isValid() && block.position() <= changed.selectionEnd(); block = block.next())
      if (block.userState() == kGoesOnFromAWrap) wraps.push_back(block.position() - 1 - from);
    return wraps;
  }
  // The model's text of the first `units` code units of a text the document shows, `wraps` the
  // places in it of the block ends where the kit wrapped a line (no text): its other block ends are
  // lines typed with Return.
  static std::string modelTextOf(const QString& shown, const std::vector<int>& wraps, qsizetype units) {
    QString text;
    text.reserve(units);
    auto wrap = wraps.begin();
    for (qsizetype at = 0; at < units;) {
      qsizetype end = shown.indexOf(QChar::ParagraphSeparator, at);
      if (end < 0 || end > units) end = units;
      text += QStringView(shown).mid(at, end - at);
      if (end == units) break;
      while (wrap != wraps.end() && *wrap < end) ++wrap;
      if (wrap == wraps.end() || *wrap != end) text += QChar('\n');
      at = end + 1;
    }
    return utf8Of(text);
  }
  // The first position of the document that a change not yet taken in changed (none: past the end).
  int firstStrayChange() const {
    int first = std::numeric_limits<int>::max();
    for (const StrayChange& change : strays_) first = std::min(first, change.from);
    return first;
  }
  // The model's byte that position `position` of the document shows after the first `level` changes
  // not yet taken in, in the text their edits make of the model's (`first`: the first position any
  // of them changed, before which the document is as shown).
  size_t strayByteAt(int position, size_t level, int first) const {
    ptrdiff_t moved = 0; // by the edits it comes after
    for (; level > 0; --level) {
      const StrayChange& change = strays_[level - 1];
      if (position <= change.from) continue;
      if (position < change.from + change.added)
        return size_t(
            ptrdiff_t(change.begin + modelTextOf(change.put, change.wraps, position - change.from).size()) +
            moved);
      position += change.removed - change.added;
      moved += ptrdiff_t(change.inserted.size()) - ptrdiff_t(change.end - change.begin);
    }
    return size_t(ptrdiff_t(shownByteAt(position, first)) + moved);
  }
  // The model's byte that position `position` of the document showed before it changed from `first`
  // on (the blocks before it are as shown, so that the block `first` is in starts where it did).
  size_t shownByteAt(int position, int first) const {
    QTextBlock block = document()->findBlock(std::min(position, first));
    if (!block.isValid()) block = document()->lastBlock();
    int start = block.position();
    for (size_t index = size_t(block.blockNumber()); index < lines_.size(); ++index) {
      const uikit::TextLine& line = lines_[index];
      const int units = int(unitsOf(shown_, line.begin, line.end));
      if (position <= start + units)
        return bytesOfUnits(shown_, line.begin, line.end, size_t(std::max(0, position - start)));
      start += units + 1;
    }
    return shown_.size();
  }
  // What the document showed at its positions [from, to) before it changed from `from` on: the
  // pictures of the shown lines there, the end of each a paragraph separator.
  QString shownBetween(int from, int to) const {
    const QTextBlock block = document()->findBlock(from);
    size_t index = block.isValid() ? size_t(block.blockNumber()) : lines_.size();
    QString text;
    for (int start = block.isValid() ? block.position() : from; start < to; ++index) {
      const QString line =
          index < lines_.size() ? pictureOf(shown_, lines_[index].begin, lines_[index].end) : QString();
      const int end = start + int(line.size());
      text += line.mid(std::max(0, from - start), std::max(0, std::min(to, end) - std::max(from, start)));
      if (end < to) text += QChar::ParagraphSeparator;
      start = end + 1;
    }
    return text;
  }

  // The changes of the document that the editor did not make (noteStrayChange): an assistive
  // tool's, through Qt's accessibility interface (a screen reader, a dictation, an on-screen
  // keyboard); a drag that moved the selection out, which Qt then takes from its document; any
  // other way of Qt's own. Each is the edit of the model it means, made as the person's edits are,
  // one step of the undo history where Qt's plain editor makes one: a removal, or text with a line
  // break (or over lines the kit wrapped: an edit block's), is a step of its own; other text is
  // taken as typed (it goes on with the keys typed after it, and where it replaced nothing, with
  // those typed just before it). The document first shows the model's text again where they
  // changed it, so that the lines broken again for each edit rest only on blocks that picture the
  // model; the caret and the selection then go where Qt took them. A model that refuses an edit is
  // shown as it is, without it and those after it.
  void takeBackStrayEdit() {
    if (strays_.empty()) return;
    dragged_ = false; // the selection is not where a press left it
    const int first = firstStrayChange();
    const QTextCursor moved = textCursor(); // where Qt took the caret and the selection
    const size_t anchor = strayByteAt(moved.anchor(), strays_.size(), first);
    const size_t caret = strayByteAt(moved.position(), strays_.size(), first);
    // The positions [first, first + removed) of the document as shown, that are [first, first +
    // added) now.
    int removed = 0;
    int added = 0;
    for (const StrayChange& change : strays_) {
      const int end = std::max(first + added, change.from + change.removed); // before this change
      removed += end - first - added;
      added = end - change.removed + change.added - first;
    }
    const std::vector<StrayChange> changes = std::move(strays_);
    strays_.clear();

    picturing_ = true;
    const QString was = shownBetween(first, first + removed);
    const int last = document()->characterCount() - 1;
    QTextCursor back(document());
    back.setPosition(std::min(first, last));
    back.setPosition(std::min(first + added, last), QTextCursor::KeepAnchor);
    back.insertText(was, QTextCharFormat()); // in no format, as the model's text is shown
    QTextCursor directing(document());
    directing.beginEditBlock();
    QTextBlock block = document()->findBlock(first);
    const int restoredEnd = std::min(first + int(was.size()), document()->characterCount() - 1);
    const size_t lastLine = size_t(std::max(0, document()->findBlock(restoredEnd).blockNumber()));
    for (size_t i = size_t(block.blockNumber());
         i <= lastLine + 1 && i < directions_.size() && block.isValid(); ++i, block = block.next()) {
      directBlock(block, directions_[i]);
      markWrap(block, i);
    }
    directing.endEditBlock();
    picturing_ = false;

    bool taken = true;
    for (const StrayChange& change : changes) {
      if (change.end - change.begin == change.inserted.size() &&
          shown_.compare(change.begin, change.end - change.begin, change.inserted) == 0)
        continue; // the same text (a block's end the kit wrapped at, a format)
      const bool typing = !change.put.isEmpty() && !change.put.contains(QChar::ParagraphSeparator);
      if (!edit(change.begin, change.end, change.inserted, typing ? Joins::Key : Joins::Alone)) {
        taken = false;
        break;
      }
    }
    if (!taken) return;
    QTextCursor cursor(document());
    cursor.setPosition(modelToDoc(anchor));
    cursor.setPosition(modelToDoc(caret), QTextCursor::KeepAnchor);
    showCursor(cursor);
  }

  // The bytes `text` has in common with the shown text from the start (typed text: all of it).
  size_t commonPrefix(const std::string& text) const {
    return sameBytes(text, shown_, std::min(text.size(), shown_.size()), false);
  }
  // The bytes it has in common with the shown text at the end, at most `most`.
  size_t commonSuffix(const std::string& text, size_t most) const {
    return sameBytes(text, shown_, most, true);
  }
  // The first line to break again when the text changes from byte `common` on.
  size_t firstLineToBreakAgain(size_t common) const {
    const size_t at = common > 0 ? common - 1 : 0; // the cluster that ends there may change too
    auto after = std::upper_bound(lines_.begin(), lines_.end(), at,
                                  [](size_t at, const uikit::TextLine& line) { return at < line.begin; });
    const size_t holding = after == lines_.begin() ? 0 : size_t(after - lines_.begin()) - 1;
    size_t from = holding >= 2 ? holding - 2 : 0;
    return from;
  }
  // A line's bytes as the document shows them. The kit's line breaks ("\n", "\r", U+2028, U+2029)
  // end its lines and are in none: each shows as the end of its line's block. A character the
  // document would take as the end of a block or a frame that is not one of them shows as U+FFFD,
  // one code unit for one.
  static QString pictureOf(const std::string& text, size_t begin, size_t end) {
    QString line = QString::fromUtf8(text.data() + begin, qsizetype(end - begin));
    for (QChar& c : line)
      if (c == QChar('\r') || c == QChar::ParagraphSeparator || c == QChar::LineSeparator ||
          c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1)
        c = QChar::ReplacementCharacter;
    return line;
  }

  // Shows `text` in the kit's lines. Only the lines that changed are broken again: from two lines
  // before the first byte that changed (firstLineToBreakAgain) to the first line that starts past
  // the last byte that changed where a line of the shown text started, at the same bytes of the
  // text after it: a line's breaks depend on the text from its start on only, so that the lines
  // from there on are the shown ones, moved by what the change added or took. A key costs what the
  // lines it changed cost, whatever text follows them.
  void showText(const std::string& text) {
    const double width = lineWidth();
    const bool keeps = width == shownWidth_ && !lines_.empty(); // the shown lines are of this width
    if (keeps && text == shown_) {
      if (caret_) placeCaret();
      return;
    }
    // The shown bytes [prefix, shown_.size() - suffix) became the bytes [prefix, changedEnd) of
    // `text`.
    const size_t prefix = keeps ? commonPrefix(text) : 0;
    const size_t suffix = keeps ? commonSuffix(text, std::min(text.size(), shown_.size()) - prefix) : 0;
    size_t from = keeps ? firstLineToBreakAgain(prefix) : 0;
    const size_t unitBase = keeps ? unitStarts_[from] : 0; // the place of a line the change left
    const size_t byteBase = keeps ? lines_[from].begin : 0;
    const size_t shownLines = keeps ? lines_.size() : 0;
    auto [fresh, until] =
        breakAgain(text, width, from, keeps ? std::optional(text.size() - suffix) : std::nullopt);
    // The lines broken again before the change that came out as they were stay, blocks and all.
    auto same = [](const uikit::TextLine& a, const uikit::TextLine& b) {
      return a.begin == b.begin && a.end == b.end && a.width == b.width &&
             a.endsParagraph == b.endsParagraph && a.lineBreak == b.lineBreak;
    };
    size_t unchanged = 0;
    while (unchanged + 1 < fresh.size() && from + unchanged < until && fresh[unchanged].end <= prefix &&
           same(fresh[unchanged], lines_[from + unchanged]))
      ++unchanged;
    fresh.erase(fresh.begin(), fresh.begin() + ptrdiff_t(unchanged));
    from += unchanged;
    QString added;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (i > 0) added += QChar('\n');
      added += pictureOf(text, fresh[i].begin, fresh[i].end);
    }
    // Each line in its paragraph's direction. The edit may have changed the first strong letter of
    // the paragraph that goes on at `from`, whose lines kept before `from` then take its new
    // direction; and the lines kept after the new ones take the direction of the paragraph the
    // last new one is in where they go on with it (a line break taken away joined them to it), or
    // of their own where it starts with them and did not before (a line break made one).
    size_t paragraph = from;
    while (paragraph > 0 && !lines_[paragraph - 1].endsParagraph) --paragraph;
    std::vector<Qt::LayoutDirection> directions(fresh.size(), Qt::LeftToRight);
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (i == 0 || fresh[i - 1].endsParagraph)
        directions[i] =
            paragraphDirectionAt(text, i == 0 && paragraph < from ? lines_[paragraph].begin : fresh[i].begin);
      else
        directions[i] = directions[i - 1];
    }
    std::vector<size_t> redirected; // kept lines whose paragraph's direction changed
    if (paragraph < from && directions_[from - 1] != directions.front())
      for (size_t i = paragraph; i < from; ++i) redirected.push_back(i);
    const size_t after = from + fresh.size(); // the first kept line after the new ones
    const bool startedParagraph = until == 0 || lines_[until - 1].endsParagraph; // as shown
    const ptrdiff_t moved = ptrdiff_t(text.size()) - ptrdiff_t(shown_.size());
    if (!keeps) {
      lines_.clear();
      directions_.clear();
    }
    replaceLines(lines_, from, until, fresh);
    replaceLines(directions_, from, until, directions);
    if (moved != 0) {
      for (size_t i = after; i < lines_.size(); ++i) {
        lines_[i].begin = size_t(ptrdiff_t(lines_[i].begin) + moved);
        lines_[i].end = size_t(ptrdiff_t(lines_[i].end) + moved);
      }
    }
    followUnits(text, from, fresh.size(), until, byteBase, unitBase, keeps);
    for (size_t i : redirected) directions_[i] = directions.front();
    if (until < shownLines && (!fresh.back().endsParagraph || !startedParagraph)) {
      const Qt::LayoutDirection direction =
          fresh.back().endsParagraph ? paragraphDirectionAt(text, lines_[after].begin) : directions.back();
      for (size_t i = after; i < lines_.size() && directions_[i] != direction; ++i) {
        redirected.push_back(i);
        directions_[i] = direction;
        if (lines_[i].endsParagraph) break;
      }
    }
    picturing_ = true;
    if (from == 0 && until == shownLines) {
      setPlainText(added);
    } else if (from == shownLines) { // lines after the last one, which stays
      QTextCursor cursor(document());
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(QChar('\n') + added);
    } else {
      // The blocks of the lines [from, until) give way to the new lines'.
      QTextCursor cursor(document());
      cursor.setPosition(document()->findBlockByNumber(int(from)).position());
      if (until < shownLines) {
        cursor.setPosition(document()->findBlockByNumber(int(until)).position(), QTextCursor::KeepAnchor);
        added += QChar('\n');
      } else {
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      }
      cursor.insertText(added);
    }
    QTextCursor directing(document());
    directing.beginEditBlock(); // the blocks are laid out again once, when all are directed
    for (size_t i : redirected) directBlock(document()->findBlockByNumber(int(i)), directions_[i]);
    // The new blocks, and the kept one after them, whose format they may have taken (and which may
    // now go on from a wrap, or from a line break, where it did not).
    QTextBlock block = document()->findBlockByNumber(int(from));
    for (size_t i = from; i <= after && i < lines_.size() && block.isValid(); ++i, block = block.next()) {
      directBlock(block, directions_[i]);
      markWrap(block, i);
    }
    directing.endEditBlock();
    picturing_ = false;
    if (keeps)
      shown_.replace(prefix, shown_.size() - suffix - prefix, text, prefix, text.size() - suffix - prefix);
    else
      shown_ = text;
    shownWidth_ = width;
    if (!redirected.empty()) viewport()->update();
    placeCaret();
  }
  // The kit's lines of `text` from line `from` on (a line the change left where it was), and the
  // first shown line kept after them (lines_.size(): none). With `changedEnd` (the text from there
  // on is the shown text's after the change), they end before the first line that starts there or
  // later where a shown line started, at the same bytes of the text after it; the lines are broken
  // a few at a time until then (a layout cut by a line cap holds the lines before its last as they
  // are, and the next piece starts at that last one's start).
  std::pair<std::vector<uikit::TextLine>, size_t>
  breakAgain(const std::string& text, double width, size_t from, std::optional<size_t> changedEnd) const {
    const size_t base = changedEnd ? lines_[from].begin : 0;
    const ptrdiff_t moved = ptrdiff_t(text.size()) - ptrdiff_t(shown_.size());
    std::vector<uikit::TextLine> fresh;
    size_t at = base;
    size_t cap = changedEnd ? 8 : 0;
    for (;;) {
      const uikit::WrappedText piece =
          uikit::wrapTextWith(std::string_view(text).substr(at), width, cap, labelTextFont());
      const size_t whole = piece.truncated ? piece.lines.size() - 1 : piece.lines.size();
      for (size_t i = 0; i < whole; ++i) {
        uikit::TextLine line = piece.lines[i];
        line.begin += at;
        line.end += at;
        if (changedEnd && line.begin > base && line.begin >= *changedEnd) {
          const size_t was = size_t(ptrdiff_t(line.begin) - moved);
          auto kept =
              std::lower_bound(lines_.begin() + ptrdiff_t(from), lines_.end(), was,
                               [](const uikit::TextLine& line, size_t at) { return line.begin < at; });
          if (kept != lines_.end() && kept->begin == was)
            return {std::move(fresh), size_t(kept - lines_.begin())};
        }
        fresh.push_back(line);
      }
      if (!piece.truncated) return {std::move(fresh), changedEnd ? lines_.size() : 0};
      at += piece.lines.back().begin;
      cap = std::min<size_t>(cap * 2, 1024);
    }
  }
  // Puts `items` in place of the items [from, until) of `into`.
  template <class T>
  static void replaceLines(std::vector<T>& into, size_t from, size_t until, std::vector<T>& items) {
    const size_t both = std::min(until - from, items.size());
    std::move(items.begin(), items.begin() + ptrdiff_t(both), into.begin() + ptrdiff_t(from));
    if (items.size() > both)
      into.insert(into.begin() + ptrdiff_t(from + both), items.begin() + ptrdiff_t(both), items.end());
    else
      into.erase(into.begin() + ptrdiff_t(from + both), into.begin() + ptrdiff_t(until));
  }
  // Gives `block` the direction of its line's paragraph where its own text would give it another
  // (a line of a paragraph that begins with a word of the other direction). The caret keys move by
  // a block's direction: Left goes back in a left-to-right block and forward in a right-to-left one,
  // and a block takes the direction of its first strong letter unless its format says otherwise.
  void directBlock(const QTextBlock& block, Qt::LayoutDirection direction) {
    if (!block.isValid() || block.textDirection() == direction) return;
    QTextBlockFormat format = block.blockFormat();
    format.setLayoutDirection(direction);
    QTextCursor(block).setBlockFormat(format);
  }
  // Marks `block`, the block of line `index`, as going on from a line the kit wrapped (its start is
  // the place of the text where the line before it ends), or not. Where a change the editor did not
  // make puts a block's end inside a block, Qt makes the part after it a block of its own, unmarked:
  // that end is a line break. Where it takes a block's end away, the two blocks become one that
  // keeps the mark of the one after (noteStrayChange marks it again).
  void markWrap(QTextBlock block, size_t index) {
    const bool wrapped = index > 0 && index - 1 < lines_.size() && !lines_[index - 1].lineBreak;
    block.setUserState(wrapped ? kGoesOnFromAWrap : -1);
  }
  static constexpr int kGoesOnFromAWrap = 1;

  // The caret where the last edit left it, else (the app set the text) at the end.
  void placeCaret() {
    QTextCursor cursor(document());
    cursor.setPosition(caret_ ? modelToDoc(*caret_) : document()->characterCount() - 1);
    showCursor(cursor);
    ensureCursorVisible();
  }

  // What its accessible interface reads and does (TextViewAccessible.h), in places of the text:
  // UTF-16 code units of the model's text, the place each line starts at kept in unitStarts_.
 public:
  QPlainTextEdit& editorWidget() override { return *this; }
  void takeInChanges() override { takeBackStrayEdit(); }
  std::string_view modelText() const override { return shown_; }
  int units() const override { return int(unitCount_); }
  int unitOfByte(size_t at) const override {
    if (lines_.empty()) return 0;
    at = std::min(at, shown_.size());
    const size_t index = lineOf(at);
    return int(unitStarts_[index] + unitsOf(shown_, lines_[index].begin, at));
  }
  size_t byteOfUnit(int unit) const override {
    if (lines_.empty() || unit <= 0) return 0;
    const size_t index = lineOfUnit(unit);
    const size_t end = index + 1 < lines_.size() ? lines_[index + 1].begin : shown_.size();
    return bytesOfUnits(shown_, lines_[index].begin, end, size_t(unit) - unitStarts_[index]);
  }
  int positionOfUnit(int unit) const override {
    if (lines_.empty()) return 0;
    unit = std::max(0, unit);
    const size_t index = lineOfUnit(unit);
    const QTextBlock block = document()->findBlockByNumber(int(index));
    if (!block.isValid()) return document()->characterCount() - 1;
    return block.position() + std::min(unit - int(unitStarts_[index]), block.length() - 1);
  }
  int unitOfPosition(int position) const override {
    const QTextBlock block = document()->findBlock(position);
    if (!block.isValid() || size_t(block.blockNumber()) >= lines_.size()) return units();
    return int(unitStarts_[size_t(block.blockNumber())]) +
           std::clamp(position - block.position(), 0, block.length() - 1);
  }
  Line lineAt(int unit) const override {
    if (lines_.empty()) return {0, 0, false};
    const size_t index = lineOfUnit(std::max(0, unit));
    const int begin = int(unitStarts_[index]);
    return {begin, begin + int(unitsOf(shown_, lines_[index].begin, lines_[index].end)),
            !lines_[index].lineBreak && index + 1 < lines_.size()};
  }
  int caretUnit() const override { return unitOfPosition(textCursor().position()); }
  int anchorUnit() const override { return unitOfPosition(textCursor().anchor()); }
  void selectUnits(int anchor, int caret) override {
    QTextCursor cursor(document());
    cursor.setPosition(positionOfUnit(std::clamp(anchor, 0, units())));
    cursor.setPosition(positionOfUnit(std::clamp(caret, 0, units())), QTextCursor::KeepAnchor);
    showCursor(cursor);
    ensureCursorVisible();
  }
  // Text with a line break is a step of its own, other text is taken as typed, as Qt's plain editor
  // takes them (takeBackStrayEdit).
  bool replaceUnits(int begin, int end, const QString& text) override {
    const std::string inserted = utf8Of(text);
    const bool typing = !inserted.empty() && inserted.find('\n') == std::string::npos;
    return edit(byteOfUnit(begin), byteOfUnit(end), inserted, typing ? Joins::Key : Joins::Alone);
  }
  void setWholeText(const QString& text) override {
    edit(0, shown_.size(), utf8Of(text));
    undone_.clear();
    redone_.clear();
    joinable_ = false;
    selectUnits(0, 0);
  }
  void tellMoves(bool selectionFirst) override {
    qtui::tellMoves(this, told_, anchorUnit(), caretUnit(), selectionFirst, false);
  }

 private:
  // The line that shows place `unit`: the last that starts there or before.
  size_t lineOfUnit(int unit) const {
    auto after = std::upper_bound(unitStarts_.begin(), unitStarts_.end(), size_t(std::max(0, unit)));
    return after == unitStarts_.begin() ? 0 : size_t(after - unitStarts_.begin()) - 1;
  }
  // The shown text's bytes [begin, end).
  QString textBetween(size_t begin, size_t end) const {
    end = std::min(end, shown_.size());
    begin = std::min(begin, end);
    return QString::fromUtf8(shown_.data() + begin, qsizetype(end - begin));
  }
  // The place each line starts at, once showText put `count` lines from line `from` in place of the
  // shown lines [from, until) (with `keeps`; else all): the new lines' counted in `text` from its
  // byte `byteBase`, the start of a line before them that the change left at place `unitBase`; the
  // lines kept after them moved by as many places as the change added or took.
  void followUnits(const std::string& text, size_t from, size_t count, size_t until, size_t byteBase,
                   size_t unitBase, bool keeps) {
    std::vector<size_t> starts(count);
    size_t unit = unitBase;
    size_t at = byteBase;
    for (size_t i = 0; i < count; ++i) {
      unit += unitsOf(text, at, lines_[from + i].begin);
      at = lines_[from + i].begin;
      starts[i] = unit;
    }
    if (!keeps) unitStarts_.clear();
    const std::optional<size_t> keptWas =
        keeps && until < unitStarts_.size() ? std::optional(unitStarts_[until]) : std::nullopt;
    replaceLines(unitStarts_, from, until, starts);
    const size_t after = from + count;
    if (keptWas && after < lines_.size()) {
      const ptrdiff_t moved = ptrdiff_t(unit + unitsOf(text, at, lines_[after].begin)) - ptrdiff_t(*keptWas);
      if (moved != 0)
        for (size_t i = after; i < unitStarts_.size(); ++i)
          unitStarts_[i] = size_t(ptrdiff_t(unitStarts_[i]) + moved);
    }
    unitCount_ = lines_.empty() ? 0 : unitStarts_.back() + unitsOf(text, lines_.back().begin, text.size());
  }

  std::string shown_;                           // the model's text as the editor shows it
  double shownWidth_ = -1;                      // the width its lines were broken at
  std::vector<uikit::TextLine> lines_;          // the kit's lines of shown_, one block each
  std::vector<Qt::LayoutDirection> directions_; // the direction of each line's paragraph
  std::vector<size_t> unitStarts_;              // the place of the text each line starts at
  size_t unitCount_ = 0;                        // the places of the text: its UTF-16 code units
  ToldPlaces told_;                             // the caret and the selection told to assistive tools
  std::optional<size_t> caret_;                 // where the edit being made leaves the caret
  bool editing_ = false;                        // an edit of the person's is being delivered
  bool picturing_ = false;                      // the document is being set to the model's text
  // The changes of the document the editor did not make, not yet taken in (noteStrayChange): each
  // one's positions [from, from + removed) became [from, from + added), which show `put` (`wraps`:
  // the places in it of the block ends where the kit wrapped a line); the model's bytes [begin, end)
  // its edit replaces with `inserted`, after those of the changes before it.
  struct StrayChange {
    int from, removed, added;
    QString put;
    std::vector<int> wraps;
    size_t begin, end;
    std::string inserted;
  };
  std::vector<StrayChange> strays_;
  bool dragged_ = false;           // a press of the mouse on the selection, which it may drag out
  QElapsedTimer tripleClickTimer_; // since the last double click, which a third click may follow
  QPointF tripleClickAt_;          // where that was
  // The paragraph a triple click selected (bytes of the text, its line break included), from which
  // Shift and a click or a drag select whole paragraphs, until another click.
  std::optional<std::pair<size_t, size_t>> tripleClicked_;
  // The word a double click selected (bytes of the text), from which Shift and a click or a drag
  // select whole words, until another click.
  std::optional<std::pair<size_t, size_t>> doubleClicked_;
  std::optional<Column> column_; // the column of the last moves up or down (keepColumn)
  bool movingAcross_ = false;    // a move up or down is being made
  bool joinable_ = false;        // an edit may join the last step (none was undone since)
  std::vector<Edit> undone_;     // the edits undo takes back, the last one last
  std::vector<Edit> redone_;     // the edits undone that redo makes again
};

} // namespace

QWidget* makeTextFieldEditor(const std::shared_ptr<uikit::View>& view, std::function<void()> afterInput) {
  return new TextFieldEditor(view, std::move(afterInput));
}

QWidget* makeTextViewEditor(const std::shared_ptr<uikit::View>& view, std::function<void()> afterInput) {
  return new TextViewEditor(view, std::move(afterInput));
}

} // namespace vod::qtui
