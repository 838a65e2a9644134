#include "app/qt/TextViewAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextLayout>
#include <QtGui/private/qaccessiblecache_p.h>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace vod::qtui {
namespace {

// A line break that ends a paragraph in the model's text, as the kit takes it: "\n", "\r", or the
// last byte of the paragraph separator U+2029 (E2 80 A9).
bool endsParagraphAt(std::string_view text, size_t at) {
  const char c = text[at];
  if (c == '\n' || c == '\r') return true;
  return static_cast<unsigned char>(c) == 0xA9 && at >= 2 &&
         static_cast<unsigned char>(text[at - 1]) == 0x80 && static_cast<unsigned char>(text[at - 2]) == 0xE2;
}
bool isTrailByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Whether a line break that ends a paragraph starts at byte `at` of `text` (the first byte of
// U+2029 ends the paragraph where its last does).
bool breaksAt(std::string_view text, size_t at) {
  return text[at] == '\n' || text[at] == '\r' ||
         (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2 &&
          static_cast<unsigned char>(text[at + 1]) == 0x80 &&
          static_cast<unsigned char>(text[at + 2]) == 0xA9);
}
// Whether a regional indicator (U+1F1E6..U+1F1FF, F0 9F 87 A6..BF: half of a flag) ends at byte
// `end` of `text`.
bool regionalIndicatorBefore(std::string_view text, size_t end) {
  if (end < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data() + end - 4);
  return b[0] == 0xF0 && b[1] == 0x9F && b[2] == 0x87 && b[3] >= 0xA6 && b[3] <= 0xBF;
}

// The part of the paragraph about byte `at` of `text` that holds the bytes from `reach` before it
// to as many after (the whole paragraph where it is shorter), and whether the paragraph goes on
// before or after it (cut) or a line break follows it. Its characters and words are the
// paragraph's: it starts where Qt reads the flags of a run of regional indicators in the pairs it
// reads them in the whole paragraph, counted from the run's start (an even number of them before it).
struct Piece {
  size_t begin, end;
  bool cutBefore, cutAfter;
  bool breakAfter;
};
Piece pieceAbout(std::string_view text, size_t at, size_t reach) {
  at = std::min(at, text.size());
  const size_t lowest = at > reach ? at - reach : 0;
  size_t begin = at;
  while (begin > lowest && !endsParagraphAt(text, begin - 1)) --begin;
  while (begin < at && isTrailByte(text[begin])) ++begin;
  size_t indicators = 0;
  for (size_t end = begin; regionalIndicatorBefore(text, end) && !endsParagraphAt(text, end - 1); end -= 4)
    ++indicators;
  if (indicators % 2 == 1) begin -= 4;
  const bool cutBefore = begin > 0 && !endsParagraphAt(text, begin - 1);
  const size_t highest = text.size() - at > reach ? at + reach : text.size();
  size_t end = at;
  while (end < highest && !breaksAt(text, end)) ++end;
  const bool breakAfter = end < text.size() && breaksAt(text, end);
  const bool cutAfter = end < text.size() && !breakAfter;
  while (cutAfter && end > at && isTrailByte(text[end])) --end;
  return {begin, end, cutBefore, cutAfter, breakAfter};
}

// A part of the text a search laid out, kept while the text there stays as it was: a tool reads on
// about the same place, so that a long word or paragraph is not laid out again for each read. It
// knows its bytes, so that it holds only while they are the text's (whatever edited the text).
struct HeldPart {
  Piece piece{0, 0, false, false, false};
  std::string bytes;
  int length = 0; // its code units
  bool holds(std::string_view text, const Piece& part) const {
    return part.begin == piece.begin && part.end == piece.end && part.cutBefore == piece.cutBefore &&
           part.cutAfter == piece.cutAfter && part.breakAfter == piece.breakAfter &&
           part.end <= text.size() && std::memcmp(text.data() + part.begin, bytes.data(), bytes.size()) == 0;
  }
  // The part, as Qt's block would hold it: a character the document would take as a frame's mark
  // is U+FFFD.
  QString take(std::string_view text, const Piece& part) {
    piece = part;
    bytes.assign(text.data() + part.begin, part.end - part.begin);
    QString held = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    for (QChar& c : held)
      if (c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1) c = QChar::ReplacementCharacter;
    length = int(held.size());
    return held;
  }
};

// The editor whose whole text a tool is setting: its change is told as the plain editor's
// setPlainText tells one, a removal and then an insertion (tellTextChange).
QObject* wholeTextSetIn = nullptr;

// The accessible interface of the text view's editor (AccessibleTextView): what a plain
// QPlainTextEdit's (QAccessiblePlainTextEdit) gives for the same text, in places of the model's
// text. A place out of the text is taken as Qt's cursor takes it (it stays where the caret is).
class TextViewAccessible : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
 public:
  TextViewAccessible(QWidget* widget, AccessibleTextView* view)
      : QAccessibleWidget(widget, QAccessible::EditableText), view_(view) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectableText = true;
    state.multiLine = true;
    if (editor().isReadOnly())
      state.readOnly = true;
    else
      state.editable = true;
    return state;
  }
  QString text(QAccessible::Text type) const override {
    if (type != QAccessible::Value) return QAccessibleWidget::text(type);
    view_->takeInChanges();
    const std::string_view text = view_->modelText();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
  }
  // The value set as the plain editor's setPlainText sets it.
  void setText(QAccessible::Text type, const QString& text) override {
    if (type != QAccessible::Value) {
      QAccessibleWidget::setText(type, text);
      return;
    }
    if (editor().isReadOnly()) return;
    view_->takeInChanges();
    {
      const QScopedValueRollback<QObject*> whole(wholeTextSetIn, &editor());
      view_->setWholeText(withTypedLineBreaks(text));
    }
    view_->tellMoves(true);
  }

