/*
 * Carries out edits, undo and selection on the model's bytes and redraws the document from the
 * result. A command works out a byte range and calls edit(), which goes through apply() to the
 * model and then records the step; replay() calls apply() directly, so that undoing records
 * nothing new. A refresh during delivery reaches showText and placeCaret, which read caret_, the
 * place the edit leaves the caret. Two flags tell the sources of change apart: editing_ marks a
 * model change as the person's, and picturing_ marks a document change as the editor's own.
 */
#include "app/qt/TextViewEditing.h"

#include "app/qt/EditorSupport.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/Input.h"

#include <QAccessible>
#include <QApplication>
#include <QMimeData>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>

namespace vod::qtui {

// The parts hold references to the document and to one another, so the members must stay declared
// in the order they are built: document_, lines_, searches_, then those that use them.
TextViewEditing::TextViewEditing(std::shared_ptr<uikit::View> view, std::function<void()> afterInput)
    : Bound(std::move(view), std::move(afterInput)), document_(new QTextDocument(this)),
      lines_(
          *document_, [this] { return lineWidth() + 2; },
          [this](const QString& text) { setPlainText(text); }),
      searches_(lines_),
      lineEnds_(lines_, searches_, *document_, [this](const QTextBlock& b) { return leftOf(b); }),
      clicks_(lines_, searches_, *document_, [this](const QTextBlock& b) { return leftOf(b); }),
      intake_(lines_, *document_) {
  setDocument(document_);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  // Never wrapped again (blocks hold no line separator), but laid out as wrapped lines are: a
  // caret in spaces that hang past a line's end is drawn at the width's edge, as Qt's wrapping
  // editor draws it.
  QTextOption wrapping = document_->defaultTextOption();
  wrapping.setWrapMode(QTextOption::ManualWrap);
  document_->setDefaultTextOption(wrapping);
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

TextViewEditing::~TextViewEditing() {
  forgetTextViewAccessibility(this);
}

void TextViewEditing::refresh() {
  takeBackStrayEdit();
  auto v = view<uikit::TextView>();
  if (!v) return;
  // During apply() the text differs because of the person's own edit, so the history and the kept
  // clicks must survive, and apply() tells the tools itself.
  const bool changed = !editing_ && v->text() != lines_.text(); // by the app
  if (changed) {
    history_.clear();
    clicks_.forget();
  }
  // The app's text, told to assistive tools as the plain editor's setPlainText tells it: the whole
  // text removed, then the new one inserted.
  const bool told = changed && QAccessible::isActive();
  // Read before showText, which replaces the text held in lines_.
  const QString removed = told ? lines_.textBetween(0, lines_.text().size()) : QString();
  showText(v->text());
  if (told) tellTextChange(this, 0, removed, lines_.textBetween(0, lines_.text().size()), true);
  if (changed) tellMoves(true);
  setReadOnly(!v->isEditable());
  showBorder(*this, "QPlainTextEdit", *v);
}

QMimeData* TextViewEditing::createMimeDataFromSelection() const {
  auto* data = new QMimeData;
  auto [begin, end] = selectedBytes();
  data->setText(QString::fromUtf8(lines_.text().data() + begin, qsizetype(end - begin)));
  return data;
}

void TextViewEditing::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText() || isReadOnly()) return;
  auto [begin, end] = selectedBytes();
  edit(begin, end, utf8Of(source->text()));
}

double TextViewEditing::lineWidth() const {
  // A viewport 300 wide with a margin of 4 gives 300 - 8 - 2 = 290; the floor of 1 keeps the width
  // positive in a tiny viewport.
  return std::max(1.0, double(viewport()->width()) - 2 * document()->documentMargin() - 2);
}

double TextViewEditing::leftOf(const QTextBlock& block) const {
  return blockBoundingGeometry(block).translated(contentOffset()).left();
}

std::pair<size_t, size_t> TextViewEditing::selectedBytes() const {
  QTextCursor cursor = textCursor();
  return {lines_.docToModel(cursor.selectionStart()), lines_.docToModel(cursor.selectionEnd())};
}

