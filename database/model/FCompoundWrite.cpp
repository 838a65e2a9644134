/*
 * Keeps overwrites as values in a persistent path tree and answers lookups from the value nearest
 * the root along a path. Adding a write folds it into that value when there is one and otherwise
 * grafts a one-value tree at the path, so added writes do not end up below one another; narrowing
 * to a child and applying to a node stop at the first value they meet for that reason. Equality,
 * hash and description all go through the exported form.
 */
#include "database/model/FCompoundWrite.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"

namespace vod {
namespace {

const std::string& writePriorityKey() {
  static const std::string* key = new std::string(".priority");
  return *key;
}

// The write nearest the root along `path` (the tree's findRootMostValueAndPath, walked without
// building paths): its node, with in `depth` the number of the path's keys that lead to it; nullptr
// when no write lies on the path.
template <typename Tree> const FNodePtr* rootMostWrite(const Tree& root, const FPath& path, size_t& depth) {
  const Tree* node = &root;
  for (depth = 0;; ++depth) {
    // The value is tested before the end of the path, so a write exactly at `path` counts, with
    // depth equal to the path's length. The pointer returned points into the tree and is good only
    // while the tree lives.
    if (const std::optional<FNodePtr>& value = node->value()) return &*value;
    if (depth == path.length()) return nullptr;
    const auto* child = node->children().get(path.at(depth));
    if (!child) return nullptr;
    node = child->get();
  }
}

// The first `count` keys of `path` / the keys after them, sharing the path's key array.
FPath pathPrefix(const FPath& path, size_t count) {
  if (count == 0) return FPath::empty();
  // A path may itself start partway into its key array, so both cuts are offset by pieceNum().
  const auto start = static_cast<size_t>(path.pieceNum());
  return FPath(path.pieces(), start, start + count);
}
FPath pathSuffix(const FPath& path, size_t count) {
  if (count == path.length()) return FPath::empty();
  const auto start = static_cast<size_t>(path.pieceNum());
  return FPath(path.pieces(), start + count, start + path.length());
}

} // namespace

// A null tree is replaced here because the methods dereference writeTree_ without checking it.
FCompoundWrite::FCompoundWrite(Tree::Ptr writeTree)
    : writeTree_(writeTree ? std::move(writeTree) : Tree::empty()) {}

const FCompoundWrite& FCompoundWrite::emptyWrite() {
  static const FCompoundWrite* write = new FCompoundWrite(Tree::empty());
  return *write;
}

FCompoundWrite FCompoundWrite::addWrite(const FNodePtr& node, const FPath& path) const {
  if (path.isEmpty()) return FCompoundWrite(Tree::make(node));
  size_t depth = 0;
  if (const FNodePtr* rootMost = rootMostWrite(*writeTree_, path, depth)) {
    // With a write at a, adding at a/b/c finds depth 1: the node at a gets its child b/c updated
    // and is stored back at a, so the tree gains no deeper value.
    FNodePtr updated = (*rootMost)->updateChild(pathSuffix(path, depth), node);
    return FCompoundWrite(writeTree_->setValue(std::move(updated), pathPrefix(path, depth)));
  }
  return FCompoundWrite(writeTree_->setTree(Tree::make(node), path));
}

FCompoundWrite FCompoundWrite::addWriteAtKey(const FNodePtr& node, const std::string& key) const {
  // The key becomes a single path piece directly instead of being parsed as a path string.
  return addWrite(node, FPath(std::make_shared<const FPath::Pieces>(FPath::Pieces{key}), 0));
}

FCompoundWrite FCompoundWrite::addCompoundWrite(const FCompoundWrite& write, const FPath& path) const {
  FCompoundWrite result = *this;
  write.writeTree_->forEach([&](const FPath& relativePath, const FNodePtr& node) {
    // Each step adds to the result of the one before, so incoming writes fold into writes already
    // covering their paths.
    result = result.addWrite(node, path.child(relativePath));
  });
  return result;
}

FCompoundWrite FCompoundWrite::removeWriteAtPath(const FPath& path) const& {
  if (path.isEmpty()) return emptyWrite();
  return FCompoundWrite(writeTree_->setTree(Tree::empty(), path));
}

FCompoundWrite FCompoundWrite::removeWriteAtPath(const FPath& path) && {
  if (path.isEmpty()) {
    writeTree_ = Tree::empty();
    return emptyWrite();
  }
  // Exchanging hands over this object's own reference, without which the tree would count as
  // shared and be copied; the empty tree left behind keeps this write usable.
  return FCompoundWrite(Tree::setTree(std::exchange(writeTree_, Tree::empty()), Tree::empty(), path));
}

FNodePtr FCompoundWrite::completeNodeAtPath(const FPath& path) const {
  size_t depth = 0;
  const FNodePtr* rootMost = rootMostWrite(*writeTree_, path, depth);
  if (!rootMost) return nullptr;
  // A null answer means nothing is written here, while an empty node means the location is written
  // as having no data; callers must keep the two apart.
  return (*rootMost)->getChild(pathSuffix(path, depth));
}

std::vector<FNamedNode> FCompoundWrite::completeChildren() const {
  std::vector<FNamedNode> children;
  if (const std::optional<FNodePtr>& root = writeTree_->value()) {
    (*root)->enumerateChildrenUsingBlock(
        [&](const std::string& key, const FNodePtr& child, bool*) { children.emplace_back(key, child); });
    return children;
  }
  writeTree_->children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const Tree::Ptr& subtree, bool*) {
        // A child with only deeper writes is left out: writes at a and b/c give just a.
        if (subtree->value()) children.emplace_back(key, *subtree->value());
      });
  return children;
}

