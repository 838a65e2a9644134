// The whole road between two devices, as people use the app in its window: two window_peer
// processes, A and B, each on its own data folder, against the local backend in this process with
// the app's access rules and a seeded administrator (level 1). A PNG of both windows is written
// after each step (into the sandbox; into $VOD_E2E_PICTURES when that names a folder, for a person
// to look at them).
//
//   1. Ana signs up in A, Beto in B.
//   2. In A, Ana signs out; the administrator signs in (a wrong password first), adds the levels
//      "Gerente" 5 and "Vendedor" 10, makes Ana "Gerente" from the user list and signs out.
//   3. Ana signs in, assigns a task to Beto through the picker and opens it with "Revisar".
//   4. B finds the task in "Pendientes", takes it with "Atender" and comments "Listo", which
//      shows on top of A's open thread.
//   5. B attaches a picture to the comment and opens it in the viewer.
//   6. B finishes the task ("yes" is asked again, "YES" finishes); A's completed list shows it.
//   7. A deletes it there.
//   8. B may not assign tasks, nor write the levels or his own level directly.
#include "backend/storage/StorageService.h"
#include "platform/stores/UserDefaults.h"
#include "tests/app/e2e/PeerFixture.h"
#include "tests/support/WaitUntil.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vod::app::e2e {
namespace {

constexpr char kAnaPassword[] = "clave-ana1";
constexpr char kBetoPassword[] = "clave-beto1";
constexpr char kAdminPassword[] = "clave-jefa1";
constexpr char kBundleIdentifier[] = "org.vod.tasks";

// The first line of `screen` that starts with `start` (empty when none does).
std::string lineStarting(const std::string& screen, const std::string& start) {
  for (size_t at = 0; at < screen.size();) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    if (screen.compare(at, start.size(), start) == 0) return screen.substr(at, end - at);
    at = end + 1;
  }
  return {};
}

// The first line of `screen` that holds `part` (empty when none does).
std::string lineHolding(const std::string& screen, const std::string& part) {
  size_t at = screen.find(part);
  if (at == std::string::npos) return {};
  size_t start = screen.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return screen.substr(start, screen.find('\n', at) - start);
}

class TwoDeviceRunTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    auto made = backend_->addUser({"jefa@tienda.mx", kAdminPassword, "Jefa", 1, "Administrador"});
    ASSERT_TRUE(std::holds_alternative<std::string>(made)) << std::get<Error>(made).description();
    admin_ = std::get<std::string>(made);
    const char* kept = std::getenv("VOD_E2E_PICTURES");
    pictures_ = kept && *kept ? std::filesystem::path(kept) : root_ / "pictures";
    std::filesystem::create_directories(pictures_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    PeerFixture::TearDown();
  }

  // The command that writes a PNG of the scene `name` as the peer shows it now.
  std::string scene(const std::string& name) {
    scenes_.push_back(pictures_ / ("scene-" + name + ".png"));
    return "png " + scenes_.back().string();
  }

  // A PNG of both windows after `step`.
  void pictures(const std::string& step) {
    for (WindowPeer* peer : {a_.get(), b_.get()}) {
      auto file = pictures_ / (step + "-" + peer->name() + ".png");
      ASSERT_TRUE(peer->send("png " + file.string()).ok) << peer->name();
      expectWindowPicture(file);
    }
  }

  // The uid of the user record named `name`; empty when there is none.
  std::string uidNamed(const std::string& name) {
    Value users = read("/us3r1nf0");
    if (!users.isDictionary()) return {};
    for (const auto& [uid, user] : users.asDictionary())
      if (user.isDictionary() && user["Nombre"] == Value(name)) return uid;
    return {};
  }
  bool eventually(const std::function<bool()>& predicate) {
    return vod::testing::waitUntil(predicate, std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  }

  // The device's standard defaults, as the app left them on disk.
  Value storedDefault(const std::string& device, const std::string& key) {
    return UserDefaults(root_ / device / "Library" / "Preferences" /
                        (std::string(kBundleIdentifier) + ".plist"))
        .objectForKey(key);
  }
  // Whether any file in the device's data folder holds `secret`.
  bool deviceHolds(const std::string& device, const std::string& secret) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / device)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (holds(bytes, secret)) return true;
    }
    return false;
  }

  // Listens held at the backend by connections not signed in as `uid`.
  size_t listensNotOf(const std::string& uid) {
    size_t total = 0;
    for (const std::string& session : backend_->database().sessions())
      if (backend_->database().sessionUid(session) != uid)
        if (auto holding = backend_->database().holding(session)) total += holding->listens;
    return total;
  }
  size_t listensOf(const std::string& uid) {
    size_t total = 0;
    for (const std::string& session : backend_->database().sessions())
      if (backend_->database().sessionUid(session) == uid)
        if (auto holding = backend_->database().holding(session)) total += holding->listens;
    return total;
  }

  // A JPEG of a few shelves' colours in the sandbox: the camera's picture.
  std::filesystem::path fixtureJpeg() {
    std::vector<uint8_t> pixels(64 * 48 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 7) % 251);
    auto jpeg = uikit::Image::imageWithPixels(64, 48, 3, std::move(pixels))->jpegRepresentation(0.9);
    auto file = root_ / "anaquel.jpg";
    std::ofstream(file, std::ios::binary) << *jpeg;
    return file;
  }

  std::string admin_;
  std::filesystem::path pictures_;
  std::vector<std::filesystem::path> scenes_;
  std::unique_ptr<WindowPeer> a_;
  std::unique_ptr<WindowPeer> b_;
};

