// FImmutableTree: a persistent tree that maps database paths to values. Each node may hold one value
// (std::nullopt for none) and has children keyed by path keys, ordered by
// FUtilities::stringComparator() (literal code-unit order, so "10" comes before "2").
//
// Trees are immutable and always owned by a std::shared_ptr<const FImmutableTree> (make them with
// make() or empty()). Every write answers a new tree that builds new nodes along the written path
// only and shares every other subtree with the old one. The one exception is the static setTree,
// which uses up the tree it is given and changes in place the parts nothing else holds. Trees may be
// read from any thread; the shared empty tree and empty children are created once, safely under
// concurrent first use.
//
// Predicates take `const T&` and answer bool. Paths given to the walks are relative to this tree.
#pragma once

#include "database/model/FImmutableSortedDictionary.h"
#include "database/model/FPath.h"
#include "database/model/FTuples.h"
#include "database/model/FUtilities.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vod {

template <typename T> class FImmutableTree : public std::enable_shared_from_this<FImmutableTree<T>> {
  struct PrivateTag {};

 public:
  using Ptr = std::shared_ptr<const FImmutableTree>;
  using Children = FImmutableSortedDictionary<std::string, Ptr, FKeyComparator>;

  FImmutableTree(PrivateTag, std::optional<T> value, Children children)
      : value_(std::move(value)), children_(std::move(children)) {}

  // A tree with `value` and the shared empty children.
  static Ptr make(std::optional<T> value) { return make(std::move(value), emptyChildren()); }
  // Trees are made non-const (and held as const) so that the consuming setTree may change a tree
  // that nothing else holds.
  static Ptr make(std::optional<T> value, Children children) {
    return std::make_shared<FImmutableTree>(PrivateTag{}, std::move(value), std::move(children));
  }
  // The shared empty children (stringComparator order) and the shared empty tree.
  static const Children& emptyChildren() {
    static const Children children(FUtilities::stringComparator());
    return children;
  }
  static const Ptr& empty() {
    static const Ptr tree = make(std::nullopt, emptyChildren());
    return tree;
  }

  const std::optional<T>& value() const { return value_; }
  const Children& children() const { return children_; }

  // No value and no children.
  bool isEmpty() const { return !value_ && children_.isEmpty(); }

  // The first value from this node down along `relativePath` that satisfies `predicate`, with its
  // path relative to this tree; nullopt when none.
  template <typename Pred>
  std::optional<FTuplePathValue<T>> findRootMostMatchingPath(const FPath& relativePath,
                                                             Pred&& predicate) const {
    if (value_ && predicate(*value_)) return FTuplePathValue<T>(FPath::empty(), *value_);
    if (relativePath.isEmpty()) return std::nullopt;
    const std::string& front = relativePath.front();
    const Ptr* child = children_.get(front);
    if (!child) return std::nullopt;
    std::optional<FTuplePathValue<T>> found =
        (*child)->findRootMostMatchingPath(relativePath.popFront(), predicate);
    if (!found) return std::nullopt;
    return FTuplePathValue<T>(FPath(front).child(found->path), std::move(found->value));
  }
  std::optional<FTuplePathValue<T>> findRootMostValueAndPath(const FPath& relativePath) const {
    return findRootMostMatchingPath(relativePath, [](const T&) { return true; });
  }

  // The value nearest this node along `relativePath` (that satisfies `predicate`); nullopt when none.
  std::optional<T> rootMostValueOnPath(const FPath& path) const {
    return rootMostValueOnPath(path, [](const T&) { return true; });
  }
  template <typename Pred> std::optional<T> rootMostValueOnPath(const FPath& path, Pred&& predicate) const {
    const FImmutableTree* node = this;
    FPath rest = path;
    for (;;) {
      if (node->value_ && predicate(*node->value_)) return node->value_;
      if (rest.isEmpty()) return std::nullopt;
      const Ptr* child = node->children_.get(rest.front());
      if (!child) return std::nullopt;
      node = child->get();
      rest = rest.popFront();
    }
  }

  // The deepest value along `path` (that satisfies `predicate`). The answer starts as this node's
  // own value, whatever the predicate says of it.
  std::optional<T> leafMostValueOnPath(const FPath& path) const {
    return leafMostValueOnPath(path, [](const T&) { return true; });
  }
  template <typename Pred> std::optional<T> leafMostValueOnPath(const FPath& path, Pred&& predicate) const {
    std::optional<T> answer = value_;
    const FImmutableTree* node = this;
    FPath rest = path;
    while (!rest.isEmpty()) {
      const Ptr* child = node->children_.get(rest.front());
      if (!child) break;
      node = child->get();
      if (node->value_ && predicate(*node->value_)) answer = node->value_;
      rest = rest.popFront();
    }
    return answer;
  }

  // True when any value in the tree satisfies `predicate`.
  template <typename Pred> bool containsValueMatching(Pred&& predicate) const {
    if (value_ && predicate(*value_)) return true;
    bool found = false;
    children_.enumerateKeysAndObjectsUsingBlock([&](const std::string&, const Ptr& child, bool* stop) {
      if (child->containsValueMatching(predicate)) {
        found = true;
        *stop = true;
      }
    });
    return found;
  }

  // The subtree at `relativePath`; empty() when the path leaves the tree.
  Ptr subtreeAtPath(const FPath& relativePath) const {
    const FImmutableTree* node = this;
    FPath rest = relativePath;
    while (!rest.isEmpty()) {
      const Ptr* child = node->children_.get(rest.front());
      if (!child) return empty();
      node = child->get();
      rest = rest.popFront();
    }
    return node->shared_from_this();
  }

  // A new tree with `value` (possibly nullopt) stored at `relativePath`. Setting never prunes.
  Ptr setValue(std::optional<T> value, const FPath& relativePath) const {
    if (relativePath.isEmpty()) return make(std::move(value), children_);
    const std::string& front = relativePath.front();
    const Ptr* child = children_.get(front);
    Ptr newChild = (child ? *child : empty())->setValue(std::move(value), relativePath.popFront());
    return make(value_, children_.insertKey(front, newChild));
  }

  // A new tree without the value at `relativePath`, emptied branches removed; this very tree when
  // the path is not in the tree.
  Ptr removeValueAtPath(const FPath& relativePath) const {
    if (relativePath.isEmpty()) {
      if (children_.isEmpty()) return empty();
      return make(std::nullopt, children_);
    }
    const std::string& front = relativePath.front();
    const Ptr* child = children_.get(front);
    if (!child) return this->shared_from_this();
    Ptr newChild = (*child)->removeValueAtPath(relativePath.popFront());
    if (newChild == *child) return this->shared_from_this(); // nothing removed below
    Children newChildren =
        newChild->isEmpty() ? children_.removeKey(front) : children_.insertKey(front, newChild);
    if (!value_ && newChildren.isEmpty()) return empty();
    return make(value_, std::move(newChildren));
  }

  // The value stored exactly at `relativePath`.
  std::optional<T> valueAtPath(const FPath& relativePath) const {
    const FImmutableTree* node = this;
    FPath rest = relativePath;
    while (!rest.isEmpty()) {
      const Ptr* child = node->children_.get(rest.front());
      if (!child) return std::nullopt;
      node = child->get();
      rest = rest.popFront();
    }
    return node->value_;
  }

  // A new tree with the subtree at `relativePath` replaced by `newTree`; an empty `newTree` removes
  // the key from its parent's children.
  Ptr setTree(const Ptr& newTree, const FPath& relativePath) const {
    if (relativePath.isEmpty()) return newTree;
    const std::string& front = relativePath.front();
    const Ptr* child = children_.get(front);
    Ptr newChild = (child ? *child : empty())->setTree(newTree, relativePath.popFront());
    Children newChildren =
        newChild->isEmpty() ? children_.removeKey(front) : children_.insertKey(front, newChild);
    return make(value_, std::move(newChildren));
  }

  // setTree consuming `tree` (`t = Tree::setTree(std::move(t), newTree, path)`): the same answer,
  // but the trees along the path, their children and the children's tree nodes that only `tree`
  // leads to (each held once, all the way down from `tree`, itself held once) are changed in place
  // instead of copied. Whatever anything else holds (a copy, a subtree handed out, the shared empty
  // tree) is copied first and keeps what it saw.
  // `newTree` is taken by value: it may be a pointer stored in `tree` itself.
  static Ptr setTree(Ptr tree, Ptr newTree, const FPath& relativePath) {
    if (relativePath.isEmpty()) return newTree;
    if (tree.use_count() != 1) return tree->setTree(newTree, relativePath);
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last other holder let go
    auto* self = const_cast<FImmutableTree*>(tree.get()); // made non-const, held only here
    const std::string& front = relativePath.front();
    FPath rest = relativePath.popFront();
    if (rest.isEmpty() && newTree->isEmpty()) { // the child goes, whatever it held
      self->children_ = std::move(self->children_).removeKey(front);
      return tree;
    }
    if (Ptr* slot = self->children_.valueHeldOnlyHere(front)) {
      Ptr newChild = setTree(std::move(*slot), std::move(newTree), rest);
      if (newChild->isEmpty()) {
        self->children_ = std::move(self->children_).removeKey(front);
      } else {
        *slot = std::move(newChild);
      }
      return tree;
    }
    const Ptr* child = self->children_.get(front);
    Ptr newChild = (child ? *child : empty())->setTree(newTree, rest);
    self->children_ = newChild->isEmpty() ? std::move(self->children_).removeKey(front)
                                          : self->children_.insertKey(front, newChild);
    return tree;
  }

  // Post-order fold: block(path, value, children's results) answers std::optional<R>; a child
  // answering nullopt is left out of its parent's map.
  template <typename R, typename F> std::optional<R> foldWithBlock(F&& block) const {
    return foldWithPathSoFar<R>(FPath::empty(), block);
  }
  template <typename R, typename F>
  std::optional<R> foldWithPathSoFar(const FPath& pathSoFar, F&& block) const {
    std::map<std::string, R> accum;
    children_.enumerateKeysAndObjectsUsingBlock([&](const std::string& key, const Ptr& child, bool*) {
      std::optional<R> result = child->template foldWithPathSoFar<R>(pathSoFar.child(FPath(key)), block);
      if (result) accum.emplace(key, std::move(*result));
    });
    return block(pathSoFar, value_, accum);
  }

  // The first non-null answer of block(path, value) for the values along `path`, from this node
  // down. R is deduced from the block, which answers std::optional<R>.
  template <typename F> auto findOnPath(const FPath& path, F&& block) const {
    return findOnPath(path, FPath::empty(), block);
  }
  template <typename F>
  auto findOnPath(const FPath& path, const FPath& pathSoFar, F&& block) const
      -> std::invoke_result_t<F&, const FPath&, const T&> {
    if (value_) {
      auto answer = block(pathSoFar, *value_);
      if (answer) return answer;
    }
    if (path.isEmpty()) return {};
    const std::string& front = path.front();
    const Ptr* child = children_.get(front);
    if (!child) return {};
    return (*child)->findOnPath(path.popFront(), pathSoFar.child(FPath(front)), block);
  }

  // Walks down `path` while block(path, value) answers true for the values met; answers the path at
  // which the walk stopped.
  template <typename F> FPath forEachOnPathWhileBlock(const FPath& path, F&& block) const {
    return forEachOnPathWhileBlock(path, FPath::empty(), block);
  }
  template <typename F>
  FPath forEachOnPathWhileBlock(const FPath& path, const FPath& pathSoFar, F&& block) const {
    if (path.isEmpty()) {
      if (value_) block(pathSoFar, *value_);
      return pathSoFar;
    }
    if (value_ && !block(pathSoFar, *value_)) return pathSoFar;
    const std::string& front = path.front();
    const Ptr* child = children_.get(front);
    if (!child) return pathSoFar;
    return (*child)->forEachOnPathWhileBlock(path.popFront(), pathSoFar.child(FPath(front)), block);
  }

  // Calls block(path, value) on each value strictly above the end of `path`; answers the subtree at
  // the path's end (empty() when the path leaves the tree).
  template <typename F> Ptr forEachOnPathPerformBlock(const FPath& path, F&& block) const {
    return forEachOnPathPerformBlock(path, FPath::empty(), block);
  }
  template <typename F>
  Ptr forEachOnPathPerformBlock(const FPath& path, const FPath& pathSoFar, F&& block) const {
    if (path.isEmpty()) return this->shared_from_this();
    if (value_) block(pathSoFar, *value_);
    const std::string& front = path.front();
    const Ptr* child = children_.get(front);
    if (!child) return empty();
    return (*child)->forEachOnPathPerformBlock(path.popFront(), pathSoFar.child(FPath(front)), block);
  }

  // Every value with its path, children (in order) before their parent.
  template <typename F> void forEach(F&& block) const { forEachPathSoFar(FPath::empty(), block); }
  template <typename F> void forEachPathSoFar(const FPath& pathSoFar, F&& block) const {
    children_.enumerateKeysAndObjectsUsingBlock([&](const std::string& key, const Ptr& child, bool*) {
      child->forEachPathSoFar(pathSoFar.child(FPath(key)), block);
    });
    if (value_) block(pathSoFar, *value_);
  }

  // block(key, value) for each immediate child that has a value.
  template <typename F> void forEachChild(F&& block) const {
    children_.enumerateKeysAndObjectsUsingBlock([&](const std::string& key, const Ptr& child, bool*) {
      if (child->value_) block(key, *child->value_);
    });
  }

  // Values both absent, the same or equal, and equal children.
  bool isEqual(const FImmutableTree& other) const {
    if (this == &other) return true;
    if (value_.has_value() != other.value_.has_value()) return false;
    if (value_ && !sorted_detail::sameOrEqual(*value_, *other.value_)) return false;
    return children_.isEqual(other.children_);
  }
  bool operator==(const FImmutableTree& other) const { return isEqual(other); }
  // children hash * 31 + value hash (0 for none), wrapping.
  uint64_t hash() const { return children_.hash() * 31 + (value_ ? sorted_detail::hashOf(*value_) : 0); }

  // "FImmutableTree { value=<v>, children={ a=<child value> b=<child value> } }"; a missing value
  // reads "<nil>".
  std::string description() const {
    std::string out = "FImmutableTree { value=" + describeValue(value_) + ", children={";
    children_.enumerateKeysAndObjectsUsingBlock([&](const std::string& key, const Ptr& child, bool*) {
      out += " " + key + "=" + describeValue(child->value_);
    });
    out += " } }";
    return out;
  }
  std::string debugDescription() const { return description(); }

 private:
  static std::string describeValue(const std::optional<T>& value) {
    return value ? sorted_detail::describe(*value) : std::string("<nil>");
  }

  std::optional<T> value_;
  Children children_;
};

} // namespace vod
