// The details field as an assistive tool (a screen reader, a dictation, an on-screen keyboard) reads,
// edits and hears it on a desktop: through the desktop's real accessibility bus. The program starts
// a session bus of its own (dbus-daemon), at-spi2-core's bus launcher (which starts the
// accessibility bus) and its registry, once, in its sandbox; the app runs as window_peer under the
// program's own X server (XDisplay.h) with Qt's xcb platform, against the local backend in this
// process, and registers on that bus as a desktop application does (QT_LINUX_ACCESSIBILITY_ALWAYS_ON,
// without AT_SPI_BUS_ADDRESS). This program is the tool: a client of the bus through libatspi.
//
// Each test gives the new-task form's details field and Qt's own editor (an empty QPlainTextEdit of
// the same font and width for its text, opened by the peer beside the app's window) the same calls
// and keys, reads both through the bus, and ends with "Asignar": the task the backend then stores
// holds what the plain editor holds. Skipped, saying why, where a program they need is missing.
#include "tests/app/e2e/PeerFixture.h"
#include "tests/app/qt/XDisplay.h"
#include "tests/support/ProgramInPath.h"

#include <QLibraryInfo>
#include <QString>
#include <atspi/atspi.h>
#include <chrono>
#include <dbus/dbus.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vod::app::e2e {
namespace {

using qtui::testing::XServer;
using vod::testing::ChildProcess;

constexpr char kLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr char kRegistry[] = "/usr/libexec/at-spi2-registryd";
constexpr char kSessionConfig[] = "/usr/share/dbus-1/session.conf";

// A paragraph that the field wraps over five lines, then a short one: 279 UTF-16 units.
const QString kParagraph = QString::fromUtf8(
    "Al cerrar la tienda, cuenten el dinero de la caja registradora, por favor, y contar los billetes "
    "aparte de las monedas. Cierre: anoten la suma en la libreta junto con los vales y las notas de "
    "crédito. Guarden todos los cheques en el sobre de recibos del día.");
const QString kText = kParagraph + "\n" + QString::fromUtf8("Segunda línea corta.");

// Polls `done` until it holds or the wait runs out, letting the bus's events in meanwhile.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the bus at `address` has an owner of `name`, waiting for one while `owner` (the program
// that takes it) runs.
bool nameOwned(const std::string& address, const char* name, const ChildProcess& owner) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (!connection) {
    dbus_error_free(&error);
    return false;
  }
  bool owned = false;
  if (dbus_bus_register(connection, &error))
    eventually([&] {
      owned = dbus_bus_name_has_owner(connection, name, &error);
      dbus_error_free(&error);
      return owned || owner.outputEnded();
    });
  dbus_error_free(&error);
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return owned;
}

// The address of the accessibility bus that the launcher on the session bus at `session` tells;
// empty when it tells none.
std::string accessibilityBusOf(const std::string& session) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(session.c_str(), &error);
  std::string address;
  if (connection && dbus_bus_register(connection, &error)) {
    DBusMessage* call =
        dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(
        connection, call, int(std::chrono::milliseconds(kWait).count()), &error);
    const char* told = nullptr;
    if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &told, DBUS_TYPE_INVALID) && told)
      address = told;
    if (reply) dbus_message_unref(reply);
    dbus_message_unref(call);
  }
  dbus_error_free(&error);
  if (connection) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
  return address;
}