// Unlike selectedBytes, keeps the direction: the first value is larger where the selection was
// made backwards.
std::pair<size_t, size_t> TextViewEditing::selectedEnds() const {
  return {lines_.docToModel(textCursor().anchor()), lines_.docToModel(textCursor().position())};
}

bool TextViewEditing::apply(size_t begin, size_t end, const std::string& replacement) {
  auto v = view<uikit::TextView>();
  if (!v) return false;
  // The caller's byte places were taken from lines_, so they would cut the wrong text out of a
  // model that has moved on; the edit is dropped.
  if (v->text() != lines_.text()) {
    refresh(); // the picture was behind the model: the person sees it first
    return false;
  }
  end = std::min(end, lines_.text().size());
  begin = std::min(begin, end);
  // Reported as not made, so that edit() records no empty undo step.
  if (begin == end && replacement.empty()) return false;
  bool delivered = false;
  // Assistive tools are told the change at its place before it.
  const bool telling = QAccessible::isActive();
  // The place and the removed text are taken now, because after delivery lines_ may hold the new
  // text.
  const int at = telling ? unitOfByte(begin) : 0;
  const QString removed = telling ? lines_.textBetween(begin, end) : QString();
  // Set before delivery, since the refresh it brings places the caret: 2 bytes put in at byte 4
  // leave it at 6.
  caret_ = begin + replacement.size();
  editing_ = true;
  deliver([&] { delivered = uikit::Input::replace(*v, begin, end, replacement); });
  editing_ = false;
  caret_.reset();
  if (delivered) {
    clicks_.followEdit(begin, end, replacement.size());
    if (telling)
      tellTextChange(this, at, removed, QString::fromUtf8(replacement.data(), qsizetype(replacement.size())));
  }
  return delivered;
}

bool TextViewEditing::edit(size_t begin, size_t end, const std::string& replacement, Joins joins) {
  // The same clamping as in apply(), needed here first because the removed text is copied before
  // the model changes, and substr throws on a start past the end.
  end = std::min(end, lines_.text().size());
  begin = std::min(begin, end);
  std::string removed = lines_.text().substr(begin, end - begin);
  if (!apply(begin, end, replacement)) return false;
  history_.record(begin, std::move(removed), replacement, joins);
  return true;
}

void TextViewEditing::replay(bool undo) {
  const std::optional<TextViewHistory::Replacement> step = history_.next(undo, lines_.text());
  if (!step) return;
  const int at = unitOfByte(step->at);
  if (!apply(step->at, step->at + step->now.size(), step->then)) return;
  // Lengths are counted in UTF-16 units, not bytes: "é" is 2 bytes of UTF-8 but 1 unit.
  tellMovedByChange(this, told_, at, int(QString::fromStdString(step->now).size()),
                    int(QString::fromStdString(step->then).size()), anchorUnit(), caretUnit(), true);
  // Reached only once the model took the step; a refused one returns above.
  history_.made(undo);
}

void TextViewEditing::typeText(const std::string& text) {
  auto [begin, end] = selectedBytes();
  edit(begin, end, text, text == "\n" ? Joins::Alone : Joins::Key);
}

void TextViewEditing::copySelection() {
  if (textCursor().hasSelection()) QApplication::clipboard()->setMimeData(createMimeDataFromSelection());
}

void TextViewEditing::cutSelection() {
  if (isReadOnly() || !textCursor().hasSelection()) return;
  copySelection();
  auto [begin, end] = selectedBytes();
  edit(begin, end, "");
}

void TextViewEditing::pasteFrom(QClipboard::Mode mode) {
  if (const QMimeData* data = QApplication::clipboard()->mimeData(mode)) insertFromMimeData(data);
}