TEST_F(TwoDeviceRunTest, FromSignUpToDeleteBetweenTwoDevices) {
  a_ = startPeer("A");
  b_ = startPeer("B");
  WindowPeer& a = *a_;
  WindowPeer& b = *b_;

  // 1. Ana signs up in A through the login screen's "Registrarse"; Beto in B, by way of the reset
  // scene, opened by name as the storyboard's links would.
  ASSERT_NO_FATAL_FAILURE(
      a.run({"wait-for 30 window: title=\"Login\"", scene("login"), "tap btRegistro", "type txtNombre Ana",
             "type txtCorreo ana@tienda.mx", std::string("type txtPass ") + kAnaPassword, scene("registro"),
             "tap btRegistrar"}));
  ASSERT_NO_FATAL_FAILURE(b.run({"wait-for 30 window: title=\"Login\"", "open reset",
                                 "wait-for 10 window: title=\"Recuperar\"", scene("reset"), "open LoginV",
                                 "open registro", "type txtNombre Beto", "type txtCorreo beto@tienda.mx",
                                 std::string("type txtPass ") + kBetoPassword, "tap btRegistrar"}));
  ASSERT_NO_FATAL_FAILURE(a.run({"wait-for 30 tabs: Pendientes*"}));
  ASSERT_NO_FATAL_FAILURE(b.run({"wait-for 30 tabs: Pendientes*"}));
  ASSERT_TRUE(eventually([&] { return !uidNamed("Ana").empty() && !uidNamed("Beto").empty(); }));
  const std::string ana = uidNamed("Ana");
  const std::string beto = uidNamed("Beto");
  // The sign-up's record (the pending list may have added the device's token beside it).
  for (const auto& [uid, mail] : {std::pair{ana, "ana@tienda.mx"}, std::pair{beto, "beto@tienda.mx"}}) {
    Value user = read("/us3r1nf0/" + uid);
    EXPECT_EQ(user["Correo"], Value(mail)) << user.description();
    EXPECT_EQ(user["Type"], Value("Vendedor")) << user.description();
    EXPECT_EQ(user["TypeID"], Value(10)) << user.description();
  }
  for (const char* device : {"A", "B"}) {
    EXPECT_EQ(storedDefault(device, "logged"), Value("1")) << device;
    EXPECT_TRUE(storedDefault(device, "clave").isNull()) << device;
    for (const char* secret : {kAnaPassword, kBetoPassword})
      EXPECT_FALSE(deviceHolds(device, secret)) << device << " keeps a password in the clear";
  }
  ASSERT_NO_FATAL_FAILURE(pictures("1-signed-up"));

  // 2. In A: Ana out, the administrator in (after a wrong password), levels, Ana made "Gerente", out.
  ASSERT_NO_FATAL_FAILURE(a.run({"tab Extras", "tap btCerrar", "wait-for 30 window: title=\"Login\"",
                                 "fill txtCorreo jefa@tienda.mx", "type txtPass equivocada", "tap btLogin",
                                 "wait-for 30 dialog: \"Login Error\""}));
  PeerAnswer refused = a.expectOk("png " + (pictures_ / "2-login-error-A.png").string());
  EXPECT_EQ(lineStarting(refused.screen, "dialog: "),
            "dialog: \"Login Error\" \"Usuario o contraseña incorrectos, vuelva a intentar\" [Cerrar]");
  ASSERT_NO_FATAL_FAILURE(a.run({"alert Cerrar",
                                 std::string("fill txtPass ") + kAdminPassword,
                                 "tap btLogin",
                                 "wait-for 30 tabs: Pendientes*",
                                 "tab Extras",
                                 "fill txtLevel Gerente",
                                 "fill txtLevelID 5",
                                 "tap btAddEdit",
                                 "wait-for 30 txtTLevel=\"Gerente\"",
                                 "fill txtLevel Vendedor",
                                 "fill txtLevelID 10",
                                 "tap btAddEdit",
                                 "wait-for 30 txtTLevel=\"Vendedor\"",
                                 scene("extras"),
                                 "tab Usuarios",
                                 "wait-for 30 txtNombre=\"Ana\"",
                                 scene("usuarios"),
                                 "row table Ana",
                                 "alert Editar",
                                 "wait-for 30 txtLevel=\"Gerente\"",
                                 scene("usrs"),
                                 "row table Gerente",
                                 "tap btCambiar",
                                 "alert Guardar",
                                 "wait-for 30 tabs: Pendientes Completadas Usuarios*"}));
  ASSERT_TRUE(eventually([&] { return read("/us3r1nf0/" + ana + "/TypeID") == Value(5); }))
      << read("/us3r1nf0/" + ana).description();
  EXPECT_EQ(read("/us3r1nf0/" + ana + "/Type"), Value("Gerente"));
  std::map<std::string, int64_t> levels;
  // Held for the loop: the dictionary lives in the value.
  const Value stored = read("/levels");
  for (const auto& [key, level] : stored.asDictionary())
    levels[level["Level"].asString()] = level["LevelID"].asInt64();
  EXPECT_EQ(levels, (std::map<std::string, int64_t>{{"Gerente", 5}, {"Vendedor", 10}}));
  // The screen's listens reach the backend after the screen shows.
  EXPECT_TRUE(eventually([&] { return listensOf(admin_) > 0; })) << listensOf(admin_) << " listens";
  ASSERT_NO_FATAL_FAILURE(a.run({"tab Extras", "tap btCerrar", "wait-for 30 window: title=\"Login\""}));
  EXPECT_TRUE(eventually([&] { return listensNotOf(beto) == 0; })) << listensNotOf(beto) << " listens left";
  ASSERT_NO_FATAL_FAILURE(pictures("2-administered"));

  // 3. Ana back in A: the picker offers Ana and Beto, not the administrator; a task for Beto.
  ASSERT_NO_FATAL_FAILURE(a.run({"fill txtCorreo ana@tienda.mx", std::string("fill txtPass ") + kAnaPassword,
                                 "tap btLogin", "wait-for 30 tabs: Pendientes*", "tap btAsignar",
                                 "wait-for 30 txtNombre=\"Beto\"", "wait-for 30 txtNombre=\"Ana\""}));
  PeerAnswer picker = a.expectOk(scene("userselect"));
  EXPECT_FALSE(holds(picker.screen, "txtNombre=\"Jefa\"")) << picker.screen;
  ASSERT_NO_FATAL_FAILURE(
      a.run({"row table Beto", "alert Aceptar", "wait-for 30 window: title=\"Nueva tarea\"",
             "type txtDescrip Inventario", "type txtDes Contar cajas", scene("nuevasig"), "tap btAsignar",
             "wait-for 30 tabs: Pendientes*"}));
  std::string task;
  ASSERT_TRUE(eventually([&] {
    Value mine = read("/tasks/by-owner/" + ana);
    if (!mine.isDictionary() || mine.size() != 1) return false;
    task = mine.asDictionary().entries().front().first;
    return true;
  }));
  Value record = read("/tasks/global/" + task);
  EXPECT_EQ(record["Title"], Value("Inventario"));
  EXPECT_EQ(record["User"], Value(beto));
  EXPECT_EQ(record["Owner"], Value(ana));
  EXPECT_EQ(read("/tasks/by-owner/" + ana + "/" + task), record);
  EXPECT_EQ(read("/tasks/by-user/" + beto + "/" + task), record);
  EXPECT_TRUE(
      eventually([&] { return read("/notificaciones/" + beto + "/" + ana + "/" + task) == Value("true"); }));
  ASSERT_NO_FATAL_FAILURE(
      a.run({"row table Inventario", "alert Revisar", "wait-for 30 window: title=\"Revisar\"",
             "wait-for 30 text=\"Inventario\"", "type txtComment Empiecen por el anaquel 3", "tap btAdd",
             "wait-for 30 txtComm=\"Empiecen por el anaquel 3\"", scene("review")}));
  ASSERT_NO_FATAL_FAILURE(pictures("3-assigned"));

  // 4. In B, the task appears in Beto's pending list without reopening it (the list appeared before
  // any task was there); he takes it with "Atender" and answers "Listo".
  ASSERT_NO_FATAL_FAILURE(b.run(
      {"wait-for 30 txtTitulo=\"Inventario\"", scene("pendientes"), "row table Inventario", "alert Atender",
       "wait-for 30 window: title=\"Revisar\"", "type txtComment Listo", "tap btAdd"}));
  PeerAnswer thread = a.expectOk("wait-for 30 txtComm=\"Listo\"");
  EXPECT_TRUE(holds(lineStarting(thread.screen, "row table[0]:"), "txtComm=\"Listo\"")) << thread.screen;
  EXPECT_TRUE(holds(lineStarting(thread.screen, "row table[1]:"), "txtComm=\"Empiecen por el anaquel 3\""))
      << thread.screen;
  ASSERT_NO_FATAL_FAILURE(b.run({"wait-for 30 txtComm=\"Empiecen por el anaquel 3\""}));
  ASSERT_NO_FATAL_FAILURE(pictures("4-commented"));

  // 5. B attaches a picture to his comment and opens it in the viewer, where he may delete it.
  Value comments = read("/comments/" + task);
  ASSERT_EQ(comments.size(), 2u) << comments.description();
  std::string comment;
  for (const auto& [key, value] : comments.asDictionary())
    if (value["Comment"] == Value("Listo")) comment = key;
  ASSERT_FALSE(comment.empty()) << comments.description();
  ASSERT_NO_FATAL_FAILURE(
      b.run({"row table Listo", "wait-for 30 window: title=\"Fotos\"", "tap btFotos",
             "photo " + fixtureJpeg().string(), "wait-for 30 imgView=\"64x48\"", scene("fotos"),
             "row table Beto", "wait-for 30 \"btElim\"", scene("ftreview")}));
  PeerAnswer viewer = b.expectOk("dump");
  std::string deleteButton = lineHolding(viewer.screen, "\"btElim\"");
  EXPECT_FALSE(deleteButton.empty()) << viewer.screen;
  EXPECT_FALSE(holds(deleteButton, "disabled")) << viewer.screen;
  ASSERT_NO_FATAL_FAILURE(pictures("5-photo"));
  ASSERT_NO_FATAL_FAILURE(b.run({"tap btRegresar", "wait-for 30 window: title=\"Fotos\"", "tap btCancelar",
                                 "wait-for 30 window: title=\"Revisar\""}));
  // The photo is kept on B and stored from there (its object, then its record) while Beto goes on:
  // the record comes when the upload has landed, which a busy machine may take a while for.
  Value photos;
  eventually([&] {
    photos = read("/fotos/" + task + "/" + comment);
    return photos.size() == 1u;
  });
  ASSERT_EQ(photos.size(), 1u) << photos.description();
  std::string photoObject =
      "tasks/" + task + "/" + comment + "/" + photos.asDictionary().entries().front().first + ".jpg";
  EXPECT_TRUE(
      eventually([&] { return backend_->storage().object("vod-local-bucket", photoObject).has_value(); }));
  // The comment is flagged once the record is in.
  eventually([&] { return read("/comments/" + task + "/" + comment + "/Foto") == Value(1); });
  EXPECT_EQ(read("/comments/" + task + "/" + comment + "/Foto"), Value(1));

  // 6. Beto finishes: "yes" is asked again, "YES" finishes; B lands on "Completadas".
  ASSERT_NO_FATAL_FAILURE(b.run({"tap btcomplete", "wait-for 30 dialog: \"Finalizar Tarea\"",
                                 "alert-type yes", "alert Finalizar", "wait-for 30 Debe escribir YES"}));
  EXPECT_EQ(read("/tasks/global/" + task + "/Status"), Value(0)) << "\"yes\" is not \"YES\"";
  ASSERT_NO_FATAL_FAILURE(b.run({"alert-type YES", "alert Finalizar", "wait-for 30 Completadas*",
                                 "wait-for 30 txtTitulo=\"Inventario\"", scene("completadas")}));
  for (const std::string& copy : {"/tasks/global/" + task, "/tasks/by-owner/" + ana + "/" + task,
                                  "/tasks/by-user/" + beto + "/" + task})
    EXPECT_TRUE(eventually([&] { return read(copy + "/Status") == Value(1); })) << copy;
  EXPECT_TRUE(
      eventually([&] { return read("/onfinish/" + ana + "/" + beto + "/" + task) == Value("true"); }));
  ASSERT_NO_FATAL_FAILURE(a.run({"tap btBack", "wait-for 30 tabs:", "tab Completadas",
                                 "segment controller Creadas", "wait-for 30 txtTitulo=\"Inventario\""}));
  ASSERT_NO_FATAL_FAILURE(pictures("6-finished"));

  // 7. Ana deletes the task from her completed list: copies and comments go, the photo stays.
  ASSERT_NO_FATAL_FAILURE(a.run({"row table Inventario", "alert Eliminar",
                                 "wait-for 30 dialog: \"Eliminar Tarea: Inventario\"", "alert Eliminar"}));
  for (const std::string& path : {"/tasks/global/" + task, "/tasks/by-owner/" + ana + "/" + task,
                                  "/tasks/by-user/" + beto + "/" + task, "/comments/" + task})
    EXPECT_TRUE(eventually([&] { return read(path).isNull(); })) << path << ": " << read(path).description();
  EXPECT_EQ(read("/fotos/" + task + "/" + comment).size(), 1u);
  EXPECT_TRUE(backend_->storage().object("vod-local-bucket", photoObject).has_value());
  ASSERT_NO_FATAL_FAILURE(pictures("7-deleted"));

  // 8. Beto may not assign, nor raise himself or write the levels past the app.
  ASSERT_NO_FATAL_FAILURE(b.run({"tab Pendientes", "tap btAsignar", "wait-for 30 dialog: \"Atención!\""}));
  PeerAnswer warned = b.expectOk("dump");
  EXPECT_EQ(lineStarting(warned.screen, "dialog: "),
            "dialog: \"Atención!\" \"Usted no tiene el nivel para asignar tareas\" [Cerrar]");
  ASSERT_NO_FATAL_FAILURE(pictures("8-refused"));
  ASSERT_NO_FATAL_FAILURE(b.run({"alert Cerrar"}));
  Value levelsBefore = read("/levels");
  PeerAnswer level =
      b.send("write /levels/propio {\"Level\":\"Jefe\",\"LevelID\":0,\"ID\":\"propio\",\"TimeStamp\":1}");
  EXPECT_FALSE(level.ok) << level.text();
  EXPECT_TRUE(holds(level.head, "refused")) << level.head;
  PeerAnswer raise = b.send("write /us3r1nf0/" + beto + "/TypeID 0");
  EXPECT_FALSE(raise.ok) << raise.text();
  EXPECT_TRUE(holds(raise.head, "refused")) << raise.head;
  EXPECT_EQ(read("/levels"), levelsBefore);
  EXPECT_EQ(read("/us3r1nf0/" + beto + "/TypeID"), Value(10));

  EXPECT_EQ(a.quit(), 0) << a.process().err();
  EXPECT_EQ(b.quit(), 0) << b.process().err();
  // Every scene the run passed through was pictured.
  for (const auto& picture : scenes_) expectWindowPicture(picture);
}

