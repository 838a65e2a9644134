// What the two editors (TextFieldEditor, TextViewEditor) share: the places of a UTF-8 text counted
// in the UTF-16 code units Qt counts, the change between the text a model keeps and the text an
// editor shows, the keys they read alike, and their menu.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include <QString>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class QKeyEvent;
class QPoint;
class QWidget;

namespace vod::qtui {

std::string utf8Of(const QString& text);

// Whether `byte` goes on with a UTF-8 sequence that an earlier byte started.
bool isContinuationByte(char byte);

// The UTF-16 code units of the UTF-8 bytes [begin, end) of `text`.
size_t unitsOf(std::string_view text, size_t begin, size_t end);

// The end of the first `units` UTF-16 code units of the bytes [begin, end) of `text`.
size_t bytesOfUnits(std::string_view text, size_t begin, size_t end, size_t units);

// The bytes `a` and `b` have in common from their start (`fromEnd`: from their end), at most `most`
// (no more than either holds). Compared a block at a time, as memcmp compares.
size_t sameBytes(std::string_view a, std::string_view b, size_t most, bool fromEnd);

// What changed from `kept` to `shown`: the bytes [begin, keptEnd) of `kept` became the bytes
// [begin, shownEnd) of `shown`, whole characters on both sides. The text after the caret (`caret`,
// a byte of `shown`) is taken as unchanged, so that of two equal answers ("a" typed before or
// after an "a") the one the person made is told.
struct TextChange {
  size_t begin;
  size_t keptEnd;
  size_t shownEnd;
};
TextChange changeBetween(std::string_view kept, std::string_view shown, size_t caret);

// Ctrl+Y: redo, beside the platform's own keys for it (QKeySequence::Redo).
bool isRedoKey(QKeyEvent* event);

// A move up or down: by a line or a page, alone or with Shift.
bool movesAcrossLines(QKeyEvent* event);

// The editors' menu: Qt's standard entries, in Spanish, each doing what the editor does for its
// keys. An entry without its function is shown disabled.
struct EditMenu {
  bool editable = true;
  bool canUndo = false;
  bool canRedo = false;
  bool hasSelection = false;
  bool canCopy = true; // a password is never copied
  bool hasText = false;
  std::function<void()> undo, redo, cut, copy, paste, erase, selectAll;
};

// Pops `entries` up at `at` (global), a menu of `editor`'s that goes when it closes.
void popUpEditMenu(QWidget* editor, const QPoint& at, EditMenu entries);

} // namespace vod::qtui