  // The text.
  int characterCount() const override {
    view_->takeInChanges();
    return view_->units();
  }
  QString text(int startOffset, int endOffset) const override {
    view_->takeInChanges();
    Span span = caretSpan();
    span.setPosition(startOffset, false);
    span.setPosition(endOffset, true);
    return between(span.start(), span.end());
  }
  int cursorPosition() const override {
    view_->takeInChanges();
    return view_->caretUnit();
  }
  void setCursorPosition(int position) override {
    view_->takeInChanges();
    Span span = caretSpan();
    span.setPosition(position, false);
    show(span);
  }
  int selectionCount() const override {
    view_->takeInChanges();
    return view_->anchorUnit() != view_->caretUnit() ? 1 : 0;
  }
  void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
    *startOffset = *endOffset = 0;
    view_->takeInChanges();
    const Span span = caretSpan();
    if (selectionIndex != 0 || span.anchor == span.position) return;
    *startOffset = span.start();
    *endOffset = span.end();
  }
  void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
  void removeSelection(int selectionIndex) override {
    if (selectionIndex != 0) return;
    view_->takeInChanges();
    Span span = caretSpan();
    span.anchor = span.position;
    show(span);
  }
  void setSelection(int selectionIndex, int startOffset, int endOffset) override {
    if (selectionIndex != 0) return;
    view_->takeInChanges();
    Span span = caretSpan();
    span.setPosition(startOffset, false);
    span.setPosition(endOffset, true);
    show(span);
  }

  // The boundaries, as QAccessibleTextWidget finds them with QAccessible::qAccessibleTextBoundaryHelper
  // in a document that holds each paragraph as a block.
  QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                       int* endOffset) const override {
    view_->takeInChanges();
    const auto [first, second] = boundariesAt(placeOf(offset), type);
    *startOffset = first;
    *endOffset = second;
    return between(first, second);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                           int* endOffset) const override {
    view_->takeInChanges();
    const int at = placeOf(offset);
    auto [first, second] = boundariesAt(at, type);
    std::tie(first, second) = boundariesAt(first - 1 >= 0 ? first - 1 : at, type);
    *startOffset = first;
    *endOffset = second;
    return between(first, second);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                          int* endOffset) const override {
    view_->takeInChanges();
    auto [first, second] = boundariesAt(placeOf(offset), type);
    std::tie(first, second) = boundariesAt(second, type);
    *startOffset = first;
    *endOffset = second;
    return between(first, second);
  }

  // Where a character is drawn and the character drawn at a point, on the screen: QAccessibleTextWidget's
  // reckoning at the position of the document that shows it, each block where the editor draws it.
  QRect characterRect(int offset) const override {
    view_->takeInChanges();
    if (offset < 0 || offset > view_->units()) return {};
    QPlainTextEdit& edit = editor();
    const int position = view_->positionOfUnit(offset);
    const QTextBlock block = edit.document()->findBlock(position);
    QTextLayout* layout = block.isValid() ? block.layout() : nullptr;
    if (!layout) return {};
    const QPointF origin = blockOrigin(block) + layout->position();
    const int relative = position - block.position();
    const QTextLine line = layout->lineForTextPosition(relative);
    if (!line.isValid()) return {};
    const qreal x = line.cursorToX(relative);
    QTextCharFormat format;
    QTextBlock::iterator fragment = block.begin();
    if (fragment.atEnd()) {
      format = block.charFormat();
    } else {
      while (!fragment.atEnd() && !fragment.fragment().contains(position)) ++fragment;
      if (fragment.atEnd()) --fragment; // a line's end: the format of the character before it
      format = fragment.fragment().charFormat();
    }
    const QFontMetrics metrics(format.font());
    const QString character = between(offset, std::min(offset + 1, view_->units()));
    if (character.isEmpty()) return {};
    const int height = metrics.height();
    QRect rect(int(origin.x() + x), int(origin.y() + line.y() + line.ascent() + metrics.descent() - height),
               metrics.horizontalAdvance(character), height);
    rect.moveTo(edit.viewport()->mapToGlobal(rect.topLeft()));
    return rect;
  }
  int offsetAtPoint(const QPoint& point) const override {
    view_->takeInChanges();
    QPlainTextEdit& edit = editor();
    const QPoint at = edit.viewport()->mapFromGlobal(point);
    if (!edit.viewport()->rect().contains(at)) return -1;
    const QTextBlock block = edit.cursorForPosition(at).block();
    QTextLayout* layout = block.isValid() ? block.layout() : nullptr;
    if (!layout) return -1;
    const QPointF inLayout = QPointF(at) - blockOrigin(block) - layout->position();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      if (!line.naturalTextRect().contains(inLayout)) continue;
      const int relative = line.xToCursor(inLayout.x(), QTextLine::CursorOnCharacter);
      return view_->unitOfPosition(block.position() + relative);
    }
    return -1;
  }
  void scrollToSubstring(int, int) override {} // as the plain editor: nothing
  // One run over the whole text, with no attribute of its own: the field draws all of it alike.
  QString attributes(int, int* startOffset, int* endOffset) const override {
    view_->takeInChanges();
    *startOffset = 0;
    *endOffset = view_->units();
    return {};
  }

  // The edits: each the editor's own edit of the model, at the places the plain editor's cursor
  // takes, its caret and selection then where the plain editor's go.
  void deleteText(int startOffset, int endOffset) override {
    view_->takeInChanges();
    Span span = caretSpan();
    span.setPosition(startOffset, false);
    span.setPosition(endOffset, true);
    replace(span.start(), span.end(), QString());
  }
  void insertText(int offset, const QString& text) override {
    view_->takeInChanges();
    Span span = caretSpan();
    span.setPosition(offset, false);
    replace(span.start(), span.end(), withTypedLineBreaks(text));
  }
  // A removal, then an insertion where it was: two edits, as the plain editor makes them. Over an
  // empty range (a text written into an empty field) only the insertion; none where the model
  // refused the removal.
  void replaceText(int startOffset, int endOffset, const QString& text) override {
    view_->takeInChanges();
    Span span = caretSpan();
    span.setPosition(startOffset, false);
    span.setPosition(endOffset, true);
    const int start = span.start();
    if (span.end() > start && !replace(start, span.end(), QString())) return;
    replace(start, start, withTypedLineBreaks(text));
  }

 private:
  // A cursor as Qt's QTextCursor moves one: a place out of the text leaves it where it is.
  struct Span {
    int anchor, position, count;
    void setPosition(int place, bool keepAnchor) {
      if (place < 0 || place > count) return;
      position = place;
      if (!keepAnchor) anchor = place;
    }
    int start() const { return std::min(anchor, position); }
    int end() const { return std::max(anchor, position); }
  };
  Span caretSpan() const { return {view_->anchorUnit(), view_->caretUnit(), view_->units()}; }
  int placeOf(int offset) const {
    return offset >= 0 && offset <= view_->units() ? offset : view_->caretUnit();
  }

  QPlainTextEdit& editor() const { return view_->editorWidget(); }
  void show(const Span& span) {
    view_->selectUnits(span.anchor, span.position);
    view_->tellMoves(true);
  }
  // The model's text at the places [begin, end) (a place between the two code units of a character
  // outside the Basic Multilingual Plane too, as Qt's cursor takes it).
  QString between(int begin, int end) const {
    if (end <= begin) return {};
    const std::string_view text = view_->modelText();
    size_t from = view_->byteOfUnit(begin);
    int fromUnit = view_->unitOfByte(from);
    if (fromUnit > begin) { // inside a character: from its start
      from = view_->byteOfUnit(begin - 1);
      fromUnit = view_->unitOfByte(from);
    }
    const size_t to = std::max(from, view_->byteOfUnit(end));
    return QString::fromUtf8(text.data() + from, qsizetype(to - from)).mid(begin - fromUnit, end - begin);
  }
  // Where the editor draws `block`, in its viewport (QPlainTextEdit's protected geometry, reached
  // through a pointer to its member named in a class derived from it).
  QPointF blockOrigin(const QTextBlock& block) const {
    struct Geometry : QPlainTextEdit {
      static QPointF of(const QPlainTextEdit& edit, const QTextBlock& block) {
        const auto geometry = &Geometry::blockBoundingGeometry;
        const auto offset = &Geometry::contentOffset;
        return (edit.*geometry)(block).translated((edit.*offset)()).topLeft();
      }
    };
    return Geometry::of(editor(), block);
  }

  // The places [begin, end) replaced with `text` (line breaks typed ones); the caret and the
  // selection then move as Qt moves a cursor over a removal, then an insertion, and are told as the
  // plain editor tells the moves of its caret by a change it did not make (tellMovedByChange).
  // False where nothing changed or the model refused it.
  bool replace(int begin, int end, const QString& text) {
    if (begin == end && text.isEmpty()) return false;
    const Span before = caretSpan();
    if (!view_->replaceUnits(begin, end, text)) return false;
    const int removed = end - begin;
    const int inserted = int(text.size());
    auto moved = [&](int place) {
      if (place >= end)
        place -= removed;
      else if (place > begin)
        place = begin;
      return place >= begin ? place + inserted : place; // at the place of an insertion: after it
    };
    view_->selectUnits(moved(before.anchor), moved(before.position));
    tellMovedByChange(&editor(), view_->toldPlaces(), begin, removed, inserted, view_->anchorUnit(),
                      view_->caretUnit(), false);
    return true;
  }

  // The boundaries of `type` about place `at` (a place of the text).
  std::pair<int, int> boundariesAt(int at, QAccessible::TextBoundaryType type) const {
    const int count = view_->units();
    switch (type) {
    case QAccessible::NoBoundary:
      return {0, count};
    case QAccessible::LineBoundary: {
      // A drawn line. Qt's cursor ends a line its layout wrapped before the space that ends it.
      const AccessibleTextView::Line line = view_->lineAt(at);
      int end = line.end;
      if (line.wrapped && end > line.begin && between(end - 1, end).at(0).isSpace()) --end;
      return {line.begin, end};
    }
    case QAccessible::ParagraphBoundary: {
      const Piece piece =
          pieceAbout(view_->modelText(), view_->byteOfUnit(at), std::numeric_limits<size_t>::max());
      return {view_->unitOfByte(piece.begin), view_->unitOfByte(piece.end)};
    }
    default:
      break;
    }
    if (type == QAccessible::SentenceBoundary) return sentenceAt(at);
    // A character or a word: found in the part of the paragraph about the place, from kReach bytes
    // before it to as many after, widened while the boundaries reach an end of that part that is
    // not the paragraph's (Qt finds them from the characters about the place alone). The part held
    // last is taken first where it holds the place.
    const std::string_view text = view_->modelText();
    const size_t byte = view_->byteOfUnit(at);
    size_t reach = kReach;
    std::optional<Piece> start;
    if (partDocument_ && byte >= part_.piece.begin && byte <= part_.piece.end) {
      const Piece held = part_.piece;
      if (part_.holds(text,
                      Piece{held.begin, held.end, held.begin > 0 && !endsParagraphAt(text, held.begin - 1),
                            held.end < text.size() && !breaksAt(text, held.end),
                            held.end < text.size() && breaksAt(text, held.end)})) {
        start = held;
        reach = partReach_;
      }
    }
    for (;; reach *= 4, start.reset()) {
      const Piece piece = start ? *start : pieceAbout(text, byte, reach);
      if (!start && (!partDocument_ || !part_.holds(text, piece))) {
        QString held = part_.take(text, piece);
        if (piece.breakAfter) held += QChar('\n');
        partDocument_ = std::make_unique<QTextDocument>();
        QTextCursor(partDocument_.get()).insertText(held);
        partReach_ = reach;
      }
      QTextCursor cursor(partDocument_.get());
      const int first = view_->unitOfByte(piece.begin);
      cursor.setPosition(std::clamp(at - first, 0, part_.length));
      const QPair<int, int> found = QAccessible::qAccessibleTextBoundaryHelper(cursor, type);
      if ((piece.cutBefore && found.first <= 0) || (piece.cutAfter && found.second >= part_.length)) continue;
      return {first + found.first, first + found.second};
    }
  }
  // The sentence about place `at`, as QAccessible::qAccessibleTextBoundaryHelper finds it in Qt's
  // block: with a QTextBoundaryFinder over the whole paragraph (a sentence's end rests on the text
  // after it as far as the next letter, and its start on the text before it), the paragraph held
  // while its text stays as it was.
  std::pair<int, int> sentenceAt(int at) const {
    const std::string_view text = view_->modelText();
    const Piece paragraph = pieceAbout(text, view_->byteOfUnit(at), std::numeric_limits<size_t>::max());
    if (!sentences_ || !paragraph_.holds(text, paragraph))
      sentences_ = std::make_unique<QTextBoundaryFinder>(QTextBoundaryFinder::Sentence,
                                                         paragraph_.take(text, paragraph));
    const int first = view_->unitOfByte(paragraph.begin);
    const int offset = std::clamp(at - first, 0, paragraph_.length);
    sentences_->setPosition(offset);
    int previous = offset;
    if (!(sentences_->boundaryReasons() & QTextBoundaryFinder::StartOfItem))
      previous = sentences_->toPreviousBoundary();
    const int next = sentences_->toNextBoundary();
    return {first + (previous != -1 ? previous : 0), first + (next != -1 ? next : paragraph_.length)};
  }
  static constexpr size_t kReach = 4096;

  AccessibleTextView* view_;
  // The part a character or a word was last found in, its document and the reach it was taken
  // with; the paragraph a sentence was last found in, and the finder of its sentences.
  mutable HeldPart part_;
  mutable std::unique_ptr<QTextDocument> partDocument_;
  mutable size_t partReach_ = kReach;
  mutable HeldPart paragraph_;
  mutable std::unique_ptr<QTextBoundaryFinder> sentences_;
};

