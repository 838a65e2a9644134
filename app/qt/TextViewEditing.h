// The text view's editing of its model: a QPlainTextEdit whose document is only the picture of the
// model's text, holding the parts the view is made of:
//   TextViewLines    the kit's lines of the text in the document, and places between the two;
//   TextViewHistory  the undo history, in the steps Qt's plain editor takes;
//   TextViewIntake   the changes Qt makes to the document itself, taken in as edits;
//   TextViewSearches the words, characters and paragraph ends about a place;
//   TextViewLineEnds the caret at the ends of drawn lines, the kept column, a double click's word;
//   TextViewClicks   what double and triple clicks select and how they extend.
// It makes the edits a key, a menu entry or an assistive tool asks for, and shows the caret and the
// selection; the widget that routes a person's events to it is TextViewEditor.
//
// Contract: every edit is made on the model first (uikit::Input::replace), kept for undo in the
// history, and the document then follows the model's text (TextViewLines::show); an edit the model
// refuses is taken back, so that the view always shows what the model holds. The caret and the
// selection are the document's, shown where the model's bytes are (showCursor edits nothing). A
// change of the document the editor did not make is taken in before the document is read again
// (takeBackStrayEdit). Assistive tools are told each change at its place before it, and the caret's
// and the selection's moves (TextViewAccessible.h), in places of the model's text.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include "app/qt/BoundWidget.h"
#include "app/qt/TextViewAccessible.h"
#include "app/qt/TextViewClicks.h"
#include "app/qt/TextViewHistory.h"
#include "app/qt/TextViewIntake.h"
#include "app/qt/TextViewLineEnds.h"
#include "app/qt/TextViewLines.h"
#include "app/qt/TextViewSearches.h"

#include <QClipboard>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QTextDocument;

namespace vod::qtui {

class TextViewEditing : public Bound<QPlainTextEdit>, public AccessibleTextView {
 public:
  TextViewEditing(std::shared_ptr<uikit::View> view, std::function<void()> afterInput);
  ~TextViewEditing() override;

  void refresh() override;

  // What its accessible interface reads and does (TextViewAccessible.h), in places of the text:
  // UTF-16 code units of the model's text (TextViewLines).
  QPlainTextEdit& editorWidget() override { return *this; }
  void takeInChanges() override { takeBackStrayEdit(); }
  std::string_view modelText() const override { return lines_.text(); }
  int units() const override { return lines_.units(); }
  int unitOfByte(size_t at) const override { return lines_.unitOfByte(at); }
  size_t byteOfUnit(int unit) const override { return lines_.byteOfUnit(unit); }
  int positionOfUnit(int unit) const override { return lines_.positionOfUnit(unit); }
  int unitOfPosition(int position) const override { return lines_.unitOfPosition(position); }
  Line lineAt(int unit) const override { return lines_.lineAt(unit); }
  int caretUnit() const override { return unitOfPosition(textCursor().position()); }
  int anchorUnit() const override { return unitOfPosition(textCursor().anchor()); }
  void selectUnits(int anchor, int caret) override;
  // Text with a line break is a step of its own, other text is taken as typed, as Qt's plain editor
  // takes them (takeBackStrayEdit).
  bool replaceUnits(int begin, int end, const QString& text) override;
  void setWholeText(const QString& text) override;
  void tellMoves(bool selectionFirst) override;
  ToldPlaces& toldPlaces() override { return told_; }

 protected:
  using Joins = TextViewHistory::Joins;

  // What leaves the editor (a copy, a cut, the X selection, a drag) is the model's text: the
  // document's line ends between the kit's lines are not in it.
  QMimeData* createMimeDataFromSelection() const override;
  // A paste, from the menu, the keys or the middle button.
  void insertFromMimeData(const QMimeData* source) override;

