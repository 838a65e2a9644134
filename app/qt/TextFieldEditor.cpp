#include "app/qt/TextFieldEditor.h"

#include "app/qt/EditorSupport.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/Input.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace vod::qtui {
namespace {

using uikit::Input;
using uikit::TextField;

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

} // namespace

TextFieldEditor::TextFieldEditor(std::shared_ptr<uikit::View> view, std::function<void()> afterInput)
    : Bound(std::move(view), std::move(afterInput)) {
  setMaxLength(std::numeric_limits<int>::max()); // the model keeps a text of any length
  connect(this, &QLineEdit::textChanged, this, [this] { tell(); });
}

void TextFieldEditor::refresh() {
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

void TextFieldEditor::mousePressEvent(QMouseEvent* event) {
  if (tappedToEdit<TextField>(event)) QLineEdit::mousePressEvent(event);
}

void TextFieldEditor::mouseReleaseEvent(QMouseEvent* event) {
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

void TextFieldEditor::dropEvent(QDropEvent* event) {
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

void TextFieldEditor::inputMethodEvent(QInputMethodEvent* event) {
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

void TextFieldEditor::keyPressEvent(QKeyEvent* event) {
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

void TextFieldEditor::contextMenuEvent(QContextMenuEvent* event) {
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

void TextFieldEditor::pasteFrom(QClipboard::Mode mode) {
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

void TextFieldEditor::closeUndoStep() {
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

void TextFieldEditor::tell() {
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

} // namespace vod::qtui