// A folder of the program's own for the buses' sockets and runtime files, right under /tmp: a
// socket's path must be shorter than about 100 characters (dbus-daemon refuses a longer one), which
// no folder of the temporary folder promises wherever TMPDIR is. Removed, with what is in it, when
// the object ends.
class SocketFolder {
 public:
  SocketFolder() {
    char name[] = "/tmp/vod-bus-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~SocketFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The buses of a desktop that an assistive tool uses: a session bus (dbus-daemon with `config`),
// at-spi2-core's launcher on it (which starts the accessibility bus and owns org.a11y.Bus) and its
// registry; their homes and configuration folders in `homes`, their sockets and runtime files in a
// SocketFolder. A wait for one of them ends when it ends. Stopped when the object ends.
class DesktopBuses {
 public:
  explicit DesktopBuses(const std::filesystem::path& homes, const std::string& config = kSessionConfig)
      : homes_(homes) {
    const auto daemon = vod::testing::programInPath("dbus-daemon");
    if (!daemon || !std::filesystem::exists(kSessionConfig)) {
      whyNot_ = "dbus-daemon is not installed (scripts/setup installs the dbus-daemon package)";
      return;
    }
    if (::access(kLauncher, X_OK) != 0 || ::access(kRegistry, X_OK) != 0) {
      whyNot_ = std::string(kLauncher) + " or " + kRegistry +
                " is not installed (scripts/setup installs the at-spi2-core package)";
      return;
    }
    if (sockets_.path().empty()) {
      whyNot_ = "no folder for the buses' sockets could be made in /tmp";
      return;
    }
    for (const char* part : {"home", "config", "cache", "data"})
      std::filesystem::create_directories(homes_ / part);
    std::filesystem::create_directory(sockets_.path() / "runtime");
    std::filesystem::permissions(sockets_.path() / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> environment = {"HOME=" + (homes_ / "home").string(),
                                            "XDG_CONFIG_HOME=" + (homes_ / "config").string(),
                                            "XDG_CACHE_HOME=" + (homes_ / "cache").string(),
                                            "XDG_DATA_HOME=" + (homes_ / "data").string(),
                                            "XDG_RUNTIME_DIR=" + (sockets_.path() / "runtime").string(),
                                            "GSETTINGS_BACKEND=memory",
                                            "PATH=/usr/bin:/bin",
                                            "LANG=C.UTF-8"};

    // The session bus; the wait for its address ends when it does.
    session_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{daemon->string(), "--config-file=" + config, "--nofork", "--print-address=1",
                                 "--address=unix:dir=" + sockets_.path().string()},
        environment);
    std::string address;
    const bool told = session_->waitForOutput([&](const std::string& out) {
      const size_t end = out.find('\n');
      if (end == std::string::npos) return false;
      address = out.substr(0, end);
      return true;
    });
    if (!told || address.empty()) {
      whyNot_ = "the session bus did not start: " + session_->err();
      return;
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    launcher_ = std::make_unique<ChildProcess>(std::vector<std::string>{kLauncher, "--launch-immediately"},
                                               environment);
    if (!nameOwned(address, "org.a11y.Bus", *launcher_)) {
      whyNot_ = "at-spi-bus-launcher did not take org.a11y.Bus: " + launcher_->err();
      return;
    }
    const std::string accessibility = accessibilityBusOf(address);
    if (accessibility.empty()) {
      whyNot_ = "at-spi-bus-launcher told no accessibility bus: " + launcher_->err();
      return;
    }
    registry_ = std::make_unique<ChildProcess>(std::vector<std::string>{kRegistry}, environment);
    if (!nameOwned(accessibility, "org.a11y.atspi.Registry", *registry_)) {
      whyNot_ = "at-spi2-registryd did not take org.a11y.atspi.Registry: " + registry_->err();
      return;
    }
    sessionAddress_ = address;
    accessibilityAddress_ = accessibility;
  }
  ~DesktopBuses() {
    // The registry, the launcher (and the accessibility bus it started), then the session bus.
    for (auto* process : {&registry_, &launcher_, &session_}) {
      if (!*process) continue;
      (*process)->terminate();
      (*process)->waitWithin(std::chrono::seconds(10));
      process->reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(homes_, ignored);
  }
  DesktopBuses(const DesktopBuses&) = delete;
  DesktopBuses& operator=(const DesktopBuses&) = delete;

  bool running() const { return !sessionAddress_.empty(); }
  const std::string& whyNot() const { return whyNot_; }
  const std::string& sessionAddress() const { return sessionAddress_; }
  const std::string& accessibilityAddress() const { return accessibilityAddress_; }

 private:
  std::filesystem::path homes_;
  SocketFolder sockets_;
  std::unique_ptr<ChildProcess> session_;
  std::unique_ptr<ChildProcess> launcher_;
  std::unique_ptr<ChildProcess> registry_;
  std::string sessionAddress_;
  std::string accessibilityAddress_;
  std::string whyNot_;
};

// The accessibility bus of the program: the desktop's buses (DesktopBuses), with their homes in the
// sandbox; this process then a client of it through libatspi, its listeners of the text's changes
// and caret moves registered before any application starts (an application reads which events are
// listened to as it registers). Started once, for the whole program (libatspi connects once a
// process); stopped when the program's tests end.
class AccessibilityBus : public ::testing::Environment {
 public:
  static AccessibilityBus& shared() {
    static auto* bus =
        static_cast<AccessibilityBus*>(::testing::AddGlobalTestEnvironment(new AccessibilityBus));
    return *bus;
  }
  bool running() const { return !sessionAddress_.empty(); }
  const std::string& whyNot() const { return whyNot_; }
  const std::string& sessionAddress() const { return sessionAddress_; }

  // One event the bus told: its kind ("object:text-changed:insert", "object:text-caret-moved"),
  // where (detail1), how much (detail2), the text it carries, and the object it came from.
  struct Event {
    std::string kind;
    int detail1 = 0;
    int detail2 = 0;
    std::string text;
    std::string path;
    bool operator==(const Event&) const = default;
  };
  // The events received since the last take, of the object at `path`.
  std::vector<Event> take(const std::string& path) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::vector<Event> of;
    for (const Event& event : events_)
      if (event.path == path) of.push_back(event);
    events_.clear();
    return of;
  }

  void SetUp() override {
    if (!XServer::shared().running()) {
      whyNot_ = XServer::shared().whyNot();
      return;
    }
    buses_ = std::make_unique<DesktopBuses>(std::filesystem::temp_directory_path() / "accessibility-bus");
    if (!buses_->running()) {
      whyNot_ = buses_->whyNot();
      return;
    }
    const std::string& address = buses_->sessionAddress();
    const std::string& accessibility = buses_->accessibilityAddress();

    // This process's own client, on that accessibility bus (named outright: libatspi would
    // otherwise look on the X server first).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("AT_SPI_BUS_ADDRESS", accessibility.c_str(), 1);
    if (atspi_init() > 1) {
      whyNot_ = "libatspi could not connect";
      return;
    }
    // Generous for a busy machine: a call waits up to this for the application's answer.
    const int wait = int(std::chrono::milliseconds(kWait).count());
    atspi_set_timeout(wait, wait);
    listener_ = atspi_event_listener_new(&AccessibilityBus::received, this, nullptr);
    for (const char* kind :
         {"object:text-changed", "object:text-caret-moved", "object:text-selection-changed"}) {
      GError* error = nullptr;
      if (!atspi_event_listener_register(listener_, kind, &error)) {
        whyNot_ = std::string("cannot listen to ") + kind + ": " + (error ? error->message : "");
        if (error) g_error_free(error);
        return;
      }
    }
    sessionAddress_ = address;
  }

  void TearDown() override {
    if (listener_) {
      atspi_event_listener_deregister(listener_, "object:text-changed", nullptr);
      atspi_event_listener_deregister(listener_, "object:text-caret-moved", nullptr);
      atspi_event_listener_deregister(listener_, "object:text-selection-changed", nullptr);
      g_object_unref(listener_);
      listener_ = nullptr;
    }
    if (!sessionAddress_.empty()) atspi_exit();
    sessionAddress_.clear();
    buses_.reset();
  }

 private:
  static void received(AtspiEvent* event, void* self) {
    Event told{event->type, event->detail1, event->detail2, "", ""};
    if (G_VALUE_HOLDS_STRING(&event->any_data))
      if (const char* text = g_value_get_string(&event->any_data)) told.text = text;
    if (event->source) told.path = ATSPI_OBJECT(event->source)->path;
    static_cast<AccessibilityBus*>(self)->events_.push_back(std::move(told));
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  std::unique_ptr<DesktopBuses> buses_;
  std::string sessionAddress_;
  std::string whyNot_;
  AtspiEventListener* listener_ = nullptr;
  std::vector<Event> events_;
};

// Registered before main, so that the test framework sets it up.
[[maybe_unused]] const bool kBusRegistered = (AccessibilityBus::shared(), true);

// The desktop's buses start wherever the program's temporary folder is (their sockets' paths are
// short whatever TMPDIR is), and a session bus that cannot start is known as soon as its daemon
// ends, with the daemon's reason.
TEST(DesktopBusesTest, StartWhereverTheirHomesAreAndTellAtOnceOfABusThatCannotStart) {
  if (!vod::testing::programInPath("dbus-daemon") || ::access(kLauncher, X_OK) != 0)
    GTEST_SKIP() << "dbus-daemon or at-spi2-core is not installed (scripts/setup installs them)";
  const std::filesystem::path deep =
      std::filesystem::temp_directory_path() / std::string(120, 'd') / std::string(120, 'e');
  struct Case {
    const char* name;
    std::string config;
    const char* whyNot; // a piece of the reason; none: the buses run
  } cases[] = {
      {"homes in a folder of more than 240 characters", kSessionConfig, nullptr},
      {"a session bus whose configuration does not exist", (deep / "missing.conf").string(),
       "Failed to start message bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    DesktopBuses buses(deep / "homes", c.config);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!c.whyNot) {
      EXPECT_TRUE(buses.running()) << buses.whyNot();
      EXPECT_FALSE(buses.accessibilityAddress().empty());
      continue;
    }
    EXPECT_FALSE(buses.running());
    EXPECT_NE(buses.whyNot().find(c.whyNot), std::string::npos) << buses.whyNot();
    EXPECT_LT(waited, ChildProcess::kWait)
        << "the wait for its address went on to its limit: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
}

// What a call through the bus failed with, if anything: a failure of the test, naming `what`.
bool fine(GError* error, const std::string& what) {
  if (!error) return true;
  ADD_FAILURE() << what << ": " << error->message;
  g_error_free(error);
  return false;
}

// An object of the application's as the tool holds it: its text and editable text. After each call
// that changes it, `settle` lets the application take in what the call asked before the tool goes
// on, as a tool's own work between two calls does.
class Editor {
 public:
  Editor(std::string name, AtspiAccessible* object, std::function<void()> settle)
      : name_(std::move(name)), object_(object), settle_(std::move(settle)) {}
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  ~Editor() { g_object_unref(object_); }
  const std::string& name() const { return name_; }
  std::string path() const { return ATSPI_OBJECT(object_)->path; }

  QString text() {
    GError* error = nullptr;
    gchar* read = atspi_text_get_text(textOf(), 0, -1, &error);
    QString text = QString::fromUtf8(read ? read : "");
    g_free(read);
    fine(error, name_ + ": GetText");
    return text;
  }
  int count() {
    GError* error = nullptr;
    const int count = atspi_text_get_character_count(textOf(), &error);
    fine(error, name_ + ": CharacterCount");
    return count;
  }
  int caret() {
    GError* error = nullptr;
    const int caret = atspi_text_get_caret_offset(textOf(), &error);
    fine(error, name_ + ": CaretOffset");
    return caret;
  }
  void setCaret(int offset) {
    GError* error = nullptr;
    atspi_text_set_caret_offset(textOf(), offset, &error);
    fine(error, name_ + ": SetCaretOffset");
    settle_();
  }
  // The text about `offset` up to the boundaries of `kind`, and where it lies.
  struct Piece {
    std::string text;
    int start = 0;
    int end = 0;
    bool operator==(const Piece&) const = default;
  };
  Piece at(int offset, AtspiTextBoundaryType kind) {
    GError* error = nullptr;
    AtspiTextRange* range = atspi_text_get_text_at_offset(textOf(), offset, kind, &error);
    Piece piece;
    if (range) {
      piece = {range->content ? range->content : "", range->start_offset, range->end_offset};
      g_free(range->content);
      g_free(range);
    }
    fine(error, name_ + ": GetTextAtOffset");
    return piece;
  }
  Piece selection() {
    GError* error = nullptr;
    AtspiRange* range = atspi_text_get_selection(textOf(), 0, &error);
    Piece piece;
    if (range) {
      piece = {"", range->start_offset, range->end_offset};
      g_free(range);
    }
    fine(error, name_ + ": GetSelection");
    return piece;
  }

  // The middle of the character at `offset`, on the screen.
  std::pair<int, int> pointAt(int offset) {
    GError* error = nullptr;
    AtspiRect* rect = atspi_text_get_character_extents(textOf(), offset, ATSPI_COORD_TYPE_SCREEN, &error);
    std::pair<int, int> point;
    if (rect) {
      point = {rect->x + rect->width / 2, rect->y + rect->height / 2};
      g_free(rect);
    }
    fine(error, name_ + ": GetCharacterExtents");
    return point;
  }

  void select(int start, int end) {
    GError* error = nullptr;
    atspi_text_set_selection(textOf(), 0, start, end, &error);
    fine(error, name_ + ": SetSelection");
    settle_();
  }

  void setContents(const QString& text) {
    GError* error = nullptr;
    atspi_editable_text_set_text_contents(editableOf(), text.toUtf8().constData(), &error);
    fine(error, name_ + ": SetTextContents");
    settle_();
  }
  // `text` inserted at `offset`; its length told in UTF-16 units, as the application counts it.
  void insert(int offset, const QString& text) {
    GError* error = nullptr;
    atspi_editable_text_insert_text(editableOf(), offset, text.toUtf8().constData(), int(text.size()),
                                    &error);
    fine(error, name_ + ": InsertText");
    settle_();
  }
  void remove(int start, int end) {
    GError* error = nullptr;
    atspi_editable_text_delete_text(editableOf(), start, end, &error);
    fine(error, name_ + ": DeleteText");
    settle_();
  }
  void copy(int start, int end) {
    GError* error = nullptr;
    atspi_editable_text_copy_text(editableOf(), start, end, &error);
    fine(error, name_ + ": CopyText");
  }
  void cut(int start, int end) {
    GError* error = nullptr;
    atspi_editable_text_cut_text(editableOf(), start, end, &error);
    fine(error, name_ + ": CutText");
    settle_();
  }
  void paste(int offset) {
    GError* error = nullptr;
    atspi_editable_text_paste_text(editableOf(), offset, &error);
    fine(error, name_ + ": PasteText");
    settle_();
  }

 private:
  AtspiText* textOf() { return ATSPI_TEXT(object_); }
  AtspiEditableText* editableOf() { return ATSPI_EDITABLE_TEXT(object_); }

  std::string name_;
  AtspiAccessible* object_;
  std::function<void()> settle_;
};

// Whether `object` is a multi-line text a person can edit, shown.
bool isEditorShown(AtspiAccessible* object) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  const bool editor = states && atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE) &&
                      atspi_state_set_contains(states, ATSPI_STATE_EDITABLE) &&
                      atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  if (states) g_object_unref(states);
  return editor;
}

// The first shown multi-line editable text at or below `object` (a reference of its own).
AtspiAccessible* findEditor(AtspiAccessible* object) {
  if (isEditorShown(object)) return ATSPI_ACCESSIBLE(g_object_ref(object));
  GError* error = nullptr;
  const int children = atspi_accessible_get_child_count(object, &error);
  if (error) {
    g_error_free(error);
    return nullptr;
  }
  for (int i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
    if (error) {
      g_error_free(error);
      error = nullptr;
    }
    if (!child) continue;
    AtspiAccessible* found = findEditor(child);
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

// The application on the bus whose process is `pid`, once it has registered (a reference of its
// own; null when it never does).
AtspiAccessible* applicationOf(pid_t pid) {
  AtspiAccessible* application = nullptr;
  eventually([&] {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(desktop, &error);
    if (error) g_clear_error(&error);
    for (int i = 0; i < count && !application; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (error) g_clear_error(&error);
      if (!child) continue;
      if (atspi_accessible_get_process_id(child, &error) == guint(pid) && !error)
        application = child;
      else
        g_object_unref(child);
      if (error) g_clear_error(&error);
    }
    g_object_unref(desktop);
    return application != nullptr;
  });
  return application;
}

// The new-task form in the app's window under the program's X server, for the seller Beto,
// registered on the bus, and Qt's own editor beside it; both found on the bus as the tool finds them.
class AssistiveToolRun : public PeerFixture {
 protected:
  void SetUp() override {
    if (!XServer::shared().running()) GTEST_SKIP() << XServer::shared().whyNot();
    std::filesystem::path plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
    if (!std::filesystem::exists(plugins / "platforms" / "libqxcb.so"))
      GTEST_SKIP() << "Qt's xcb platform plugin is not installed in " << plugins;
    AccessibilityBus& bus = AccessibilityBus::shared();
    if (!bus.running()) GTEST_SKIP() << bus.whyNot();
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    auto admin = backend_->addUser({"jefa@tienda.mx", "clave-jefa1", "Jefa", 1, "Administrador"});
    ASSERT_TRUE(std::holds_alternative<std::string>(admin)) << std::get<Error>(admin).description();
    auto seller = backend_->addUser({"beto@tienda.mx", "clave-beto1", "Beto", 10, "Vendedor"});
    ASSERT_TRUE(std::holds_alternative<std::string>(seller)) << std::get<Error>(seller).description();
    beto_ = std::get<std::string>(seller);

    std::vector<std::string> env = environment("xcb");
    env.push_back("DISPLAY=" + XServer::shared().display());
    env.push_back("QT_IM_MODULE=compose");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.sessionAddress());
    env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    peer_ = std::make_unique<WindowPeer>("app", root_ / "app", env);
    ASSERT_NO_FATAL_FAILURE(peer_->run(
        {"wait-for 30 window: title=\"Login\"", "fill txtCorreo jefa@tienda.mx", "fill txtPass clave-jefa1",
         "tap btLogin", "wait-for 30 tabs: Pendientes*", "tap btAsignar", "row table Beto", "alert Aceptar",
         "wait-for 30 window: title=\"Nueva tarea\"", "type txtDescrip Cierre de caja", "plain txtDes",
         "activate txtDes"}));

    application_ = applicationOf(peer_->process().pid());
    ASSERT_TRUE(application_) << "the app never registered on the accessibility bus" << peer_->errorTail();
    // Read as it is at each call: the window changes under the tool.
    atspi_accessible_set_cache_mask(application_, ATSPI_CACHE_NONE);
    GError* error = nullptr;
    const int windows = atspi_accessible_get_child_count(application_, &error);
    ASSERT_TRUE(fine(error, "the app's windows"));
    for (int i = 0; i < windows; ++i) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(application_, i, &error);
      ASSERT_TRUE(fine(error, "a window of the app"));
      if (!window) continue;
      gchar* title = atspi_accessible_get_name(window, &error);
      const std::string name = title ? title : "";
      g_free(title);
      fine(error, "a window's name");
      AtspiAccessible* editor = findEditor(window);
      g_object_unref(window);
      if (!editor) continue;
      (name == "plain" ? plain_ : ours_) = std::make_unique<Editor>(
          name == "plain" ? "plain editor" : "details field", editor, [this] { settle(); });
    }
    ASSERT_TRUE(ours_) << "no details field on the bus";
    ASSERT_TRUE(plain_) << "no plain editor on the bus";
    ASSERT_EQ(ours_->count(), 0);
    ASSERT_EQ(plain_->count(), 0);
    if (!startsWithText_) return;
    // Both hold the text, inserted as a tool inserts it.
    for (Editor* editor : {ours_.get(), plain_.get()}) editor->insert(0, kText);
    ASSERT_EQ(plain_->text(), kText);
    ASSERT_GT(ours_->count(), 0);
  }
  void TearDown() override {
    ours_.reset();
    plain_.reset();
    if (application_) g_object_unref(application_);
    application_ = nullptr;
    if (peer_) {
      EXPECT_EQ(peer_->quit(), 0) << peer_->errorTail();
    }
    peer_.reset();
    if (!IsSkipped()) AccessibilityBus::shared().take("");
    PeerFixture::TearDown();
  }

  // Where the first drawn line of the plain editor ends (before the space the text wraps at).
  int firstWrap() { return plain_->at(0, ATSPI_TEXT_BOUNDARY_LINE_START).end; }
  // Where the plain editor's drawn line `index` (from 0) starts.
  int lineStart(int index) {
    int start = 0;
    for (int i = 0; i < index; ++i)
      start =
          plain_
              ->at(plain_->at(start, ATSPI_TEXT_BOUNDARY_LINE_START).end + 1, ATSPI_TEXT_BOUNDARY_LINE_START)
              .start;
    return start;
  }

  // Lets the app's loop run what it was given before: a command it answers once it has.
  void settle() { peer_->expectOk("dump"); }

  // Lets every event of what was done reach this process: a command the app's loop answers after
  // what it had been given, then a call whose answer the bus sends after the events told before it.
  void letEventsIn(Editor& editor) {
    settle();
    editor.caret();
    AccessibilityBus::shared().take("");
  }

  // The clipboard's text, as the app holds it.
  std::string clipboard() {
    const auto file = root_ / "clipboard.txt";
    peer_->expectOk("clipboard " + file.string());
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The end of every test: the field holds the plain editor's text; "Asignar" stores it.
  void assignAndCompare() {
    const QString expected = plain_->text();
    EXPECT_EQ(ours_->text().toStdString(), expected.toStdString()) << "what the tool reads in the field";
    EXPECT_EQ(ours_->count(), plain_->count());
    ASSERT_NO_FATAL_FAILURE(peer_->run({"tap btAsignar"}));
    Value stored;
    ASSERT_TRUE(eventually([&] {
      stored = read("/tasks/by-user/" + beto_);
      return stored.isDictionary() && !stored.asDictionary().empty();
    })) << "no task was stored";
    const Value task = stored.asDictionary().begin()->second;
    EXPECT_EQ(task["Details"].asString(), expected.toStdString()) << "the details stored";
    EXPECT_EQ(task["Title"].asString(), "Cierre de caja");
  }

  bool startsWithText_ = true; // both editors are given kText before the test
  std::string beto_;
  std::unique_ptr<WindowPeer> peer_;
  AtspiAccessible* application_ = nullptr;
  std::unique_ptr<Editor> ours_;
  std::unique_ptr<Editor> plain_;
};

// The text with `from`'s first occurrence replaced by `to`.
QString replacedFirst(QString text, const QString& from, const QString& to) {
  const qsizetype at = text.indexOf(from);
  return at < 0 ? text : text.replace(at, from.size(), to);
}

// A tool's round trip: the whole text read, then written back with SetTextContents (one word
// changed, as a spelling tool does, or unchanged).
struct RoundTrip {
  const char* name;
  const char* from; // the word changed, and what it becomes (the same: unchanged)
  const char* to;
};

void PrintTo(const RoundTrip& c, std::ostream* out) {
  *out << c.name;
}

class RoundTripRun : public AssistiveToolRun, public ::testing::WithParamInterface<RoundTrip> {};

// The tool reads the field's whole text and count as the plain editor's (279 units, the paragraph
// whole), writes it back as it read it, and the field then holds, shows and stores the paragraph
// whole, as the plain editor does.
TEST_P(RoundTripRun, TheTextWrittenBackIsTheTextRead) {
  const RoundTrip& c = GetParam();
  EXPECT_EQ(ours_->count(), int(kText.size()));
  EXPECT_EQ(ours_->text().toStdString(), kText.toStdString()) << "the text the tool reads";
  for (Editor* editor : {ours_.get(), plain_.get()})
    editor->setContents(replacedFirst(editor->text(), QString::fromUtf8(c.from), QString::fromUtf8(c.to)));
  EXPECT_EQ(plain_->text().toStdString(),
            replacedFirst(kText, QString::fromUtf8(c.from), QString::fromUtf8(c.to)).toStdString());
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

INSTANTIATE_TEST_SUITE_P(Details, RoundTripRun,
                         ::testing::Values(RoundTrip{"OneWordChanged", "cuenten", "revisen"},
                                           RoundTrip{"Unchanged", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tool counts offsets in the text it wrote itself: after "Cierre: ", a dictated sentence inserted
// at the caret, then "efectivo" replaced by "monedas" at its index in that sentence, then "cheques"
// by "pagarés" at its offset in the text. The field is left as the plain editor is.
TEST_F(AssistiveToolRun, OffsetsAreCountedInTheText) {
  const QString sentence = QString::fromUtf8("pagos con tarjeta y efectivo del turno; ");
  const int after = int(kText.indexOf("Cierre: ") + 8);
  // The text as the tool knows it after its dictation, and where "cheques" is in it.
  QString written = kText;
  written.insert(after, sentence).replace(after + int(sentence.indexOf("efectivo")), 8, "monedas");
  const int cheques = int(written.indexOf("cheques"));
  written.replace(cheques, 7, QString::fromUtf8("pagarés"));
  for (Editor* editor : {ours_.get(), plain_.get()}) {
    SCOPED_TRACE(editor->name());
    editor->setCaret(after);
    const int caret = editor->caret();
    EXPECT_EQ(caret, after);
    editor->insert(caret, sentence);
    const int word = caret + int(sentence.indexOf("efectivo"));
    editor->remove(word, word + 8);
    editor->insert(word, "monedas");
    editor->remove(cheques, cheques + 7);
    editor->insert(cheques, QString::fromUtf8("pagarés"));
  }
  EXPECT_EQ(plain_->text().toStdString(), written.toStdString());
  EXPECT_TRUE(plain_->text().contains("con tarjeta y monedas del turno")) << plain_->text().toStdString();
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

// A tool's copy of a range across the first wrap puts that range of the text on the clipboard; its
// cut takes it out, and pasted back in place it leaves the text as it was, in the field as in the
// plain editor.
TEST_F(AssistiveToolRun, CopyAndCutAcrossAWrapTakeTheTextsRange) {
  const int wrap = firstWrap();
  ASSERT_GT(wrap, 12);
  ASSERT_LT(wrap, int(kParagraph.size()));
  const int start = wrap - 12;
  const int end = wrap + 10;
  const std::string range = kText.mid(start, end - start).toStdString();
  for (Editor* editor : {ours_.get(), plain_.get()}) {
    SCOPED_TRACE(editor->name());
    editor->copy(start, end);
    EXPECT_EQ(clipboard(), range) << "copied";
    editor->cut(start, end);
    EXPECT_EQ(clipboard(), range) << "cut";
    EXPECT_EQ(editor->text().toStdString(), (kText.left(start) + kText.mid(end)).toStdString())
        << "after the cut";
    editor->paste(start);
    EXPECT_EQ(editor->text().toStdString(), kText.toStdString()) << "pasted back";
  }
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

// The text about a few places, by characters, words, sentences and drawn lines, is the plain
// editor's, its places counted in the text; a selection the tool sets is the plain editor's too.
TEST_F(AssistiveToolRun, TheTextAboutAPlaceIsThePlainEditors) {
  const int wrap = firstWrap();
  const std::vector<int> places = {5,
                                   wrap - 3,
                                   wrap,
                                   wrap + 1,
                                   wrap + 4,
                                   int(kText.indexOf("Cierre")) + 2,
                                   int(kText.indexOf("cheques")),
                                   int(kParagraph.size()) + 3};
  const std::vector<std::pair<AtspiTextBoundaryType, const char*>> kinds = {
      {ATSPI_TEXT_BOUNDARY_CHAR, "character"},
      {ATSPI_TEXT_BOUNDARY_WORD_START, "word"},
      {ATSPI_TEXT_BOUNDARY_SENTENCE_START, "sentence"},
      {ATSPI_TEXT_BOUNDARY_LINE_START, "line"}};
  for (const auto& [kind, what] : kinds)
    for (int place : places) {
      SCOPED_TRACE(std::string(what) + " at " + std::to_string(place));
      const Editor::Piece plain = plain_->at(place, kind);
      const Editor::Piece ours = ours_->at(place, kind);
      EXPECT_EQ(ours.text, plain.text);
      EXPECT_EQ(ours.start, plain.start);
      EXPECT_EQ(ours.end, plain.end);
    }
  // The sentence of "cheques": to its end, not to the end of its drawn line.
  EXPECT_EQ(plain_->at(int(kText.indexOf("cheques")), ATSPI_TEXT_BOUNDARY_SENTENCE_START).text,
            QString::fromUtf8("Guarden todos los cheques en el sobre de recibos del día.").toStdString());
  for (Editor* editor : {ours_.get(), plain_.get()}) editor->select(wrap - 4, wrap + 4);
  EXPECT_EQ(ours_->selection(), plain_->selection());
  EXPECT_EQ(plain_->selection(), (Editor::Piece{"", wrap - 4, wrap + 4}));
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

// A key a person types, and what the tool hears of it.
struct KeyCase {
  const char* name;
  const char* keysym; // the X key pressed
  bool changesText;
};

void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << c.name;
}

class KeyEventsRun : public AssistiveToolRun, public ::testing::WithParamInterface<KeyCase> {};

// With the caret inside the paragraph's third drawn line, a real key: the field tells the tool the
// events the plain editor tells (a typed letter as that letter inserted at its place and one caret
// move; End as one caret move), with the same offsets and texts.
TEST_P(KeyEventsRun, AKeyIsToldAsThePlainEditorTellsIt) {
  const KeyCase& c = GetParam();
  const int place = lineStart(2) + 6;
  ASSERT_GT(place, lineStart(1) + 6);
  qtui::testing::XInput keyboard(XServer::shared().display());
  ASSERT_TRUE(keyboard.open());
  std::vector<AccessibilityBus::Event> told[2];
  Editor* editors[2] = {ours_.get(), plain_.get()};
  for (int i = 0; i < 2; ++i) {
    Editor& editor = *editors[i];
    SCOPED_TRACE(editor.name());
    ASSERT_NO_FATAL_FAILURE(peer_->run({i == 0 ? "activate txtDes" : "activate plain"}));
    editor.setCaret(place);
    ASSERT_TRUE(eventually([&] { return editor.caret() == place; })) << editor.caret();
    letEventsIn(editor);
    const int count = editor.count();
    ASSERT_TRUE(keyboard.key(c.keysym));
    ASSERT_TRUE(eventually([&] { return c.changesText ? editor.count() != count : editor.caret() != place; }))
        << "the key did not reach it";
    settle();
    editor.caret();
    told[i] = AccessibilityBus::shared().take(editor.path());
  }
  auto text = [](const std::vector<AccessibilityBus::Event>& events) {
    std::string out;
    for (const auto& event : events)
      out += event.kind + " " + std::to_string(event.detail1) + " " + std::to_string(event.detail2) + " \"" +
             event.text + "\"\n";
    return out;
  };
  EXPECT_FALSE(told[1].empty()) << "the plain editor told nothing";
  EXPECT_EQ(text(told[0]), text(told[1])) << "what the field told, then what the plain editor told";
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

INSTANTIATE_TEST_SUITE_P(Details, KeyEventsRun,
                         ::testing::Values(KeyCase{"ALetter", "x", true}, KeyCase{"End", "End", false}),
                         [](const auto& info) { return std::string(info.param.name); });

const QString kSentence = QString::fromUtf8("Contar la caja antes de cerrar.");

// A dictation or an on-screen keyboard writing a new task's first words with SetTextContents into
// the empty details field, or after DeleteText emptied it.
struct EmptyFieldCase {
  const char* name;
  bool emptiedByDeleteText; // else: the field was never written
};

void PrintTo(const EmptyFieldCase& c, std::ostream* out) {
  *out << c.name;
}

class EmptyFieldRun : public AssistiveToolRun, public ::testing::WithParamInterface<EmptyFieldCase> {
 protected:
  EmptyFieldRun() { startsWithText_ = GetParam().emptiedByDeleteText; }
};

// The field keeps the text the tool wrote, as the plain editor does: the tool reads it back with
// its count, and "Asignar" stores it.
TEST_P(EmptyFieldRun, TheTextWrittenIntoTheEmptyFieldIsKept) {
  for (Editor* editor : {ours_.get(), plain_.get()}) {
    SCOPED_TRACE(editor->name());
    if (GetParam().emptiedByDeleteText) editor->remove(0, editor->count());
    ASSERT_EQ(editor->count(), 0);
    editor->setContents(kSentence);
  }
  EXPECT_EQ(plain_->text().toStdString(), kSentence.toStdString());
  EXPECT_EQ(ours_->text().toStdString(), kSentence.toStdString()) << "the field";
  EXPECT_EQ(ours_->count(), int(kSentence.size()));
  EXPECT_EQ(ours_->caret(), plain_->caret());
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

INSTANTIATE_TEST_SUITE_P(Details, EmptyFieldRun,
                         ::testing::Values(EmptyFieldCase{"NeverWritten", false},
                                           EmptyFieldCase{"EmptiedByDeleteText", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class HeardRun;

// What a person, the app or a tool does in an editor (`plain`: the plain editor), as the tool hears
// it; `before` readies the editor, unheard.
struct HeardCase {
  const char* name;
  std::function<void(HeardRun&, Editor&, qtui::testing::XInput&, bool plain)> before, act;
  // Where the field puts its caret elsewhere than the plain editor by its own design (the app's
  // text: at its end), the places of the caret's events are not compared.
  bool caretsAlike = true;
};

void PrintTo(const HeardCase& c, std::ostream* out) {
  *out << c.name;
}

class HeardRun : public AssistiveToolRun, public ::testing::WithParamInterface<HeardCase> {
 public:
  void run(const std::string& command) { ASSERT_NO_FATAL_FAILURE(peer_->run({command})); }
  void tripleClick(Editor& editor, qtui::testing::XInput& mouse, int offset) {
    const auto [x, y] = editor.pointAt(offset);
    mouse.click(x, y, 1, 3);
  }
  void waitForTheKeys(Editor& editor, const std::function<bool()>& done) {
    EXPECT_TRUE(eventually(done)) << editor.name() << ": the keys did not reach it";
    settle();
  }
};

// Each editor in turn: focused, readied, then acted on; what the tool heard of each is the plain
// editor's, event by event (the kind, the offset and length, an insertion's text; a removal's text
// the plain editor tells as spaces), and the field holds and stores the plain editor's text.
TEST_P(HeardRun, AToolHearsWhatThePlainEditorTells) {
  const HeardCase& c = GetParam();
  qtui::testing::XInput input(XServer::shared().display());
  ASSERT_TRUE(input.open());
  std::vector<AccessibilityBus::Event> told[2];
  int counts[2] = {0, 0};
  Editor* editors[2] = {ours_.get(), plain_.get()};
  for (int i = 0; i < 2; ++i) {
    Editor& editor = *editors[i];
    SCOPED_TRACE(editor.name());
    ASSERT_NO_FATAL_FAILURE(peer_->run({i == 0 ? "activate txtDes" : "activate plain"}));
    editor.setCaret(30);
    ASSERT_TRUE(eventually([&] { return editor.caret() == 30; })) << editor.caret();
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(c.before(*this, editor, input, i == 1));
    }
    letEventsIn(editor);
    counts[i] = editor.count();
    ASSERT_NO_FATAL_FAILURE(c.act(*this, editor, input, i == 1));
    settle();
    editor.caret();
    told[i] = AccessibilityBus::shared().take(editor.path());
  }
  // Where the plain editor's document is cleared for a whole text set, it tells the removal of one
  // place more than its text held (its last block's end, which is no text): a tool keeping the text
  // would take a character past its end. And it tells a line break it inserted as its document's
  // block end (U+2029), where its text reads "\n". The field tells its text.
  for (AccessibilityBus::Event& event : told[1]) {
    if (event.kind == "object:text-changed:delete" && event.detail1 == 0 && event.detail2 == counts[1] + 1)
      event.detail2 = counts[1];
    if (event.kind == "object:text-changed:insert")
      event.text = QString::fromStdString(event.text).replace(QChar::ParagraphSeparator, '\n').toStdString();
  }
  auto text = [&](const std::vector<AccessibilityBus::Event>& events) {
    std::string out;
    for (const auto& event : events) {
      const bool caret = event.kind == "object:text-caret-moved";
      out += event.kind + " " + (caret && !c.caretsAlike ? "*" : std::to_string(event.detail1)) + " " +
             std::to_string(event.detail2);
      if (event.kind == "object:text-changed:insert") out += " \"" + event.text + "\"";
      out += "\n";
    }
    return out;
  };
  EXPECT_FALSE(told[1].empty()) << "the plain editor told nothing";
  EXPECT_EQ(text(told[0]), text(told[1])) << "what the field told, then what the plain editor told";
  ASSERT_NO_FATAL_FAILURE(assignAndCompare());
}

INSTANTIATE_TEST_SUITE_P(
    Details, HeardRun,
    ::testing::Values(
        HeardCase{"CtrlA", nullptr,
                  [](HeardRun&, Editor& editor, qtui::testing::XInput& keys, bool) {
                    ASSERT_TRUE(keys.key("a", {"Control_L"}));
                    EXPECT_TRUE(
                        eventually([&] { return editor.selection().end > editor.selection().start; }));
                  }},
        HeardCase{"TripleClick", nullptr,
                  [](HeardRun& run, Editor& editor, qtui::testing::XInput& mouse, bool) {
                    run.tripleClick(editor, mouse, 100);
                    EXPECT_TRUE(
                        eventually([&] { return editor.selection().end > editor.selection().start; }));
                  }},
        HeardCase{"TheAppSetsTheText", nullptr,
                  [](HeardRun& run, Editor&, qtui::testing::XInput&, bool plain) {
                    run.run(std::string(plain ? "set plain " : "set txtDes ") + kSentence.toStdString());
                  },
                  false},
        HeardCase{"SetContentsWithTheCaretAtTheStart",
                  [](HeardRun&, Editor& editor, qtui::testing::XInput&, bool) { editor.setCaret(0); },
                  [](HeardRun&, Editor& editor, qtui::testing::XInput&, bool) {
                    editor.setContents(replacedFirst(editor.text(), "cuenten", "revisen"));
                  }},
        HeardCase{"AnInsertionBeforeASelection",
                  [](HeardRun&, Editor& editor, qtui::testing::XInput&, bool) { editor.select(40, 60); },
                  [](HeardRun&, Editor& editor, qtui::testing::XInput&, bool) { editor.insert(5, "hoy "); }},
        HeardCase{"Undo",
                  [](HeardRun& run, Editor& editor, qtui::testing::XInput& keys, bool) {
                    const int count = editor.count();
                    ASSERT_TRUE(keys.type("hoy "));
                    run.waitForTheKeys(editor, [&] { return editor.count() == count + 4; });
                  },
                  [](HeardRun& run, Editor& editor, qtui::testing::XInput& keys, bool) {
                    const int count = editor.count();
                    ASSERT_TRUE(keys.key("z", {"Control_L"}));
                    run.waitForTheKeys(editor, [&] { return editor.count() == count - 4; });
                  }},
        HeardCase{"Redo",
                  [](HeardRun& run, Editor& editor, qtui::testing::XInput& keys, bool) {
                    const int count = editor.count();
                    ASSERT_TRUE(keys.type("hoy "));
                    run.waitForTheKeys(editor, [&] { return editor.count() == count + 4; });
                    ASSERT_TRUE(keys.key("z", {"Control_L"}));
                    run.waitForTheKeys(editor, [&] { return editor.count() == count; });
                  },
                  [](HeardRun& run, Editor& editor, qtui::testing::XInput& keys, bool) {
                    const int count = editor.count();
                    ASSERT_TRUE(keys.key("z", {"Control_L", "Shift_L"}));
                    run.waitForTheKeys(editor, [&] { return editor.count() == count + 4; });
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vod::app::e2e
