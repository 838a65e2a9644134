#include "app/qt/TextViewEditor.h"

#include "app/qt/EditorSupport.h"
#include "platform/uikit/Controls.h"

#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>

namespace vod::qtui {
namespace {

using uikit::TextView;

// The events for which the editor reads the document again: a change it did not make is taken in
// before them.
bool readsTheTextViewDocument(QEvent::Type type) {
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

} // namespace

TextViewEditor::TextViewEditor(std::shared_ptr<uikit::View> view, std::function<void()> afterInput)
    : TextViewEditing(std::move(view), std::move(afterInput)) {}

bool TextViewEditor::event(QEvent* event) {
  if (!readsTheTextViewDocument(event->type())) return QPlainTextEdit::event(event);
  takeBackStrayEdit();
  const bool handled = QPlainTextEdit::event(event);
  tellMovesAfter(this, told_, anchorUnit(), caretUnit(), *event);
  return handled;
}

bool TextViewEditor::viewportEvent(QEvent* event) {
  if (!readsTheTextViewDocument(event->type())) return QPlainTextEdit::viewportEvent(event);
  takeBackStrayEdit();
  const bool handled = QPlainTextEdit::viewportEvent(event);
  tellMovesAfter(this, told_, anchorUnit(), caretUnit(), *event);
  return handled;
}

void TextViewEditor::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  rewrap();
}

void TextViewEditor::mousePressEvent(QMouseEvent* event) {
  if (!tappedToEdit<TextView>(event)) return;
  const QTextCursor pressed = textCursor();
  const bool left = event->button() == Qt::LeftButton;
  const bool shift = event->modifiers() == Qt::ShiftModifier;
  const TextViewClicks::Press press = clicks_.press(event->position(), left);
  dragged_ = pressed.hasSelection();
  QPlainTextEdit::mousePressEvent(event);
  takeBackStrayEdit();
  if (left) {
    const QTextCursor now = textCursor();
    // Qt's third click selected a block: one of the kit's lines.
    const bool changed = now.position() != pressed.position() || now.anchor() != pressed.anchor();
    if (selectsLine(now) && (press.third || (press.perhapsThird && !shift && changed))) {
      const size_t line = size_t(document()->findBlock(now.anchor()).blockNumber());
      dragged_ = false;
      if (const auto paragraph = clicks_.selectParagraph(line))
        selectBytes(paragraph->first, paragraph->second);
      return;
    }
    if (shift) {
      dragged_ = false; // Qt extends the selection: there is none to drag out
      if (clicks_.extendsByParagraphs())
        select(clicks_.extendByParagraphs(
            lines_.docToModel(cursorForPosition(event->position().toPoint()).position())));
      else if (clicks_.extendsByWords() && !lines_.empty())
        select(clicks_.extendByWords(
            event->position(), lines_.docToModel(cursorForPosition(event->position().toPoint()).position()),
            {lines_.docToModel(pressed.anchor()), lines_.docToModel(pressed.position())}, selectedEnds()));
      else if (now.hasSelection())
        keepOffWraps(Move::Across, event->position()); // the selection ends where a click there lands
    } else if (!now.hasSelection()) {
      clicks_.forget();
    }
  }
  if (!textCursor().hasSelection()) {
    dragged_ = false; // a press off the selection, which it took away
    keepOffWraps(Move::Across, event->position());
  }
}

void TextViewEditor::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) clicks_.doubleClicked(event->position());
  QPlainTextEdit::mouseDoubleClickEvent(event);
  takeBackStrayEdit();
  if (event->button() == Qt::LeftButton) {
    // The whole word, the field left where it was (Qt's text edit scrolls to the caret only once the
    // held pointer moves).
    const int top = verticalScrollBar()->value();
    selectWordAt(event->position());
    verticalScrollBar()->setValue(top);
    clicks_.keepWord(textCursor().hasSelection() ? std::optional(selectedBytes()) : std::nullopt);
  }
}

void TextViewEditor::mouseMoveEvent(QMouseEvent* event) {
  const std::pair<size_t, size_t> held = selectedEnds(); // before Qt's text edit extends it
  QPlainTextEdit::mouseMoveEvent(event); // a selection moved out: a change of Qt's (takeBackStrayEdit)
  takeBackStrayEdit();
  const bool dragging = !dragged_ && (event->buttons() & Qt::LeftButton);
  if (clicks_.extendsByParagraphs() && dragging)
    select(clicks_.extendByParagraphs(
        lines_.docToModel(cursorForPosition(event->position().toPoint()).position())));
  else if (clicks_.extendsByWords() && dragging && !lines_.empty())
    select(clicks_.extendByWords(event->position(),
                                 lines_.docToModel(cursorForPosition(event->position().toPoint()).position()),
                                 held, selectedEnds()));
  else if (dragging && textCursor().hasSelection())
    keepOffWraps(Move::Across, event->position()); // the selection ends where a click there lands
  if (!textCursor().hasSelection()) keepOffWraps(Move::Across);
}

