// The editors of the kit's text field and text view. Every edit a person makes in them reaches the
// model as the bytes it replaced and what it put there (uikit::Input::replace), the way a typed key
// does: a key, a dead key or an input method's composed text, a paste (the menu, the keys, the
// middle button), a cut, a delete, an undo; a caret moved by the keys or the mouse, and a
// selection typed over. An edit the model refuses is taken back, so that what an editor shows is
// always what the model holds. Their menu (the right button) speaks Spanish.
//
// The one-line field is Qt's own editor whose every change is told to the model; its undo history
// is Qt's, each paste, cut and drop a step of its own, and a line break given to it (pasted,
// dropped, committed by an input method) is made one line before Qt takes it (pasted or dropped,
// without the breaks at its ends), so that the model's answer is the field's own text and never
// replaces it, which would end that history. The text view shows the model's text in the lines the
// kit breaks it into (one block of the document a line, so that a key costs what it changed,
// whatever the text holds) and makes each edit on the model first: the document is only its
// picture, and the view keeps its own undo history, in the steps Qt's text edit takes (a paste, a
// cut and a composition each one of its own, as many as were made). Each of its lines is laid out in
// its paragraph's direction, a right-to-left paragraph from the right, as labels are
// (paragraphDirectionAt). The end of a line the kit wrapped and the start of the next are one place
// of the text, where Qt's own text edit puts its caret: the caret never rests at such an end, and the
// caret keys move over it as Qt's do in a paragraph it wraps itself.
//
// The field is TextFieldEditor (TextFieldEditor.h); the view is TextViewEditor (TextViewEditor.h),
// made of the parts TextViewEditing.h names. These two functions are their entry points.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include <functional>
#include <memory>

class QWidget;

namespace vod::uikit {
class View;
} // namespace vod::uikit

namespace vod::qtui {

// The editor of a uikit::TextField / uikit::TextView (`view` must be one).
QWidget* makeTextFieldEditor(const std::shared_ptr<uikit::View>& view, std::function<void()> afterInput);
QWidget* makeTextViewEditor(const std::shared_ptr<uikit::View>& view, std::function<void()> afterInput);

} // namespace vod::qtui
