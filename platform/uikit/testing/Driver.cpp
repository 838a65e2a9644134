/*
 * Turns a test's calls into input on a window and reads the window back as plain values. Input
 * calls hop to the main queue through onMain, find their target there by outlet name or by
 * controller type, and pass it to Input, which decides whether the input is delivered. A target
 * that is missing or of the wrong type gives false, null or an empty result. The calls share
 * window_, and attached_ decides whether the destructor leaves the application alone.
 */
#include "platform/uikit/testing/Driver.h"

#include "platform/threads/DispatchQueue.h"

#include <cstdio>

namespace vod::uikit::testing {
namespace detail {

void runOnMain(const std::function<void()>& task) {
  if (DispatchQueue::main()->isCurrent()) {
    task();
    return;
  }
  bool done = false;
  RunLoop::main().post([&] {
    task();
    // Set after the task returns, so the predicate below holds only once the result that onMain
    // reads has been stored.
    done = true;
  });
  RunLoop::main().runUntil([&] { return done; }, std::chrono::hours(1));
}

} // namespace detail

namespace {

// Searches from the end of the chain, which runs from the outer controller to the inner one. For a
// tab bar controller, a navigation controller and a page, asking for a navigation controller skips
// the page and returns the middle one.
template <class T> std::shared_ptr<T> innermost(const std::vector<std::shared_ptr<ViewController>>& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (auto found = std::dynamic_pointer_cast<T>(*it)) return found;
  return nullptr;
}

std::string shownText(const View& view) {
  if (auto label = dynamic_cast<const Label*>(&view)) return label->text();
  if (auto field = dynamic_cast<const TextField*>(&view)) return field->text();
  if (auto text = dynamic_cast<const TextView*>(&view)) return text->text();
  if (auto button = dynamic_cast<const Button*>(&view)) return button->title();
  if (auto image = dynamic_cast<const ImageView*>(&view))
    return image->image()
               ? std::to_string(image->image()->width()) + "x" + std::to_string(image->image()->height())
               : std::string();
  return {};
}

// Walks the cell depth first. An unnamed view adds no entry but its children are still visited,
// and emplace keeps the first entry when two views share a name, so the outer or earlier one wins.
void collectRow(const View& view, Driver::Row& row) {
  if (!view.name().empty()) row.emplace(view.name(), shownText(view));
  for (auto& child : view.subviews()) collectRow(*child, row);
}

void dumpView(const View& view, int depth, std::string& out) {
  out.append(size_t(depth) * 2, ' ');
  out += view.describe();
  out += '\n';
  for (auto& child : view.subviews()) dumpView(*child, depth + 1, out);
}

const char* styleName(AlertAction::Style style) {
  switch (style) {
  case AlertAction::Style::Default:
    return "default";
  case AlertAction::Style::Cancel:
    return "cancel";
  case AlertAction::Style::Destructive:
    return "destructive";
  }
  return "?";
}

} // namespace

Driver::Driver() {
  onMain([&] {
    // The reset comes first so that it acts on the previous window and counts, not on the window
    // made key below.
    Application::sharedApplication().reset();
    window_ = std::make_shared<Window>();
    window_->makeKeyAndVisible();
  });
}

Driver::Driver(Attach, std::shared_ptr<Window> window) : window_(std::move(window)), attached_(true) {}

Driver::~Driver() {
  if (attached_) return;
  onMain([&] {
    // Another driver may have made its own window key since; resetting then would take that window
    // away, so only a window that is still key triggers it.
    if (Application::sharedApplication().keyWindow() == window_) Application::sharedApplication().reset();
    // Dropped inside the main-queue task so that, if this is the last reference, the window and
    // its views are destroyed there.
    window_.reset();
  });
}

void Driver::setRoot(std::shared_ptr<ViewController> controller) {
  onMain([&] { window_->setRootViewController(std::move(controller)); });
}

std::shared_ptr<View> Driver::findOnMain(std::string_view name) {
  auto shown = window_->visibleViewControllers();
  // The list is walked backwards to reach the top controller first. One whose view is not loaded
  // is skipped, so a search never asks it for its view.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it)
    if ((*it)->isViewLoaded())
      if (auto found = (*it)->view()->viewWithName(name)) return found;
  return nullptr;
}

std::shared_ptr<View> Driver::find(std::string_view name) {
  return onMain([&] { return findOnMain(name); });
}

bool Driver::tap(std::string_view name) {
  return onMain([&] {
    auto view = findOnMain(name);
    return view && Input::tap(*view);
  });
}

bool Driver::type(std::string_view name, std::string_view text) {
  return onMain([&] {
    auto view = findOnMain(name);
    // A view that was not found is null and fails both casts, so it ends in false like a view that
    // takes no text.
    if (auto field = std::dynamic_pointer_cast<TextField>(view)) return Input::type(*field, text);
    if (auto textView = std::dynamic_pointer_cast<TextView>(view)) return Input::type(*textView, text);
    return false;
  });
}

bool Driver::tapBackground() {
  return onMain([&] {
    auto top = window_->topViewController();
    return top && Input::tap(*top->view());
  });
}

bool Driver::selectSegment(std::string_view name, int64_t index) {
  return onMain([&] {
    auto control = std::dynamic_pointer_cast<SegmentedControl>(findOnMain(name));
    return control && Input::selectSegment(*control, index);
  });
}

bool Driver::selectRow(std::string_view tableName, int64_t row, int64_t section) {
  return onMain([&] {
    auto table = std::dynamic_pointer_cast<TableView>(findOnMain(tableName));
    // The arguments come row first, while IndexPath takes the section first: row 3 of section 1
    // becomes IndexPath{1, 3}.
    return table && Input::selectRow(*table, IndexPath{section, row});
  });
}

bool Driver::zoom(std::string_view scrollViewName, double scale) {
  return onMain([&] {
    auto scroll = std::dynamic_pointer_cast<ScrollView>(findOnMain(scrollViewName));
    return scroll && Input::zoom(*scroll, scale);
  });
}

bool Driver::selectTab(int64_t index) {
  return onMain([&] {
    auto tabs = innermost<TabBarController>(window_->interactiveViewControllers());
    return tabs && Input::selectTab(*tabs, index);
  });
}

bool Driver::back() {
  return onMain([&] {
    auto nav = innermost<NavigationController>(window_->interactiveViewControllers());
    return nav && Input::back(*nav);
  });
}

std::optional<Driver::AlertInfo> Driver::alert() {
  // The return type is spelled out because nullopt and info have different types. The alert's
  // contents are copied, so the caller can read them after the main-queue task has ended.
  return onMain([&]() -> std::optional<AlertInfo> {
    auto alert = std::dynamic_pointer_cast<AlertController>(window_->topViewController());
    if (!alert) return std::nullopt;
    AlertInfo info{alert->title(), alert->message(), {}, {}};
    for (auto& action : alert->actions()) info.actions.push_back({action->title(), action->style()});
    for (auto& field : alert->textFields())
      info.fields.push_back({field->text(), field->placeholder(), field->isSecureTextEntry()});
    return info;
  });
}

bool Driver::tapAlert(std::string_view actionTitle) {
  return onMain([&] {
    auto alert = std::dynamic_pointer_cast<AlertController>(window_->topViewController());
    if (!alert) return false;
    // The title must match exactly, and the first match is tapped; a later action with the same
    // title cannot be reached this way.
    for (size_t i = 0; i < alert->actions().size(); ++i)
      if (alert->actions()[i]->title() == actionTitle) return Input::tapAlertAction(*alert, i);
    return false;
  });
}

bool Driver::typeInAlert(size_t fieldIndex, std::string_view text) {
  return onMain([&] {
    auto alert = std::dynamic_pointer_cast<AlertController>(window_->topViewController());
    if (!alert || fieldIndex >= alert->textFields().size()) return false;
    return Input::type(*alert->textFields()[fieldIndex], text);
  });
}

bool Driver::photoFromFile(const std::filesystem::path& file) {
  return onMain([&] {
    auto picker = std::dynamic_pointer_cast<ImagePickerController>(window_->topViewController());
    return picker && Input::pickPhoto(*picker, file);
  });
}

bool Driver::cancelPhoto() {
  return onMain([&] {
    auto picker = std::dynamic_pointer_cast<ImagePickerController>(window_->topViewController());
    return picker && Input::cancelPhoto(*picker);
  });
}

std::shared_ptr<ViewController> Driver::topController() {
  return onMain([&] { return window_->topViewController(); });
}

std::vector<Driver::Row> Driver::rows(std::string_view tableName) {
  return onMain([&] {
    std::vector<Row> out;
    auto table = std::dynamic_pointer_cast<TableView>(findOnMain(tableName));
    if (!table) return out;
    for (int64_t s = 0; s < table->numberOfSections(); ++s)
      for (int64_t r = 0; r < table->numberOfRowsInSection(s); ++r) {
        Row row;
        // A row without a cell still adds an empty Row, which keeps positions aligned: with 2 rows
        // in section 0, the first row of section 1 is at index 2.
        if (auto cell = table->cellForRowAtIndexPath(IndexPath{s, r})) collectRow(*cell, row);
        out.push_back(std::move(row));
      }
    return out;
  });
}

std::string Driver::dump() {
  return onMain([&] {
    auto& app = Application::sharedApplication();
    std::string out = "Window";
    if (app.isIgnoringInteractionEvents()) out += " ignoring=" + std::to_string(app.ignoreCount());
    out += '\n';
    auto layers = window_->presentationLayers();
    auto shown = window_->visibleViewControllers();
    for (size_t i = 0; i < layers.size(); ++i) {
      std::vector<std::shared_ptr<ViewController>> chain;
      uikit::detail::appendVisibleChain(layers[i], chain);
      // A layer counts as covered when its own controller is not among the visible ones; the mark
      // then goes on every controller of its chain.
      bool covered = std::none_of(shown.begin(), shown.end(), [&](auto& c) { return c == layers[i]; });
      int depth = 1;
      for (auto& c : chain) {
        out.append(size_t(depth) * 2, ' ');
        out += c->describe();
        // Layer 0 is the window's base, so only the first controller of a later layer is marked as
        // presented.
        if (i > 0 && c == layers[i]) out += " (presented)";
        if (covered) out += " (covered)";
        if (auto tabs = std::dynamic_pointer_cast<TabBarController>(c))
          out += " selected=" + std::to_string(tabs->selectedIndex());
        if (auto nav = std::dynamic_pointer_cast<NavigationController>(c))
          out += " depth=" + std::to_string(nav->viewControllers().size()) +
                 (nav->showsBackButton() ? " back" : "");
        if (auto alert = std::dynamic_pointer_cast<AlertController>(c)) {
          out += " message=\"" + alert->message() + "\" actions=[";
          for (size_t a = 0; a < alert->actions().size(); ++a)
            out += (a ? "|" : "") + alert->actions()[a]->title() + "(" +
                   styleName(alert->actions()[a]->style()) + ")";
          out += "]";
        }
        out += '\n';
        // Views are printed only for a controller with no visible child, so a container adds just
        // its own line. Each layer starts again at depth 1: a navigation controller is indented by
        // 2 spaces, its page by 4 and the page's root view by 6.
        if (c->isViewLoaded() && !c->visibleChildViewController()) dumpView(*c->view(), depth + 1, out);
        ++depth;
      }
    }
    return out;
  });
}

bool Driver::runUntil(const std::function<bool()>& predicate, std::chrono::nanoseconds timeout) {
  // Goes straight to the run loop instead of through onMain, which would pump the loop from inside
  // a main-queue task.
  return RunLoop::main().runUntil(predicate, timeout);
}

} // namespace vod::uikit::testing
