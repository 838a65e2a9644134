// FPath: a location in the database tree, an ordered list of keys from the root.
//
// A path is an immutable value: copies share one array of keys, and popFront() only moves the start
// index, so walking down a path copies nothing. A path may also be a range of a larger array, so that
// many paths built at once share one array. Paths may be copied and read on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class FPath {
 public:
  using Pieces = std::vector<std::string>;

  // The empty path.
  FPath();
  // Parses a slash-separated path: empty pieces are dropped, so "" and "/" give the empty path and
  // "/a//b/" gives the keys a and b. No key is decoded or validated.
  explicit FPath(std::string_view path);
  // Uses `pieces` from index `pieceNum` on, without checking or copying the array.
  // REQUIRES: pieces is not null.
  FPath(std::shared_ptr<const Pieces> pieces, int64_t pieceNum);
  // Uses the keys of `pieces` at [pieceNum, pieceEnd), without copying the array.
  // REQUIRES: pieces is not null and pieceNum <= pieceEnd <= pieces->size().
  FPath(std::shared_ptr<const Pieces> pieces, size_t pieceNum, size_t pieceEnd);

  static FPath pathWithString(std::string_view path) { return FPath(path); }
  // The one shared empty path of the process.
  static const FPath& empty();

  // The rest of `innerPath` below `outerPath`. Throws Exception "RivudizaDatabaseInternalError"
  // when the inner path does not lie within the outer one.
  static FPath relativePathFrom(const FPath& outerPath, const FPath& innerPath);

  // The first / last key; nullopt for the empty path.
  std::optional<std::string> getFront() const;
  std::optional<std::string> getBack() const;
  // The first key without a copy. REQUIRES: !isEmpty().
  const std::string& front() const { return (*pieces_)[pieceNum_]; }
  // The key at `index` (0 is the first key of this path). REQUIRES: index < length().
  const std::string& at(size_t index) const { return (*pieces_)[pieceNum_ + index]; }

  size_t length() const { return pieceNum_ < pieceEnd_ ? pieceEnd_ - pieceNum_ : 0; }
  bool isEmpty() const { return length() == 0; }

  // The path without its first key; the empty path for the empty path.
  FPath popFront() const;
  // The path without its last key; nullopt for the empty path (a one-key path gives the empty path).
  std::optional<FPath> parent() const;
  // This path's keys followed by the other path's keys.
  FPath child(const FPath& other) const;
  // This path's keys followed by the non-empty pieces of `childPath` split at "/".
  FPath childFromString(std::string_view childPath) const;

  // True when this path is a prefix of `other` or equal to it.
  bool contains(const FPath& other) const;

  // "/" followed by the keys joined with "/"; "/" for the empty path.
  std::string toString() const { return toStringWithTrailingSlash(false); }
  // As toString() with one more "/" at the end when the path is not empty.
  std::string toStringWithTrailingSlash() const { return toStringWithTrailingSlash(true); }
  std::string toStringWithTrailingSlash(bool trailingSlash) const;
  // The keys joined with "/" without a leading slash; "/" for the empty path.
  std::string wireFormat() const;
  std::string description() const { return toString(); }

  // Calls `block` for each key from the front until it sets *stop.
  void
  enumerateComponentsUsingBlock(const std::function<void(const std::string& key, bool* stop)>& block) const;

  // Path order: key by key with the child-key order, then the shorter path first. -1, 0 or 1.
  int compare(const FPath& other) const;
  bool operator==(const FPath& other) const;
  bool operator!=(const FPath& other) const { return !(*this == other); }
  bool operator<(const FPath& other) const { return compare(other) < 0; }
  // For each key: hash = hash * 37 + std::hash(key), wrapping; the empty path hashes to 0.
  uint64_t hash() const;

  int64_t pieceNum() const { return static_cast<int64_t>(pieceNum_); }
  const std::shared_ptr<const Pieces>& pieces() const { return pieces_; }

 private:
  std::shared_ptr<const Pieces> pieces_;
  // The range of this path's keys in *pieces_: [pieceNum_, pieceEnd_). 32 bits keep a path at three
  // words (no key array comes near 2^32 keys).
  uint32_t pieceNum_ = 0;
  uint32_t pieceEnd_ = 0;
};

} // namespace vod

template <> struct std::hash<vod::FPath> {
  size_t operator()(const vod::FPath& path) const { return static_cast<size_t>(path.hash()); }
};