// Whether `key` extends the selection as Qt's text edit takes it.
bool selectsByKey(const QKeyEvent& key) {
  for (QKeySequence::StandardKey select :
       {QKeySequence::SelectNextChar, QKeySequence::SelectPreviousChar, QKeySequence::SelectNextWord,
        QKeySequence::SelectPreviousWord, QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine,
        QKeySequence::SelectStartOfBlock, QKeySequence::SelectEndOfBlock, QKeySequence::SelectStartOfDocument,
        QKeySequence::SelectEndOfDocument, QKeySequence::SelectNextLine, QKeySequence::SelectPreviousLine,
        QKeySequence::SelectNextPage, QKeySequence::SelectPreviousPage})
    if (key.matches(select)) return true;
  return false;
}

// The accessibility events of Qt's own that the editors tell in places of the text themselves.
bool isTextEvent(QAccessible::Event type) {
  switch (type) {
  case QAccessible::TextInserted:
  case QAccessible::TextRemoved:
  case QAccessible::TextUpdated:
  case QAccessible::TextCaretMoved:
  case QAccessible::TextSelectionChanged:
    return true;
  default:
    return false;
  }
}

QAccessible::UpdateHandler previousHandler = nullptr;
bool tellingOwn = false; // an editor is telling an event of its own

