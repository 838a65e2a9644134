/*
 * Converts places in a text between UTF-8 bytes and UTF-16 units, finds the span in which two
 * texts differ, and serves an editor's key tests and menu. Both conversions step through the bytes
 * by the same sequence lengths, so they agree at character boundaries. Nothing is kept between
 * calls: texts, caret and menu state come in with each one.
 */
#include "app/qt/EditorSupport.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <algorithm>
#include <cstring>
#include <utility>

namespace vod::qtui {
namespace {

// The bytes of the UTF-8 sequence that `lead` starts (a byte that starts none: one).
size_t sequenceBytes(unsigned char lead) {
  // ASCII and stray continuation bytes (0x80 to 0xBF) both count as one, so a walk over malformed
  // text still moves forward.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

bool clipboardHasText(QClipboard::Mode mode) {
  const QMimeData* data = QApplication::clipboard()->mimeData(mode);
  return data && data->hasText() && !data->text().isEmpty();
}

} // namespace

std::string utf8Of(const QString& text) {
  QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), size_t(bytes.size()));
}

bool isContinuationByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

size_t unitsOf(std::string_view text, size_t begin, size_t end) {
  size_t units = 0;
  for (size_t at = begin; at < end;) {
    size_t bytes = std::min(sequenceBytes(static_cast<unsigned char>(text[at])), end - at);
    // Only a four-byte sequence lies beyond U+FFFF and takes a surrogate pair, so "a" plus an
    // emoji is 5 bytes but 3 units.
    units += bytes == 4 ? 2 : 1;
    at += bytes;
  }
  return units;
}

// A count that ends inside a surrogate pair is carried past the whole character: with a four-byte
// character first, 1 unit gives byte 4, as 2 units do.
size_t bytesOfUnits(std::string_view text, size_t begin, size_t end, size_t units) {
  size_t at = begin;
  for (size_t counted = 0; at < end && counted < units;) {
    size_t bytes = std::min(sequenceBytes(static_cast<unsigned char>(text[at])), end - at);
    counted += bytes == 4 ? 2 : 1;
    at += bytes;
  }
  return at;
}

size_t sameBytes(std::string_view a, std::string_view b, size_t most, bool fromEnd) {
  constexpr size_t kBlock = 4096;
  for (size_t same = 0; same < most;) {
    const size_t n = std::min(kBlock, most - same);
    const char* x = fromEnd ? a.data() + a.size() - same - n : a.data() + same;
    const char* y = fromEnd ? b.data() + b.size() - same - n : b.data() + same;
    if (std::memcmp(x, y, n) != 0) {
      // The block is known to differ, so these scans stop inside it without a bound of their own.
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

TextChange changeBetween(std::string_view kept, std::string_view shown, size_t caret) {
  const size_t both = std::min(kept.size(), shown.size());
  // Keeps the suffix behind the caret. For "a" becoming "aa", caret 1 allows a suffix of 1 and
  // reports an insertion at 0; caret 2 allows none and reports it at 1.
  const size_t suffixLimit = std::min(both, shown.size() - std::min(caret, shown.size()));
  size_t suffix = 0;
  while (suffix < suffixLimit && kept[kept.size() - 1 - suffix] == shown[shown.size() - 1 - suffix]) ++suffix;
  size_t prefix = 0;
  while (prefix < both - suffix && kept[prefix] == shown[prefix]) ++prefix;
  // A shared lead byte is no shared character: é (C3 A9) to è (C3 A8) matches one byte, and
  // stepping back to 0 replaces both bytes. The suffix needs a check of one text only, since its
  // bytes are equal in both.
  while (prefix > 0 && ((prefix < shown.size() && isContinuationByte(shown[prefix])) ||
                        (prefix < kept.size() && isContinuationByte(kept[prefix]))))
    --prefix;
  while (suffix > 0 && isContinuationByte(shown[shown.size() - suffix])) --suffix;
  return TextChange{prefix, kept.size() - suffix, shown.size() - suffix};
}

bool isRedoKey(QKeyEvent* event) {
  return event == QKeySequence::Redo ||
         (event->key() == Qt::Key_Y && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier);
}

bool movesAcrossLines(QKeyEvent* event) {
  return event == QKeySequence::MoveToPreviousLine || event == QKeySequence::MoveToNextLine ||
         event == QKeySequence::SelectPreviousLine || event == QKeySequence::SelectNextLine ||
         event == QKeySequence::MoveToPreviousPage || event == QKeySequence::MoveToNextPage ||
         event == QKeySequence::SelectPreviousPage || event == QKeySequence::SelectNextPage;
}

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
    // The menu outlives this call, so the connection owns the function, moved only after the test
    // above has used it. With the editor as context, the connection ends when the editor is
    // destroyed.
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

} // namespace vod::qtui