void TextViewEditing::eraseBackward() {
  auto [begin, end] = selectedBytes();
  // Noted before begin moves back, as it decides how the removal joins the undo step before it.
  const bool oneCharacter = begin == end;
  if (oneCharacter) {
    if (begin == 0) return;
    begin = searches_.characterBefore(begin);
  }
  edit(begin, end, "", TextViewHistory::erasing(lines_.text(), oneCharacter, begin, end));
}

void TextViewEditing::eraseToParagraphEnd() {
  const QTextCursor cursor = textCursor();
  const auto erased =
      searches_.toParagraphEnd(size_t(std::max(0, cursor.blockNumber())),
                               lines_.docToModel(cursor.position()), lines_.docToModel(cursor.anchor()));
  if (erased) edit(erased->first, erased->second, "");
}

void TextViewEditing::eraseWord(bool forward) {
  auto [begin, end] = selectedBytes();
  if (begin == end) {
    const size_t to = searches_.wordFrom(begin, forward);
    begin = std::min(begin, to);
    end = std::max(end, to);
  }
  edit(begin, end, "");
}

void TextViewEditing::eraseTo(QTextCursor::MoveOperation move) {
  QTextCursor cursor = textCursor();
  const bool oneCharacter = !cursor.hasSelection() && move == QTextCursor::NextCharacter;
  if (!cursor.hasSelection()) {
    // With "hello " and "world" on two drawn lines, the first move from the end of "hello " only
    // crosses the block end, byte 6 on both sides; the second takes in the "w", and bytes [6, 7)
    // are erased.
    for (int tries = 0; tries < 2; ++tries) {
      if (!cursor.movePosition(move, QTextCursor::KeepAnchor)) break;
      if (lines_.docToModel(cursor.selectionStart()) != lines_.docToModel(cursor.selectionEnd())) break;
    }
  }
  const size_t begin = lines_.docToModel(cursor.selectionStart());
  const size_t end = lines_.docToModel(cursor.selectionEnd());
  edit(begin, end, "", TextViewHistory::erasing(lines_.text(), oneCharacter, begin, end));
}

// Leaves picturing_ false, so call it after a picturing_ span has ended, not inside one.
void TextViewEditing::showCursor(const QTextCursor& cursor) {
  picturing_ = true;
  setTextCursor(cursor);
  picturing_ = false;
}

void TextViewEditing::selectForX() {
  QClipboard* clipboard = QApplication::clipboard();
  if (!textCursor().hasSelection() || !clipboard->supportsSelection()) return;
  clipboard->setMimeData(createMimeDataFromSelection(), QClipboard::Selection);
}

void TextViewEditing::selectBytes(size_t anchor, size_t position) {
  QTextCursor cursor(document());
  cursor.setPosition(lines_.modelToDoc(anchor));
  cursor.setPosition(lines_.modelToDoc(position), QTextCursor::KeepAnchor);
  showCursor(cursor);
  selectForX();
}

// An extension goes to selectBytes, which also writes the X selection; a selection merely put back
// is shown without touching that clipboard.
void TextViewEditing::select(const std::optional<TextViewClicks::Selection>& selection) {
  if (!selection) return;
  if (selection->offered) return selectBytes(selection->anchor, selection->caret);
  QTextCursor cursor(document());
  cursor.setPosition(lines_.modelToDoc(selection->anchor));
  cursor.setPosition(lines_.modelToDoc(selection->caret), QTextCursor::KeepAnchor);
  showCursor(cursor);
}

void TextViewEditing::noteStrayChange(int from, int removed, int added) {
  // Taken in once this way of Qt's has returned, where no key or click does it first.
  if (intake_.note(from, removed, added))
    QMetaObject::invokeMethod(
        this,
        [this] {
          takeBackStrayEdit();
          tellMoves(false);
        },
        Qt::QueuedConnection);
}

