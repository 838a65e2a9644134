/*
 * Keeps a process-wide table of scenes and builds view controllers from it. A storyboard can be
 * obtained once a scene is registered under its name; its instantiate calls then look the scene up
 * afresh each time. They copy what they need under the mutex and build the controller after
 * releasing it.
 */
#include "platform/uikit/Storyboard.h"

#include "platform/text/Error.h"

#include <map>
#include <mutex>

namespace vod::uikit {
namespace {

struct Registry {
  std::mutex mutex;
  // Keyed by storyboard name, then scene identifier. std::less<> lets a string_view be looked up
  // without building a string.
  std::map<std::string, std::map<std::string, Storyboard::Scene, std::less<>>, std::less<>> scenes;
  std::map<std::string, std::string, std::less<>> initial;
};

Registry& registry() {
  // Never freed, and created on first use, so static initialisers and destructors elsewhere can
  // use it.
  static Registry* r = new Registry;
  return *r;
}

} // namespace

void Storyboard::registerScene(const std::string& storyboardName, const std::string& identifier,
                               Scene scene) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Registering an identifier again replaces its scene.
  r.scenes[storyboardName][identifier] = std::move(scene);
}

void Storyboard::setInitialScene(const std::string& storyboardName, const std::string& identifier) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The identifier is not checked, so its scene may be registered later.
  r.initial[storyboardName] = identifier;
}

std::shared_ptr<Storyboard> Storyboard::storyboardWithName(std::string_view name, const void*) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.scenes.find(name) != r.scenes.end()) return std::make_shared<Storyboard>(std::string(name));
  }
  throw Exception(kInvalidArgumentException,
                  "Could not find a storyboard named '" + std::string(name) + "' in bundle");
}

std::shared_ptr<ViewController>
Storyboard::instantiateViewControllerWithIdentifier(std::string_view identifier) {
  VOD_UIKIT_DCHECK_MAIN();
  // Copied out so that make runs unlocked: a factory that registers or instantiates another scene
  // would otherwise lock the same non-recursive mutex twice.
  Scene scene;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto board = r.scenes.find(name_);
    if (board != r.scenes.end()) {
      auto found = board->second.find(identifier);
      if (found != board->second.end()) scene = found->second;
    }
  }
  // Covers an unknown storyboard, an unknown identifier and a scene registered without a factory.
  if (!scene.make)
    throw Exception(kInvalidArgumentException, "Storyboard (" + name_ +
                                                   ") doesn't contain a view controller with identifier '" +
                                                   std::string(identifier) + "'");
  auto controller = scene.make(*this);
  if (!controller)
    throw Exception(kInternalInconsistencyException, "The scene '" + std::string(identifier) +
                                                         "' of storyboard (" + name_ +
                                                         ") made no controller");
  controller->setStoryboard(shared_from_this());
  if (scene.layout) controller->setViewBuilder(scene.layout);
  return controller;
}

std::shared_ptr<ViewController> Storyboard::instantiateInitialViewController() {
  std::string identifier;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.initial.find(name_);
    // No initial scene gives nullptr, but an initial identifier without a registered scene throws
    // in the call below.
    if (found == r.initial.end()) return nullptr;
    identifier = found->second;
  }
  return instantiateViewControllerWithIdentifier(identifier);
}

} // namespace vod::uikit