  // The width the kit breaks the lines at: the viewport's, less the document's margins.
  double lineWidth() const;
  // The left edge of `block` in the viewport.
  double leftOf(const QTextBlock& block) const;
  std::pair<size_t, size_t> selectedBytes() const;
  // The bytes of the selection's anchor and of the caret.
  std::pair<size_t, size_t> selectedEnds() const;

  // An edit of the person's: `replacement` in place of the model's bytes [begin, end), the caret
  // after it, kept for undo, joined to the step before it as `joins` says. Returns whether the
  // model took it.
  bool edit(size_t begin, size_t end, const std::string& replacement, Joins joins = Joins::Alone);
  // Takes back the last step (`undo`) or makes again the last undone, if the text still holds it.
  void replay(bool undo);
  void typeText(const std::string& text);
  void copySelection();
  void cutSelection();
  void pasteFrom(QClipboard::Mode mode);
  // Backspace: the selection, else the character before the caret (a "\r\n" whole).
  void eraseBackward();
  // Ctrl+K (TextViewSearches::toParagraphEnd).
  void eraseToParagraphEnd();
  // Ctrl+Backspace and Ctrl+Delete: the selection, else from the caret to where a word key takes it.
  // Each is a step of its own in the undo history.
  void eraseWord(bool forward);
  // The selection, else from the caret to where `move` takes it in the document (once more when
  // that crossed only the end of a line the kit broke, which is no text).
  void eraseTo(QTextCursor::MoveOperation move);

  // Shows `cursor` as the editor's caret and selection: a picture of the model's, which edits
  // nothing.
  void showCursor(const QTextCursor& cursor);
  // The selection, as Qt's text edit offers it to the middle button of other programs.
  void selectForX();
  // Selects the bytes [anchor, position) of the text, `position` the caret's end, and offers them
  // to the middle button.
  void selectBytes(size_t anchor, size_t position);
  void select(const std::optional<TextViewClicks::Selection>& selection);

  // The changes of the document the editor did not make, noted (TextViewIntake), taken in: each the
  // edit of the model it means, made as the person's edits are, one step of the undo history where
  // Qt's plain editor makes one: a removal, or text with a line break (or over lines the kit
  // wrapped: an edit block's), is a step of its own; other text is taken as typed (it goes on with
  // the keys typed after it, and where it replaced nothing, with those typed just before it). The
  // caret and the selection then go where Qt took them. A model that refuses an edit is shown as it
  // is, without it and those after it.
  void takeBackStrayEdit();
  // The lines broken again at a new width; the caret and the selection stay at their places of the
  // text, as in Qt's text edit that wraps its text itself.
  void rewrap();

  QTextDocument* document_;   // the picture of the model's text, one block a line
  TextViewLines lines_;       // the kit's lines of the text in document_
  TextViewSearches searches_; // words and ends about a place, in lines_
  TextViewLineEnds lineEnds_; // the caret at the lines' ends, the kept column
  TextViewClicks clicks_;     // double and triple clicks' selections
  TextViewIntake intake_;     // the changes of document_ the editor did not make
  TextViewHistory history_;   // the person's edits, for undo and redo
  ToldPlaces told_;           // the caret and the selection told to assistive tools
  bool picturing_ = false;    // the document is being set to the model's text
  bool dragged_ = false;      // a press of the mouse on the selection, which it may drag out

 private:
  // Puts `replacement` in place of the model's bytes [begin, end), and the caret after it.
  // Returns whether the model took it.
  bool apply(size_t begin, size_t end, const std::string& replacement);
  // A change of the document that the editor did not make (TextViewIntake::note).
  void noteStrayChange(int from, int removed, int added);
  // Shows `text` in the kit's lines (TextViewLines::show), then the caret (placeCaret).
  void showText(const std::string& text);
  // The caret where the last edit left it, else (the app set the text) at the end.
  void placeCaret();

  std::optional<size_t> caret_; // where the edit being made leaves the caret
  bool editing_ = false;        // an edit of the person's is being delivered
};

} // namespace vod::qtui
