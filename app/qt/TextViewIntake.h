// The intake of the changes Qt makes to the text view's document that the editor did not make: an
// assistive tool's, through Qt's accessibility interface (a screen reader, a dictation, an on-screen
// keyboard); a drag that moved the selection out, which Qt then takes from its document; any other
// way of Qt's own. Each is noted when the document tells it (note) and taken in once the way of
// Qt's that made it has done (takeIn): the document shows the model's text again where they changed
// it, and the editor makes the edits of the model they mean, as the person's edits are made.
//
// Contract: a change of the document's positions [from, from + removed) into [from, from + added)
// is the edit of the model's bytes its removed positions showed into the text it put there: each
// block's end in it what its mark tells (TextViewLines::breakTextOf: no text where the kit wrapped
// a line, a line break the model held as it held it, one Qt put in typed with Return, "\n", as Qt's
// plain editor holds it), whatever edits one edit block of Qt's made; a format set over it (the
// text it shows as it was, no block in it made by Qt), which takes those marks away, is no edit.
// Changes noted one after another are edits one after another, each in the text the ones before it
// made.
// The intake changes the document only to show the lines' pictures again (the editor that owns it
// takes those changes as its own pictures) and never edits the model itself.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include <QString>
#include <QTextCursor>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class QTextDocument;

namespace vod::qtui {

class TextViewLines;

class TextViewIntake {
 public:
  TextViewIntake(const TextViewLines& lines, QTextDocument& document) : lines_(lines), document_(document) {}

  // A change the document told: its positions [from, from + removed) became [from, from + added).
  // True where it is the first not yet taken in (the editor then takes them in once Qt's way has
  // returned, where no key or click does it first).
  bool note(int from, int removed, int added);
  bool pending() const { return !strays_.empty(); }

  // An edit of the model a change means: the bytes [begin, end) become `inserted`; `typing` where
  // it is text without a line break (taken as typed), else a step of its own.
  struct Edit {
    size_t begin, end;
    std::string inserted;
    bool typing;
  };
  // The changes noted, taken in: the document shows the model's text again where they changed it
  // (the lines as shown), and their edits, in order, with the bytes of the anchor and the caret of
  // `moved` (where Qt took the selection) in the text those edits make.
  struct Taken {
    std::vector<Edit> edits;
    size_t anchor, caret;
  };
  Taken takeIn(const QTextCursor& moved);

 private:
  // The block ends of a text the document shows that show other than a line typed with Return:
  // their places in it, in order, and their text of the model's.
  using Breaks = std::vector<std::pair<int, std::string>>;
  // A change noted: its positions [from, from + removed) became [from, from + added), which show
  // `put` (`breaks`: its block ends that show other than "\n"); the model's bytes [begin, end) its
  // edit replaces with `inserted`, after those of the changes before it.
  struct StrayChange {
    int from, removed, added;
    QString put;
    Breaks breaks;
    size_t begin, end;
    std::string inserted;
  };
  // The breaks in the selection of `changed`, counted from its start: as their marks tell (`shown`:
  // as the shown lines end there, the blocks there being the lines').
  Breaks breaksIn(const QTextCursor& changed, bool shown) const;
  // Whether the selection of `changed` shows what the shown lines showed at positions [from, from +
  // removed), in blocks the lines made: a format set over them, no edit.
  bool onlyFormatted(const QTextCursor& changed, const QString& put, int from, int removed) const;
  // The first position of the document that a change not yet taken in changed (none: past the end).
  int firstStrayChange() const;
  // The model's byte that position `position` of the document shows after the first `level` changes
  // not yet taken in, in the text their edits make of the model's (`first`: the first position any
  // of them changed, before which the document is as shown).
  size_t strayByteAt(int position, size_t level, int first) const;

  const TextViewLines& lines_;
  QTextDocument& document_;
  std::vector<StrayChange> strays_; // the changes not yet taken in
};

} // namespace vod::qtui
