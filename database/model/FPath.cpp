/*
 * Splits slash-separated text into keys, and derives, compares and prints the resulting paths. One
 * splitter serves both the parsing constructor and childFromString(). Dropping leading keys reuses
 * the key array with a narrower range, while parent() and joining with a non-empty path or text
 * build a new array that starts at index 0. The other methods read keys through at() and length(),
 * so their indexes count from the path's own start, not the array's.
 */
#include "database/model/FPath.h"

#include "database/model/FUtilities.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"

#include <algorithm>

namespace vod {
namespace {

// Allocated once and never freed, so a default path costs no allocation and stays usable while
// other statics are being destroyed.
const std::shared_ptr<const FPath::Pieces>& emptyPieces() {
  static const auto* pieces =
      new std::shared_ptr<const FPath::Pieces>(std::make_shared<const FPath::Pieces>());
  return *pieces;
}

void appendNonEmptyPieces(std::string_view text, FPath::Pieces& out) {
  size_t start = 0;
  // A missing slash is treated as one at the end of the text, which puts `start` past the size and
  // ends the loop. For "/a//b" the slashes are at 0, 2 and 3, so the pieces are a, from index 1,
  // and b, from index 4; the empty ones between are skipped.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

} // namespace

FPath::FPath() : pieces_(emptyPieces()) {}

FPath::FPath(std::string_view path) {
  auto pieces = std::make_shared<Pieces>();
  appendNonEmptyPieces(path, *pieces);
  pieceEnd_ = static_cast<uint32_t>(pieces->size());
  pieces_ = std::move(pieces);
}

// `pieces` has been moved from by the time the indexes are set, so they must read `pieces_`, which
// is declared, and so initialized, first. The start is clamped: with 3 keys, -1 becomes 0 and 5
// becomes 3, an empty path.
FPath::FPath(std::shared_ptr<const Pieces> pieces, int64_t pieceNum)
    : pieces_(pieces ? std::move(pieces) : emptyPieces()),
      pieceNum_(
          static_cast<uint32_t>(std::clamp<int64_t>(pieceNum, 0, static_cast<int64_t>(pieces_->size())))),
      pieceEnd_(static_cast<uint32_t>(pieces_->size())) {}

// The start is also limited by `pieceEnd`, so the range is never reversed: 3 keys with start 5 and
// end 4 give [3, 3).
FPath::FPath(std::shared_ptr<const Pieces> pieces, size_t pieceNum, size_t pieceEnd)
    : pieces_(pieces ? std::move(pieces) : emptyPieces()),
      pieceNum_(static_cast<uint32_t>(std::min({pieceNum, pieceEnd, pieces_->size()}))),
      pieceEnd_(static_cast<uint32_t>(std::min(pieceEnd, pieces_->size()))) {}

const FPath& FPath::empty() {
  static const FPath* path = new FPath(std::string_view(""));
  return *path;
}

FPath FPath::relativePathFrom(const FPath& outerPath, const FPath& innerPath) {
  size_t outerLength = outerPath.length();
  size_t innerLength = innerPath.length();
  size_t i = 0;
  for (; i < outerLength; ++i) {
    if (i >= innerLength || outerPath.at(i) != innerPath.at(i)) {
      // The message shows only what is left from the first difference on: outer /a/b/c and inner
      // /a/x stop at i = 1 and report /x and /b/c.
      FPath innerRest(innerPath.pieces_, size_t{innerPath.pieceNum_} + i, innerPath.pieceEnd_);
      FPath outerRest(outerPath.pieces_, size_t{outerPath.pieceNum_} + i, outerPath.pieceEnd_);
      throw Exception("RivudizaDatabaseInternalError", format("innerPath (%@) is not within outerPath (%@)",
                                                              innerRest.toString(), outerRest.toString()));
    }
  }
  return FPath(innerPath.pieces_, size_t{innerPath.pieceNum_} + i, innerPath.pieceEnd_);
}

std::optional<std::string> FPath::getFront() const {
  if (isEmpty()) return std::nullopt;
  return front();
}

std::optional<std::string> FPath::getBack() const {
  if (isEmpty()) return std::nullopt;
  return at(length() - 1);
}

FPath FPath::popFront() const {
  if (isEmpty()) return *this;
  return FPath(pieces_, size_t{pieceNum_} + 1, pieceEnd_);
}

std::optional<FPath> FPath::parent() const {
  size_t n = length();
  if (n == 0) return std::nullopt;
  // The early return above guarantees at least one key, so the end iterator less one cannot fall
  // before the start.
  auto pieces = std::make_shared<Pieces>(pieces_->begin() + static_cast<ptrdiff_t>(pieceNum_),
                                         pieces_->begin() + static_cast<ptrdiff_t>(pieceEnd_) - 1);
  return FPath(std::move(pieces), 0);
}

FPath FPath::child(const FPath& other) const {
  if (other.isEmpty()) return *this;
  auto pieces = std::make_shared<Pieces>();
  pieces->reserve(length() + other.length());
  for (size_t i = 0; i < length(); ++i) pieces->push_back(at(i));
  for (size_t i = 0; i < other.length(); ++i) pieces->push_back(other.at(i));
  return FPath(std::move(pieces), 0);
}

FPath FPath::childFromString(std::string_view childPath) const {
  auto pieces = std::make_shared<Pieces>();
  // Room for one more key is only the usual case; "b/c" adds two and the vector grows.
  pieces->reserve(length() + 1);
  for (size_t i = 0; i < length(); ++i) pieces->push_back(at(i));
  appendNonEmptyPieces(childPath, *pieces);
  return FPath(std::move(pieces), 0);
}

bool FPath::contains(const FPath& other) const {
  size_t n = length();
  if (n > other.length()) return false;
  // Reached only when `other` is at least as long, so at(i) is in range for both. An empty path
  // skips the loop and contains every path.
  for (size_t i = 0; i < n; ++i) {
    if (at(i) != other.at(i)) return false;
  }
  return true;
}

std::string FPath::toStringWithTrailingSlash(bool trailingSlash) const {
  size_t n = length();
  if (n == 0) return "/";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += '/';
    out += at(i);
  }
  if (trailingSlash) out += '/';
  return out;
}

std::string FPath::wireFormat() const {
  size_t n = length();
  if (n == 0) return "/";
  std::string out = at(0);
  for (size_t i = 1; i < n; ++i) {
    out += '/';
    out += at(i);
  }
  return out;
}

void FPath::enumerateComponentsUsingBlock(
    const std::function<void(const std::string& key, bool* stop)>& block) const {
  // The flag is tested before the next key, so a block that sets it still finishes its current
  // call.
  bool stop = false;
  for (size_t i = 0; i < length() && !stop; ++i) block(at(i), &stop);
}

int FPath::compare(const FPath& other) const {
  size_t n = length(), m = other.length();
  for (size_t i = 0; i < n && i < m; ++i) {
    int c = FUtilities::compareKey(at(i), other.at(i));
    if (c != 0) return c;
  }
  if (n == m) return 0;
  return n < m ? -1 : 1;
}

bool FPath::operator==(const FPath& other) const {
  if (this == &other) return true;
  size_t n = length();
  if (n != other.length()) return false;
  // The same array, start and length mean the same keys, which spares the string comparisons.
  // Paths in different arrays can still be equal and go through the loop.
  if (pieces_ == other.pieces_ && pieceNum_ == other.pieceNum_) return true; // lengths are equal
  for (size_t i = 0; i < n; ++i) {
    if (at(i) != other.at(i)) return false;
  }
  return true;
}

// Only the keys enter the hash, never the array or its indexes, so equal paths from different
// arrays hash alike, as operator== requires.
uint64_t FPath::hash() const {
  uint64_t h = 0;
  std::hash<std::string> keyHash;
  for (size_t i = 0; i < length(); ++i) h = h * 37 + static_cast<uint64_t>(keyHash(at(i)));
  return h;
}

} // namespace vod