void TextViewEditor::mouseReleaseEvent(QMouseEvent* event) {
  QPlainTextEdit::mouseReleaseEvent(event); // the middle button pastes through insertFromMimeData
  takeBackStrayEdit();
  // A click in the selection (a drag that did not start), or the middle button's paste: the
  // caret where it was let go. The paragraph a triple click selected stays, as the block does in
  // Qt's text edit, for Shift and a click to extend from.
  if (!textCursor().hasSelection()) keepOffWraps(Move::Across, event->position());
}

void TextViewEditor::keyPressEvent(QKeyEvent* event) {
  if (!view<TextView>()) return;
  if (event == QKeySequence::Undo) {
    replay(true);
  } else if (isRedoKey(event)) {
    replay(false);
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
    edit(lines_.docToModel(line.selectionStart()), lines_.docToModel(line.selectionEnd()), "");
  } else if (event == QKeySequence::Delete) {
    eraseTo(QTextCursor::NextCharacter);
  } else if (event->key() == Qt::Key_Backspace) {
    eraseBackward();
  } else if (event == QKeySequence::InsertParagraphSeparator || event == QKeySequence::InsertLineSeparator) {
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
      word =
          searches_.wordFrom(lines_.docToModel(from),
                             left == lines_.rightToLeftAt(size_t(std::max(0, textCursor().blockNumber()))));
    }
    const bool across = movesAcrossLines(event);
    lineEnds_.setMovingAcross(across);
    if (across) lineEnds_.keepColumn(textCursor());
    QPlainTextEdit::keyPressEvent(event);
    takeBackStrayEdit();
    if (word && (textInteractionFlags() & Qt::TextSelectableByKeyboard)) {
      QTextCursor cursor(document());
      cursor.setPosition(selects ? anchor : lines_.modelToDoc(*word));
      cursor.setPosition(lines_.modelToDoc(*word), QTextCursor::KeepAnchor);
      showCursor(cursor);
      ensureCursorVisible();
      if (selects) selectForX();
      return;
    }
    if (across || lines_.wrapsAt(textCursor().position())) {
      if (event == QKeySequence::MoveToEndOfLine || event == QKeySequence::SelectEndOfLine) {
        keepOffWraps(Move::ToEnd);
      } else if (across) {
        keepOffWraps(Move::Across);
        lineEnds_.followColumn(textCursor());
      } else if (from == textCursor().position() + 1) {
        // It crossed only the wrap, which is no text: the key goes on from the line's end.
        QPlainTextEdit::keyPressEvent(event);
        takeBackStrayEdit();
        keepOffWraps(Move::Along);
      } else {
        keepOffWraps(Move::Along);
      }
    }
    lineEnds_.setMovingAcross(false);
    return;
  }
  event->accept();
}

void TextViewEditor::inputMethodEvent(QInputMethodEvent* event) {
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
      begin = lines_.docToModel(from);
      end = lines_.docToModel(to);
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

void TextViewEditor::contextMenuEvent(QContextMenuEvent* event) {
  EditMenu entries;
  entries.editable = !isReadOnly();
  entries.canUndo = history_.canUndo();
  entries.canRedo = history_.canRedo();
  entries.hasSelection = textCursor().hasSelection();
  entries.hasText = !lines_.text().empty();
  entries.undo = [this] { replay(true); };
  entries.redo = [this] { replay(false); };
  entries.cut = [this] { cutSelection(); };
  entries.copy = [this] { copySelection(); };
  entries.paste = [this] { pasteFrom(QClipboard::Clipboard); };
  entries.erase = [this] {
    auto [begin, end] = selectedBytes();
    edit(begin, end, "");
  };
  for (auto* entry :
       {&entries.undo, &entries.redo, &entries.cut, &entries.copy, &entries.paste, &entries.erase})
    *entry = [this, run = std::move(*entry)] {
      run();
      tellMoves(false);
    };
  entries.selectAll = [this] { // told as Ctrl+A: the selection alone
    selectAll();
    qtui::tellMoves(this, told_, anchorUnit(), caretUnit(), false, false, false);
  };
  popUpEditMenu(this, event->globalPos(), std::move(entries));
  event->accept();
}

void TextViewEditor::keepOffWraps(Move move, std::optional<QPointF> clicked) {
  if (const std::optional<QTextCursor> kept = lineEnds_.offWraps(textCursor(), move, clicked))
    showCursor(*kept);
}

void TextViewEditor::selectWordAt(QPointF at) {
  if (const auto word = lineEnds_.wordAt(cursorForPosition(at.toPoint()), at))
    selectBytes(word->first, word->second);
}

bool TextViewEditor::selectsLine(const QTextCursor& cursor) const {
  const QTextBlock block = document()->findBlock(cursor.anchor());
  const int end = block.position() + block.length() - (block.next().isValid() ? 0 : 1);
  return cursor.hasSelection() && cursor.anchor() == block.position() && cursor.position() == end;
}

} // namespace vod::qtui
