// The text view's undo history: the edits a person made of the model's text, in the steps Qt's
// plain text editor (QPlainTextEdit) takes for the same edits. Keys typed one after another (at the
// caret or over a selection; an input method's text starts such a run) are one step, and so are
// backspaces or deletes of one character each next to one another. A paste, a cut, a line break
// typed, a word or a selection deleted is a step of its own; so is a composition, the selection it
// replaces and the text it commits together. An undo or a redo ends the run the last step was in.
//
// Contract: the history holds edits of bytes of a UTF-8 text and nothing else: no Qt, no document.
// The editor records each edit the model took (record), and asks for the step an undo or a redo
// makes (next) against the text as it is; it makes that step on the model and then tells the
// history it was made (made). A step the text no longer holds (the app changed the text) is never
// made: the history that way is forgotten. As deep as Qt's own: every step of the person's.
//
// Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod::qtui {

class TextViewHistory {
 public:
  // What an edit may join in the history.
  enum class Joins {
    Alone,     // a step of its own
    Key,       // a key typed: joins the typing it goes on with
    Typing,    // an input method's text: starts a typing step, or ends the composition it goes on with
    Erase,     // one character erased: joins the erasing next to it
    Composing, // the selection a composition replaces: the text it commits joins it
  };

  // How an erase of the bytes [begin, end) of `text` joins the history: one character
  // (`oneCharacter`) that is no paragraph break ("\n", "\r", U+2029: the end of a block, which Qt's
  // text edit erases as a step of its own; U+2028 is a character of its block there) joins the
  // erasing next to it; anything else is alone.
  static Joins erasing(std::string_view text, bool oneCharacter, size_t begin, size_t end);

  // The model took an edit: at byte `at`, `removed` became `inserted`. It joins the last step where
  // `joins` goes on with it, else it is a step of its own; what redo would have made is forgotten.
  void record(size_t at, std::string removed, std::string inserted, Joins joins);

  // An edit that makes a step: the bytes [at, at + now.size()) of the text, `now`, become `then`.
  struct Replacement {
    size_t at;
    std::string now;
    std::string then;
  };
  // The edit an undo (`undo`) or a redo makes of `text`: none where there is no step, or where
  // `text` no longer holds the step (then every step that way is forgotten).
  std::optional<Replacement> next(bool undo, std::string_view text);
  // The step next() gave was made: it moves to the other way, and ends the run it was in.
  void made(bool undo);

  bool canUndo() const { return !undone_.empty(); }
  bool canRedo() const { return !redone_.empty(); }
  // Forgets every step (the app set the text).
  void clear();

 private:
  struct Edit {
    size_t at;
    std::string removed;
    std::string inserted;
    Joins open = Joins::Alone; // what may still join it: Key (typing), Erase or Composing
  };
  // Joins `made` to the last step, where it goes on with it; false where it starts a step.
  bool join(const Edit& made, Joins joins);

  bool joinable_ = false;    // an edit may join the last step (none was undone since)
  std::vector<Edit> undone_; // the edits undo takes back, the last one last
  std::vector<Edit> redone_; // the edits undone that redo makes again
};

} // namespace vod::qtui