std::map<std::string, FCompoundWrite> FCompoundWrite::childCompoundWrites() const {
  std::map<std::string, FCompoundWrite> writes;
  writeTree_->children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const Tree::Ptr& subtree, bool*) {
        writes.emplace(key, FCompoundWrite(subtree));
      });
  return writes;
}

FCompoundWrite FCompoundWrite::childCompoundWriteAtPath(const FPath& path) const {
  if (path.isEmpty()) return *this;
  // Must come before the subtree lookup, since a write above `path` has no subtree there. A write
  // of {b: 1} at a, asked for a/b, becomes a root write of 1.
  if (FNodePtr shadowing = completeNodeAtPath(path)) return FCompoundWrite(Tree::make(std::move(shadowing)));
  return FCompoundWrite(writeTree_->subtreeAtPath(path));
}

FNodePtr FCompoundWrite::applySubtreeWrite(const Tree::Ptr& tree, const FPath& path, const FNodePtr& node) {
  // A value settles the whole location, so the descent ends here.
  if (const std::optional<FNodePtr>& value = tree->value()) return node->updateChild(path, *value);
  FNodePtr result = node;
  FNodePtr priorityWrite;
  tree->children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const Tree::Ptr& child, bool*) {
        if (key == writePriorityKey()) {
          // A ".priority" child is always written exactly (no write lies below another).
          priorityWrite = child->value().value_or(nullptr);
        } else {
          result = applySubtreeWrite(child, path.childFromString(key), result);
        }
      });
  // The priority waits until the siblings are applied, because they decide whether the location is
  // empty. On an empty node, writes a/.priority and a/b set b first and then the priority;
  // a/.priority alone changes nothing.
  if (priorityWrite && !result->getChild(path)->isEmpty()) {
    result = result->updateChild(path.childFromString(writePriorityKey()), priorityWrite);
  }
  return result;
}

void FCompoundWrite::enumerateWrites(
    const std::function<void(const FPath& path, const FNodePtr& node, bool* stop)>& block) const {
  bool stop = false;
  writeTree_->forEach([&](const FPath& path, const FNodePtr& node) {
    // The tree walk itself is not cut short; after a stop the remaining writes are merely skipped.
    if (!stop) block(path, node, &stop);
  });
}

Value FCompoundWrite::valForExport(bool exportFormat) const {
  Dictionary dictionary;
  writeTree_->forEach([&](const FPath& path, const FNodePtr& node) {
    dictionary.set(path.wireFormat(), node->valForExport(exportFormat));
  });
  return Value(std::move(dictionary));
}

bool FCompoundWrite::isEqual(const FCompoundWrite& other) const {
  // Sharing one tree proves equality at once; otherwise both writes are exported in full, which
  // costs time in proportion to their data.
  if (writeTree_ == other.writeTree_) return true;
  return valForExport(true) == other.valForExport(true);
}

uint64_t FCompoundWrite::hash() const {
  // Hashes the same form that isEqual compares, so that equal writes get equal hashes.
  return static_cast<uint64_t>(valForExport(true).hash());
}

std::string FCompoundWrite::description() const {
  return valForExport(true).description();
}

FCompoundWrite FCompoundWrite::compoundWriteWithValueDictionary(const Dictionary& dictionary) {
  Tree::Ptr tree = Tree::empty();
  for (const auto& [key, value] : dictionary) {
    // The key is parsed as a path, so "a/b" lands two levels down.
    tree = tree->setTree(Tree::make(FSnapshotUtilities::nodeFrom(value)), FPath(key));
  }
  return FCompoundWrite(std::move(tree));
}

FCompoundWrite
FCompoundWrite::compoundWriteWithNodeDictionary(const std::vector<std::pair<std::string, FNodePtr>>& nodes) {
  Tree::Ptr tree = Tree::empty();
  for (const auto& [key, node] : nodes) tree = tree->setTree(Tree::make(node), FPath(key));
  return FCompoundWrite(std::move(tree));
}

} // namespace vod