void TextViewEditing::takeBackStrayEdit() {
  if (!intake_.pending()) return;
  dragged_ = false; // the selection is not where a press left it
  picturing_ = true;
  const TextViewIntake::Taken taken = intake_.takeIn(textCursor());
  picturing_ = false;
  for (const TextViewIntake::Edit& change : taken.edits) {
    // Sizes are compared first, so only a replacement of equal length has its bytes checked.
    if (change.end - change.begin == change.inserted.size() &&
        lines_.text().compare(change.begin, change.end - change.begin, change.inserted) == 0)
      continue; // the same text (a block's end the kit wrapped at, a format)
    if (!edit(change.begin, change.end, change.inserted, change.typing ? Joins::Key : Joins::Alone)) return;
  }
  // These byte places are turned into positions only now, after the edits have changed the lines.
  QTextCursor cursor(document());
  cursor.setPosition(lines_.modelToDoc(taken.anchor));
  cursor.setPosition(lines_.modelToDoc(taken.caret), QTextCursor::KeepAnchor);
  showCursor(cursor);
}

void TextViewEditing::showText(const std::string& text) {
  picturing_ = true;
  const TextViewLines::Shown shown = lines_.show(text, lineWidth());
  picturing_ = false;
  if (!shown.changed) {
    // Unchanged text moves the caret only while caret_ is set; an ordinary refresh leaves the
    // person's caret and selection alone.
    if (caret_) placeCaret();
    return;
  }
  if (shown.redirected) viewport()->update();
  placeCaret();
}

void TextViewEditing::placeCaret() {
  QTextCursor cursor(document());
  // The document counts its final block end as a character: "abc" has 4, so its last caret
  // position is 3.
  cursor.setPosition(caret_ ? lines_.modelToDoc(*caret_) : document()->characterCount() - 1);
  showCursor(cursor);
  ensureCursorVisible();
}

void TextViewEditing::selectUnits(int anchor, int caret) {
  QTextCursor cursor(document());
  cursor.setPosition(positionOfUnit(std::clamp(anchor, 0, units())));
  cursor.setPosition(positionOfUnit(std::clamp(caret, 0, units())), QTextCursor::KeepAnchor);
  showCursor(cursor);
  ensureCursorVisible();
}

bool TextViewEditing::replaceUnits(int begin, int end, const QString& text) {
  const std::string inserted = utf8Of(text);
  // Empty text is a removal, so it stands alone in the undo history like text with a line break.
  const bool typing = !inserted.empty() && inserted.find('\n') == std::string::npos;
  return edit(byteOfUnit(begin), byteOfUnit(end), inserted, typing ? Joins::Key : Joins::Alone);
}

void TextViewEditing::setWholeText(const QString& text) {
  edit(0, lines_.text().size(), utf8Of(text));
  // Cleared after the edit, which has just recorded a step of its own.
  history_.clear();
  selectUnits(0, 0);
}

void TextViewEditing::tellMoves(bool selectionFirst) {
  // Qualified because the member of the same name hides the free function.
  qtui::tellMoves(this, told_, anchorUnit(), caretUnit(), selectionFirst, false);
}

void TextViewEditing::rewrap() {
  if (lineWidth() == lines_.width() || lines_.empty()) return;
  // Both ends are kept as bytes, because positions shift with the line breaks: byte 8 of "hello
  // world" is position 8 on one line but 9 once the text is broken after the space.
  const size_t anchor = lines_.docToModel(textCursor().anchor());
  caret_ = lines_.docToModel(textCursor().position());
  picturing_ = true;
  const TextViewLines::Shown shown = lines_.rewrap(lineWidth());
  picturing_ = false;
  if (shown.redirected) viewport()->update();
  placeCaret(); // at the caret the edit left
  // placeCaret dropped the selection, so a non-empty one is built again from its anchor.
  if (anchor != *caret_) {
    QTextCursor cursor(document());
    cursor.setPosition(lines_.modelToDoc(anchor));
    cursor.setPosition(lines_.modelToDoc(*caret_), QTextCursor::KeepAnchor);
    showCursor(cursor);
  }
  // Left set, it would draw the caret to this old place at the next refresh.
  caret_.reset();
}

} // namespace vod::qtui