// Every accessibility event Qt tells: on as Qt sends it (to the handler installed before, else to
// the platform's accessibility), but Qt's own text events of a text view's editor.
void watchUpdates(QAccessibleEvent* event) {
  if (!tellingOwn && isTextEvent(event->type()) && dynamic_cast<AccessibleTextView*>(event->object())) return;
  if (previousHandler) {
    previousHandler(event);
    return;
  }
  QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
  if (QPlatformAccessibility* accessibility = platform ? platform->accessibility() : nullptr)
    accessibility->notifyAccessibilityUpdate(event);
}

QAccessibleInterface* interfaceOf(const QString&, QObject* object) {
  auto* view = dynamic_cast<AccessibleTextView*>(object);
  return view ? new TextViewAccessible(&view->editorWidget(), view) : nullptr;
}

void tell(QAccessibleEvent& event) {
  tellingOwn = true;
  QAccessible::updateAccessibility(&event);
  tellingOwn = false;
}

void tellCaret(QObject* editor, int caret) {
  if (!QAccessible::isActive()) return;
  QAccessibleTextCursorEvent event(editor, caret);
  tell(event);
}

} // namespace

void installTextViewAccessibility(QObject* editor) {
  static bool installed = false;
  if (!installed) {
    installed = true;
    QAccessible::installFactory(interfaceOf);
    previousHandler = QAccessible::installUpdateHandler(watchUpdates);
  }
  // An interface Qt made for it while its base was being made gives way to its own.
  if (const QAccessible::Id made = QAccessibleCache::instance()->idForObject(editor))
    if (!dynamic_cast<TextViewAccessible*>(QAccessible::accessibleInterface(made)))
      QAccessible::deleteAccessibleInterface(made);
}

