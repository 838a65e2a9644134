// Comments: one row of a task's comment thread. `foto` stays 99 until filled from the record's
// "Foto" (0 or 1; the cell shows its photo button only for 1).
//
// A row shows at most `shownLines` lines of its comment, so that a comment of any length lays out
// at once; its "Ver más" button shows kMoreLinesFactor times as many, as often as the person asks.
// That is how the screen shows the row, not part of the record: it lives as long as the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vod::app {

// The lines of a comment its row shows at first.
inline constexpr size_t kCommentLines = 8;
// Each "Ver más" shows this many times as many lines.
inline constexpr size_t kMoreLinesFactor = 8;

class Comments : public std::enable_shared_from_this<Comments> {
 public:
  Comments() = default;
  std::string comm;   // "Comment"
  std::string author; // "Author"
  std::string date;   // "Date"
  std::string id;     // the comment record's key
  int64_t foto = 99;  // "Foto"
  mutable size_t shownLines = kCommentLines;
};

} // namespace vod::app
