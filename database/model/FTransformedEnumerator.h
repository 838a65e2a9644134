// FTransformedEnumerator: an enumerator that maps each object of an inner enumerator through a
// transform, lazily, one object per call.
//
// The inner enumerator is any object whose nextObject() answers something that tests false at the
// end (a pointer or a std::optional) and dereferences to the object otherwise. The transformed
// enumerator owns the inner one and a copy of the transform, and follows the inner enumerator's
// thread rules.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace vod {

template <typename Inner, typename Transform> class FTransformedEnumerator {
 public:
  using Result =
      std::decay_t<std::invoke_result_t<Transform&, decltype(*std::declval<Inner&>().nextObject())>>;

  FTransformedEnumerator(Inner enumerator, Transform transform)
      : enumerator_(std::move(enumerator)), transform_(std::move(transform)) {}

  // The transform of the inner enumerator's next object; nullopt at the end (the transform is then
  // not called).
  std::optional<Result> nextObject() {
    auto next = enumerator_.nextObject();
    if (!next) return std::nullopt;
    return transform_(*next);
  }

  Inner& enumerator() { return enumerator_; }
  const Transform& transform() const { return transform_; }

 private:
  Inner enumerator_;
  Transform transform_;
};

} // namespace vod