void forgetTextViewAccessibility(QObject* editor) {
  if (const QAccessible::Id made = QAccessibleCache::instance()->idForObject(editor))
    QAccessible::deleteAccessibleInterface(made);
}

void tellTextChange(QObject* editor, int at, const QString& removed, const QString& inserted, bool apart) {
  if (!QAccessible::isActive() || (removed.isEmpty() && inserted.isEmpty())) return;
  if ((apart || editor == wholeTextSetIn) && !removed.isEmpty() && !inserted.isEmpty()) {
    tellTextChange(editor, at, removed, QString());
    tellTextChange(editor, at, QString(), inserted);
  } else if (removed.isEmpty()) {
    QAccessibleTextInsertEvent event(editor, at, inserted);
    tell(event);
  } else if (inserted.isEmpty()) {
    QAccessibleTextRemoveEvent event(editor, at, removed);
    tell(event);
  } else {
    QAccessibleTextUpdateEvent event(editor, at, removed, inserted);
    tell(event);
  }
}

void tellMoves(QObject* editor, ToldPlaces& told, int anchor, int caret, bool selectionFirst, bool selecting,
               bool caretToo) {
  const bool hadSelection = told.anchor != told.caret;
  const bool hasSelection = anchor != caret;
  const bool selectionChanged = selecting || hadSelection != hasSelection ||
                                (hasSelection && (anchor != told.anchor || caret != told.caret));
  const bool caretMoved = caret != told.caret;
  told.anchor = anchor;
  told.caret = caret;
  if (!QAccessible::isActive()) return;
  auto tellSelection = [&] {
    if (!selectionChanged) return;
    QAccessibleTextSelectionEvent event(editor, anchor, caret);
    tell(event);
  };
  if (selectionFirst) tellSelection();
  if (caretMoved && caretToo) tellCaret(editor, caret);
  if (!selectionFirst) tellSelection();
}

