// Storyboard: scenes by storyboard name and identifier.
//
// A scene is registered once per process (the app's scene definitions do it at start-up): `make`
// builds a new controller (with its children, for containers), `layout` builds its view and connects
// outlets and actions when the view loads. Every instantiation makes a new controller, which
// remembers the storyboard it came from.
//
// Thread safety: registration may happen on any thread before use (it locks); instantiation runs on
// the main queue.
#pragma once

#include "platform/uikit/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vod::uikit {

class Storyboard : public std::enable_shared_from_this<Storyboard> {
 public:
  struct Scene {
    // Builds the controller. Containers build their children here (through `storyboard` where they
    // are scenes of their own).
    std::function<std::shared_ptr<ViewController>(Storyboard& storyboard)> make;
    // Builds the controller's root view and connects its outlets; empty for a plain view.
    ViewController::ViewBuilder layout;
  };

  // Registers (or replaces) a scene.
  static void registerScene(const std::string& storyboardName, const std::string& identifier, Scene scene);
  // Names the scene that instantiateInitialViewController gives.
  static void setInitialScene(const std::string& storyboardName, const std::string& identifier);

  // The storyboard of that name (`bundle` is accepted for the callers' sake; nullptr is the main
  // bundle). Raises vod::Exception (NSInvalidArgumentException) naming it when no scene of that
  // storyboard is registered.
  static std::shared_ptr<Storyboard> storyboardWithName(std::string_view name, const void* bundle = nullptr);

  const std::string& name() const { return name_; }

  // A new controller of the scene. Raises vod::Exception (NSInvalidArgumentException) naming the
  // identifier and the storyboard when there is no such scene.
  std::shared_ptr<ViewController> instantiateViewControllerWithIdentifier(std::string_view identifier);
  // A new controller of the initial scene; nullptr when the storyboard names none.
  std::shared_ptr<ViewController> instantiateInitialViewController();

  explicit Storyboard(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

} // namespace vod::uikit
