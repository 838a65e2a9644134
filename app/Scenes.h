// The scenes of the storyboard "Main" and how screens open them.
//
// registerMainScenes() registers (again, replacing them, when called again): "LoginV" (the login
// screen inside a navigation controller, the initial scene), the sign-up scene "registro" and the
// reset scene "reset", and "tabbar": a TabBarController whose tabs are, in order, "Pendientes",
// "Completadas", "Usuarios" and "Extras", each inside a navigation controller; "usrs", the edit-user
// screen; and the task workflow's "userselect", "nuevasig", "review", "fotos" and "ftreview". Each
// scene and tab holds the app's own screen, from the table in Scenes.cpp; a factory set with
// setScreenFactory takes its place (the tests' stand-ins), and one that gives no screen leaves a
// plain titled controller.
//
// Thread safety: registration before use, from any thread (the storyboard locks); everything else
// on the main queue.
#pragma once

#include "platform/uikit/Storyboard.h"
#include "platform/uikit/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vod::app {

inline constexpr char kMainStoryboard[] = "Main";
inline constexpr char kLoginScene[] = "LoginV";
inline constexpr char kSignUpScene[] = "registro";
inline constexpr char kResetScene[] = "reset";
inline constexpr char kTabBarScene[] = "tabbar";
inline constexpr char kUserSelectScene[] = "userselect";
inline constexpr char kNewTaskScene[] = "nuevasig";
inline constexpr char kReviewScene[] = "review";
inline constexpr char kFotosScene[] = "fotos";
inline constexpr char kFotoReviewScene[] = "ftreview";

// The screen ids supplied by factories: the three account scenes and the four tabs.
inline constexpr char kLoginScreen[] = "LoginV";
inline constexpr char kPendingTab[] = "tab0";
inline constexpr char kCompletedTab[] = "tab1";
inline constexpr char kUsersTab[] = "tab2";
inline constexpr char kExtrasTab[] = "tab3";

using ScreenFactory = std::function<std::shared_ptr<uikit::ViewController>()>;

// Supplies the screen behind `screenId` (a scene id above, or a tab id); replaces an earlier one.
void setScreenFactory(const std::string& screenId, ScreenFactory factory);

void registerMainScenes();

// A new controller of the scene `identifier` of "Main".
std::shared_ptr<uikit::ViewController> instantiateMainScene(std::string_view identifier);

// Opens `controller` from `from` the way the app shows a scene:
// - the tab bar and the login scene replace the key window's root, releasing every screen shown
//   before (their listeners go with them);
// - any other scene is presented over the topmost controller; when a controller of the same class
//   is already presented lower in the chain, the chain is first unwound to its presenter (when it
//   is the root, the new controller replaces the root), so repeated round trips do not pile
//   screens up: review -> fotos -> ftreview -> fotos leaves review -> fotos.
void showScene(const std::shared_ptr<uikit::ViewController>& controller, std::string_view identifier);

// The way back from a screen that was opened to do one thing (the assignee picker, the new task):
// a screen pushed on a navigation stack is popped with what lies above it; a presented one is
// dismissed; any other shows the tab bar. Writes nothing.
void leaveScene(uikit::ViewController& screen);

// For such a screen pushed on a tab's navigation stack, from its viewDidDisappear: when it left
// the screen because another tab was chosen, its tab's stack goes back to the tab's own screen, so
// the tab opens on its list again and not on a half-done form.
void returnToTabRootWhenTabLeft(uikit::ViewController& screen);

} // namespace vod::app
