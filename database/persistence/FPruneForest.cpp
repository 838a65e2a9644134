/*
 * Answers keep and prune questions from an immutable tree of bools and builds changed copies of
 * it. In the two should... lookups the deepest mark on the way to a path decides; the modifiers
 * instead look for a mark of one kind anywhere on that way, to refuse a prune under a kept path or
 * to skip a change already in force. child() and childAtPath() carry inherited marks down, so a
 * caller can walk the forest step by step.
 */
#include "database/persistence/FPruneForest.h"

#include "platform/text/Error.h"

namespace vod {

namespace {
bool isPrune(const bool& value) {
  return value;
}
bool isKeep(const bool& value) {
  return !value;
}
const char* const kKeptPreviously = "Can't prune path that was kept previously!";
} // namespace

FPruneForest::Ptr FPruneForest::initWithForest(TreePtr forest) {
  return std::make_shared<const FPruneForest>(PrivateTag{}, std::move(forest));
}

const FPruneForest::TreePtr& FPruneForest::pruneTree() {
  static const TreePtr tree = Tree::make(true);
  return tree;
}

const FPruneForest::TreePtr& FPruneForest::keepTree() {
  static const TreePtr tree = Tree::make(false);
  return tree;
}

const FPruneForest::Ptr& FPruneForest::empty() {
  static const Ptr forest = initWithForest(Tree::empty());
  return forest;
}

bool FPruneForest::prunesAnything() const {
  return pruneForest_->containsValueMatching(isPrune);
}

bool FPruneForest::shouldPruneUnkeptDescendantsAtPath(const FPath& path) const {
  // With prune at /a and keep at /a/b, /a/x answers true and /a/b/c false. With no mark on the
  // way, both this and shouldKeepPath answer false.
  std::optional<bool> mark = pruneForest_->leafMostValueOnPath(path);
  return mark.has_value() && *mark;
}

bool FPruneForest::shouldKeepPath(const FPath& path) const {
  std::optional<bool> mark = pruneForest_->leafMostValueOnPath(path);
  return mark.has_value() && !*mark;
}

bool FPruneForest::affectsPath(const FPath& path) const {
  return pruneForest_->rootMostValueOnPath(path).has_value() || !pruneForest_->subtreeAtPath(path)->isEmpty();
}

FPruneForest::Ptr FPruneForest::child(const std::string& key) const {
  const TreePtr* childTree = pruneForest_->children().get(key);
  if (childTree) {
    // Tests whether a mark is present, not its value, so a child's own keep mark (false) is not
    // overwritten. With prune at the root and keep at a/b, child a has no mark: it gets prune at
    // its root and still holds keep at b.
    if (!(*childTree)->value() && pruneForest_->value()) {
      return initWithForest((*childTree)->setValue(pruneForest_->value(), FPath::empty()));
    }
    return initWithForest(*childTree);
  }
  if (pruneForest_->value()) return initWithForest(*pruneForest_->value() ? pruneTree() : keepTree());
  return initWithForest(Tree::empty());
}

FPruneForest::Ptr FPruneForest::childAtPath(const FPath& path) const {
  if (path.isEmpty()) return self();
  return child(path.front())->childAtPath(path.popFront());
}

FPruneForest::Ptr FPruneForest::prunePath(const FPath& path) const {
  // The condition tests the optional, not the bool inside: a keep mark holds false and still
  // throws. Testing for keep first means a prune mark on the same way cannot hide it.
  if (pruneForest_->rootMostValueOnPath(path, isKeep))
    throw Exception(kInvalidArgumentException, kKeptPreviously);
  if (pruneForest_->rootMostValueOnPath(path, isPrune)) return self();
  return initWithForest(pruneForest_->setTree(pruneTree(), path));
}

FPruneForest::Ptr FPruneForest::keepPath(const FPath& path) const {
  if (pruneForest_->rootMostValueOnPath(path, isKeep)) return self();
  return initWithForest(pruneForest_->setTree(keepTree(), path));
}

FPruneForest::Ptr FPruneForest::keepAll(const std::set<std::string>& keys, const FPath& path) const {
  if (pruneForest_->rootMostValueOnPath(path, isKeep)) return self();
  return setPruneValue(keepTree(), keys, path);
}

FPruneForest::Ptr FPruneForest::pruneAll(const std::set<std::string>& keys, const FPath& path) const {
  if (pruneForest_->rootMostValueOnPath(path, isKeep))
    throw Exception(kInvalidArgumentException, kKeptPreviously);
  if (pruneForest_->rootMostValueOnPath(path, isPrune)) return self();
  return setPruneValue(pruneTree(), keys, path);
}

FPruneForest::Ptr FPruneForest::setPruneValue(const TreePtr& pruneValue, const std::set<std::string>& keys,
                                              const FPath& path) const {
  TreePtr subtree = pruneForest_->subtreeAtPath(path);
  Tree::Children children = subtree->children();
  // Each key's whole subtree gives way to the one-node mark, while the other children and the mark
  // at the path itself stay. Keep marks above are not looked for here; keepAll and pruneAll do
  // that first.
  for (const std::string& key : keys) children = children.insertKey(key, pruneValue);
  return initWithForest(pruneForest_->setTree(Tree::make(subtree->value(), std::move(children)), path));
}

void FPruneForest::enumarateKeptNodesUsingBlock(const std::function<void(const FPath& path)>& block) const {
  pruneForest_->forEach([&](const FPath& path, const bool& value) {
    if (!value) block(path);
  });
}

} // namespace vod
