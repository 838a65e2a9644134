// Labels' text as the window draws it: the font the kit breaks it in, and the direction each of its
// paragraphs is laid out in. The labels' painter (ViewWidgets.cpp), the host window and the text
// view's lines (TextViewLines.cpp) share them.
//
// Qt inside: app/qt only. Thread safety: labelTextFont on the main queue (the Qt thread under
// MainLoopBridge); the directions on any thread.
#pragma once

#include "platform/uikit/TextMetrics.h"

#include <Qt>
#include <cstddef>
#include <string_view>

namespace vod::qtui {

// Labels' text font as the kit sees it: the application's font, each cluster's width (cached) and
// its line height; the kit's text font while a host window lives.
// REQUIRES: a QApplication exists.
const uikit::TextFont& labelTextFont();

// The direction of the paragraph that starts at byte `begin` of `text` (see paragraphDirectionAt).
Qt::LayoutDirection paragraphDirection(std::string_view text, size_t begin);

// The direction every line of the paragraph that holds byte `at` of `text` is laid out in: that of
// the paragraph's first character of a strong direction, left to right when it has none (the
// bidirectional algorithm's rule for a paragraph's level). Paragraphs end where the kit's
// TextLine::endsParagraph says: at "\n", "\r\n", a lone "\r" and U+2029, not at U+2028, which ends
// a line of its paragraph only. Every text of the window lays each line out in its paragraph's
// direction and starts a right-to-left paragraph at the right.
Qt::LayoutDirection paragraphDirectionAt(std::string_view text, size_t at);

} // namespace vod::qtui