// The peer's own failures come back at once, in words, and leave it running.
TEST_F(TwoDeviceRunTest, APeerAnswersMistakesWithWhatWentWrong) {
  a_ = startPeer("A");
  WindowPeer& a = *a_;
  ASSERT_NO_FATAL_FAILURE(a.run({"wait-for 30 window: title=\"Login\"", "timeout 0.2"}));
  struct Case {
    std::string command;
    std::string said;
  } cases[] = {
      {"fly away", "unknown command"},
      {"tap", "unknown command or missing argument"},
      {"tap btNada", "timed out waiting for a view named or titled \"btNada\""},
      {"type txtNada hola", "timed out waiting for a field named \"txtNada\""},
      {"alert Cerrar", "timed out waiting for an alert with the action \"Cerrar\""},
      {"row table Ana", "timed out waiting for a row showing \"Ana\" in the table \"table\""},
      {"wait-for 0.2 Pendientes", "timed out waiting for \"Pendientes\""},
      {"wait-for mucho Pendientes", "the time-out must be a number of seconds"},
      {"write /levels/x {no es json", "not JSON"},
      {"open nada", "nada"},
      {"back", "timed out waiting for a back control"},
      {"tab Pendientes", "timed out waiting for a tab titled \"Pendientes\""},
      {"segment controller Todas", "timed out waiting for a segment \"Todas\" of \"controller\""},
      {"photo /nada.jpg", "timed out waiting for the camera's file dialog"},
  };
  for (const auto& c : cases) {
    PeerAnswer answer = a.send(c.command);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.head.rfind("error " + c.command + ": ", 0), 0u) << answer.head;
    EXPECT_TRUE(holds(answer.head, c.said)) << answer.head;
    EXPECT_TRUE(holds(answer.screen, "window: title=\"Login\"")) << answer.screen;
  }
  EXPECT_EQ(a.quit(), 0) << a.process().err();
}

} // namespace
} // namespace vod::app::e2e
