// uikit::testing::Driver: drives the headless UI as a person would, and reads what is on screen.
//
// Input goes through uikit::Input, so it is refused exactly when a person's would be (touches
// ignored, a hidden view, a view under an alert or a modal); each input call returns whether it was
// delivered. Views are found by their outlet name among the controllers shown now, the top one first.
//
// The driver is used from the thread that pumps the main run loop (the test's thread): each call
// runs its work on the main queue and returns when it is done; runUntil pumps the main run loop so
// that database and storage callbacks arrive. Calls made on the main queue itself run inline.
//
// Creating a driver takes over the application: a new key window (the old one and its controllers
// are released) and zeroed interaction counts; destroying it releases the window again. A driver
// made with Attach drives a window the app already shows instead, and leaves it and the
// application as they are, also when it goes.
#pragma once

#include "platform/threads/RunLoop.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Containers.h"
#include "platform/uikit/ImagePicker.h"
#include "platform/uikit/Input.h"
#include "platform/uikit/TableView.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vod::uikit::testing {

namespace detail {
// Runs `task` on the main queue and pumps the main run loop until it has run.
void runOnMain(const std::function<void()>& task);
} // namespace detail

// Runs `fn` on the main queue (inline when already there) and returns its result.
template <class F> auto onMain(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    detail::runOnMain([&] { fn(); });
  } else {
    std::optional<R> result;
    detail::runOnMain([&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

class Driver {
 public:
  struct AlertActionInfo {
    std::string title;
    AlertAction::Style style = AlertAction::Style::Default;
    bool operator==(const AlertActionInfo&) const = default;
  };
  struct AlertFieldInfo {
    std::string text;
    std::string placeholder;
    bool secure = false;
  };
  struct AlertInfo {
    std::string title;
    std::string message;
    std::vector<AlertActionInfo> actions;
    std::vector<AlertFieldInfo> fields;
  };
  // One table row: outlet name → shown text (label, field and text view text, button title,
  // "WxH" or "" for an image view).
  using Row = std::map<std::string, std::string>;

  Driver();
  struct Attach {};
  Driver(Attach, std::shared_ptr<Window> window);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  std::shared_ptr<Window> window() const { return window_; }
  // Makes `controller` the window's root (the old root is released).
  void setRoot(std::shared_ptr<ViewController> controller);

  // Input; each returns whether it was delivered (see above).
  bool tap(std::string_view name);
  bool type(std::string_view name, std::string_view text);
  // A tap on the top controller's root view itself (outside every control).
  bool tapBackground();
  bool selectSegment(std::string_view name, int64_t index);
  bool selectRow(std::string_view tableName, int64_t row, int64_t section = 0);
  bool zoom(std::string_view scrollViewName, double scale);
  // Selects a tab of the innermost tab bar controller shown.
  bool selectTab(int64_t index);
  // The back control of the innermost navigation controller shown.
  bool back();
  // The alert on top, if the top controller is one.
  std::optional<AlertInfo> alert();
  bool tapAlert(std::string_view actionTitle);
  bool typeInAlert(size_t fieldIndex, std::string_view text);
  // Answers the image picker on top with a picture file, or cancels it. A file is taken (true) once
  // its header reads as a picture the kit decodes; the picture itself is decoded off the main queue
  // afterwards, so a test waits for what its delegate does with it.
  bool photoFromFile(const std::filesystem::path& file);
  bool cancelPhoto();

  // Reading.
  std::shared_ptr<ViewController> topController();
  std::shared_ptr<View> find(std::string_view name);
  std::vector<Row> rows(std::string_view tableName);
  // The window as an indented text tree: layers, controllers and their views.
  std::string dump();

  // Pumps the main run loop until `predicate` (checked on the main queue) holds or `timeout` passes.
  // REQUIRES: called outside main-queue tasks. Returns the predicate's last answer.
  bool runUntil(const std::function<bool()>& predicate,
                std::chrono::nanoseconds timeout = std::chrono::seconds(10));

 private:
  std::shared_ptr<View> findOnMain(std::string_view name);
  std::shared_ptr<Window> window_;
  bool attached_ = false;
};

} // namespace vod::uikit::testing