void tellMovesAfter(QObject* editor, ToldPlaces& told, int anchor, int caret, const QEvent& event) {
  bool selectionFirst = false;
  bool selecting = false;
  bool caretToo = true;
  const auto* mouse = dynamic_cast<const QMouseEvent*>(&event);
  const bool left = mouse && mouse->button() == Qt::LeftButton;
  switch (event.type()) {
  case QEvent::KeyPress: {
    const auto& key = static_cast<const QKeyEvent&>(event);
    selecting = selectsByKey(key);
    caretToo = !key.matches(QKeySequence::SelectAll);
    break;
  }
  case QEvent::MouseButtonPress:
    if (left) told.pressed = true;
    break;
  case QEvent::MouseButtonDblClick:
    selectionFirst = true;
    break;
  case QEvent::MouseButtonRelease:
    selecting = left && told.pressed;
    if (left) told.pressed = false;
    break;
  case QEvent::MouseMove:
    selecting = mouse && (mouse->buttons() & Qt::LeftButton);
    break;
  default:
    break;
  }
  tellMoves(editor, told, anchor, caret, selectionFirst, selecting, caretToo);
}

void tellMovedByChange(QObject* editor, ToldPlaces& told, int at, int removed, int inserted, int anchor,
                       int caret, bool placed) {
  if (told.caret >= at) // where QTextCursor moves a cursor over a removal, then an insertion
    tellCaret(editor, (told.caret >= at + removed ? told.caret - removed : at) + inserted);
  if (placed) tellCaret(editor, caret);
  tellMoves(editor, told, anchor, caret, false, false, false);
}

QString withTypedLineBreaks(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  for (QChar& c : text)
    if (c == QChar('\r') || c == QChar::ParagraphSeparator || c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1)
      c = QChar('\n');
  return text;
}

} // namespace vod::qtui
