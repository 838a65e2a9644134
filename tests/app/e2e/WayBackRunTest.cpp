// Scripted window runs of what a person finds on the way: every screen opened to do one thing has a
// way back that writes nothing, a task made while the backend is away survives the app closed and
// opened again offline, the review's "Fotos" acts only on a comment of the task under review,
// and the task lists of one device follow what another device does to the tasks. Two window_peer
// processes against the local backend in this process with the app's rules; users and tasks are
// seeded past the rules.
#include "backend/database/DatabaseService.h"
#include "platform/uikit/Image.h"
#include "tests/app/e2e/PeerFixture.h"
#include "tests/support/WaitUntil.h"

#include <fstream>
#include <thread>

namespace vod::app::e2e {
namespace {

constexpr char kPassword[] = "clave-tienda1";

// The lines of `screen` that start with `start`.
std::vector<std::string> linesStarting(const std::string& screen, const std::string& start) {
  std::vector<std::string> out;
  for (size_t at = 0; at < screen.size();) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    if (screen.compare(at, start.size(), start) == 0) out.push_back(screen.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class WayBackRunTest : public PeerFixture {
 protected:
  void TearDown() override {
    a_.reset();
    b_.reset();
    PeerFixture::TearDown();
  }

  std::string addUser(const std::string& email, const std::string& name, int64_t level,
                      const std::string& levelName) {
    auto made = backend_->addUser({email, kPassword, name, level, levelName});
    if (auto* error = std::get_if<Error>(&made)) {
      ADD_FAILURE() << error->description();
      return {};
    }
    return std::get<std::string>(made);
  }

  void write(const std::string& path, const Value& value) {
    OptionalError error = backend_->database().write(ns(), path, value);
    ASSERT_FALSE(error) << error->description();
  }

  // The three copies of a pending task of `owner` for `user`, its "TimeStamp" `stamp`.
  void seedTask(const std::string& id, const std::string& owner, const std::string& user,
                const std::string& title, int64_t stamp) {
    Value record = Dictionary{{"Owner", Value(owner)},
                              {"OwnerName", Value("Dueño")},
                              {"User", Value(user)},
                              {"Asigned", Value("Asignado")},
                              {"Mail", Value("a@tienda.mx")},
                              {"Title", Value(title)},
                              {"Details", Value("Detalle")},
                              {"Date", Value("Mon Mar 05 2018 09:07")},
                              {"Updated", Value("Mon Mar 05 2018 09:07")},
                              {"ID", Value(id)},
                              {"Status", Value(0)},
                              {"TimeStamp", Value(stamp)}};
    write("/tasks/global/" + id, record);
    write("/tasks/by-owner/" + owner + "/" + id, record);
    write("/tasks/by-user/" + user + "/" + id, record);
  }
  void seedComment(const std::string& task, const std::string& id, const std::string& text) {
    write("/comments/" + task + "/" + id, Dictionary{{"Comment", Value(text)},
                                                     {"Author", Value("Ana")},
                                                     {"Date", Value("Mon Mar 05 2018 09:07")},
                                                     {"Foto", Value(0)},
                                                     {"TimeStamp", Value(10)}});
  }

  std::vector<std::string> signIn(const std::string& email) {
    return {"wait-for 30 window: title=\"Login\"", "fill txtCorreo " + email,
            std::string("fill txtPass ") + kPassword, "tap btLogin", "wait-for 30 tabs: Pendientes*"};
  }

  bool eventually(const std::function<bool()>& predicate) {
    return vod::testing::waitUntil(predicate, std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  }

  // The titles of the rows the table "table" shows now, top first.
  static std::vector<std::string> titles(const PeerAnswer& answer) {
    std::vector<std::string> out;
    for (const std::string& line : linesStarting(answer.screen, "row table[")) {
      size_t at = line.find("txtTitulo=\"");
      if (at == std::string::npos) continue;
      at += 11;
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }

  std::unique_ptr<WindowPeer> a_;
  std::unique_ptr<WindowPeer> b_;
};

TEST_F(WayBackRunTest, TheNewTaskAndThePickerLeadBackWhereTheyCameFromWritingNothing) {
  ASSERT_FALSE(addUser("ana@tienda.mx", "Ana", 5, "Gerente").empty());
  ASSERT_FALSE(addUser("beto@tienda.mx", "Beto", 10, "Vendedor").empty());
  a_ = startPeer("A");
  b_ = startPeer("B");
  WindowPeer& a = *a_;
  WindowPeer& b = *b_;
  ASSERT_NO_FATAL_FAILURE(a.run(signIn("ana@tienda.mx")));
  ASSERT_NO_FATAL_FAILURE(b.run(signIn("beto@tienda.mx")));

  // "Usuarios" -> "Asignar": the form keeps the tab bar and a back control; back, and "Cancelar"
  // after typing, both land on the user list.
  ASSERT_NO_FATAL_FAILURE(
      a.run({"tab Usuarios", "wait-for 30 txtNombre=\"Beto\"", "row table Beto", "alert Asignar",
             "wait-for 30 window: title=\"Nueva tarea\" back",
             "wait-for 5 tabs: Pendientes Completadas Usuarios* Extras", "back",
             "wait-for 30 window: title=\"Usuarios\"", "row table Beto", "alert Asignar",
             "wait-for 30 window: title=\"Nueva tarea\"", "type txtDescrip Inventario",
             "type txtDes Contar cajas", "tap btCancelar", "wait-for 30 window: title=\"Usuarios\""}));
  // "Pendientes" -> "Asignar": the picker has a back control and "Cancelar"; choosing another tab
  // and coming back shows the list, not the picker.
  ASSERT_NO_FATAL_FAILURE(
      a.run({"tab Pendientes", "tap btAsignar", "wait-for 30 window: title=\"Asignar\" back", "back",
             "wait-for 30 window: title=\"Pendientes\"", "tap btAsignar", "wait-for 30 txtNombre=\"Beto\"",
             "tap btCancelar", "wait-for 30 window: title=\"Pendientes\"", "tap btAsignar",
             "wait-for 30 window: title=\"Asignar\"", "tab Completadas",
             "wait-for 30 window: title=\"Completadas\"", "tab Pendientes",
             "wait-for 30 window: title=\"Pendientes\""}));
  // Through the picker to the form, and back twice: the picker, then the list.
  ASSERT_NO_FATAL_FAILURE(
      a.run({"tap btAsignar", "wait-for 30 txtNombre=\"Beto\"", "row table Beto", "alert Aceptar",
             "wait-for 30 window: title=\"Nueva tarea\" back", "back",
             "wait-for 30 window: title=\"Asignar\"", "back", "wait-for 30 window: title=\"Pendientes\""}));

  // A seller fills the form from the user list, is refused, finds what was typed still there, and
  // goes back.
  ASSERT_NO_FATAL_FAILURE(b.run(
      {"tab Usuarios", "wait-for 30 txtNombre=\"Beto\"", "row table Beto", "alert Asignar",
       "wait-for 30 window: title=\"Nueva tarea\"", "type txtDescrip Inventario", "type txtDes Contar cajas",
       "tap btAsignar", "wait-for 30 dialog: \"Atención!\"", "alert Cerrar", "wait-gone 30 dialog:"}));
  PeerAnswer refused = b.expectOk("dump");
  EXPECT_TRUE(holds(refused.screen, "window: title=\"Nueva tarea\"")) << refused.screen;
  EXPECT_TRUE(holds(refused.screen, "text=\"Inventario\"")) << refused.screen;
  EXPECT_TRUE(holds(refused.screen, "text=\"Contar cajas\"")) << refused.screen;
  ASSERT_NO_FATAL_FAILURE(b.run({"tap btCancelar", "wait-for 30 window: title=\"Usuarios\""}));
  PeerAnswer back = b.expectOk("dump");
  EXPECT_TRUE(holds(back.screen, "tabs: Pendientes Completadas Usuarios* Extras")) << back.screen;

  EXPECT_TRUE(read("/tasks").isNull()) << read("/tasks").description();
  EXPECT_TRUE(read("/notificaciones").isNull()) << read("/notificaciones").description();
  EXPECT_EQ(a.quit(), 0) << a.process().err();
  EXPECT_EQ(b.quit(), 0) << b.process().err();
}

TEST_F(WayBackRunTest, FotosActsOnlyOnACommentOfTheTaskUnderReview) {
  const std::string ana = addUser("ana@tienda.mx", "Ana", 5, "Gerente");
  const std::string beto = addUser("beto@tienda.mx", "Beto", 10, "Vendedor");
  ASSERT_FALSE(ana.empty());
  ASSERT_FALSE(beto.empty());
  const std::string taskA = "-NtaskA000000000000a", taskB = "-NtaskB000000000000b";
  const std::string commentA = "-NcommA000000000000a", commentB = "-NcommB000000000000b";
  ASSERT_NO_FATAL_FAILURE(seedTask(taskA, ana, beto, "Tarea A", 2));
  ASSERT_NO_FATAL_FAILURE(seedTask(taskB, ana, beto, "Tarea B", 1));
  ASSERT_NO_FATAL_FAILURE(seedComment(taskA, commentA, "Comentario de A"));
  ASSERT_NO_FATAL_FAILURE(seedComment(taskB, commentB, "Comentario de B"));
  std::vector<uint8_t> pixels(16 * 12 * 3, 200);
  auto jpeg = uikit::Image::imageWithPixels(16, 12, 3, std::move(pixels))->jpegRepresentation(0.9);
  const auto picture = root_ / "anaquel.jpg";
  std::ofstream(picture, std::ios::binary) << *jpeg;

  a_ = startPeer("A");
  WindowPeer& a = *a_;
  ASSERT_NO_FATAL_FAILURE(a.run(signIn("ana@tienda.mx")));
  const std::vector<std::string> reviewA = {"wait-for 30 txtTitulo=\"Tarea A\"", "row table Tarea A",
                                            "alert Revisar", "wait-for 30 txtComm=\"Comentario de A\""};

  // Review A with no comment selected: "Fotos" says why and opens nothing.
  ASSERT_NO_FATAL_FAILURE(a.run(reviewA));
  ASSERT_NO_FATAL_FAILURE(a.run({"tap btFotos", "wait-for 10 dialog: \"Fotos\""}));
  PeerAnswer refused = a.expectOk("dump");
  EXPECT_TRUE(holds(refused.screen, "Seleccione primero un comentario de esta tarea")) << refused.screen;
  EXPECT_TRUE(holds(refused.screen, "window: title=\"Revisar\"")) << refused.screen;

  // A comment of B selected (its photo list opened and left), then review A again.
  ASSERT_NO_FATAL_FAILURE(a.run(
      {"alert Cerrar", "tap btBack", "wait-for 30 tabs: Pendientes*", "wait-for 30 txtTitulo=\"Tarea B\"",
       "row table Tarea B", "alert Revisar", "wait-for 30 txtComm=\"Comentario de B\"",
       "row table Comentario de B", "wait-for 30 window: title=\"Fotos\"", "tap btCancelar",
       "wait-for 30 window: title=\"Revisar\"", "tap btBack", "wait-for 30 tabs: Pendientes*"}));
  ASSERT_NO_FATAL_FAILURE(a.run(reviewA));
  ASSERT_NO_FATAL_FAILURE(a.run({"tap btFotos", "wait-for 10 dialog: \"Fotos\"", "alert Cerrar"}));
  // The photo list opened by name on B's comment under A refuses it too: nothing is written.
  ASSERT_NO_FATAL_FAILURE(
      a.run({"open fotos", "wait-for 30 dialog: \"Fotos\" \"Este comentario no es de la tarea abierta",
             "alert Cerrar", "tap btCancelar", "wait-for 30 window: title=\"Revisar\"",
             "wait-for 30 txtComm=\"Comentario de A\""}));
  PeerAnswer thread = a.expectOk("dump");
  EXPECT_EQ(linesStarting(thread.screen, "row table[").size(), 1u) << thread.screen;

  // A's own comment: the photo goes under it, and nowhere else.
  ASSERT_NO_FATAL_FAILURE(
      a.run({"row table Comentario de A", "wait-for 30 window: title=\"Fotos\"", "tap btFotos",
             "photo " + picture.string(), "wait-for 30 imgView=\"16x12\""}));
  ASSERT_TRUE(eventually([&] { return read("/fotos/" + taskA + "/" + commentA).size() == 1; }))
      << read("/fotos").description();
  ASSERT_TRUE(eventually([&] { return read("/comments/" + taskA + "/" + commentA + "/Foto") == Value(1); }));
  EXPECT_EQ(read("/fotos").size(), 1u) << read("/fotos").description();
  EXPECT_EQ(read("/fotos/" + taskA).size(), 1u) << read("/fotos").description();
  EXPECT_EQ(read("/comments/" + taskA).size(), 1u) << read("/comments").description();
  EXPECT_EQ(read("/comments/" + taskB).size(), 1u) << read("/comments").description();
  EXPECT_EQ(a.quit(), 0) << a.process().err();
}

TEST_F(WayBackRunTest, OpenListsFollowTasksFinishedChangedAndDeletedOnAnotherDevice) {
  const std::string ana = addUser("ana@tienda.mx", "Ana", 5, "Gerente");
  const std::string beto = addUser("beto@tienda.mx", "Beto", 5, "Gerente");
  ASSERT_FALSE(ana.empty());
  ASSERT_FALSE(beto.empty());
  // T1 and T3 are Ana's for Beto; T2 is Beto's for Ana.
  ASSERT_NO_FATAL_FAILURE(seedTask("-Ntask00000000000001", ana, beto, "Uno", 3));
  ASSERT_NO_FATAL_FAILURE(seedTask("-Ntask00000000000002", beto, ana, "Dos", 2));
  ASSERT_NO_FATAL_FAILURE(seedTask("-Ntask00000000000003", ana, beto, "Tres", 1));

  a_ = startPeer("A");
  b_ = startPeer("B");
  WindowPeer& a = *a_;
  WindowPeer& b = *b_;
  ASSERT_NO_FATAL_FAILURE(a.run(signIn("ana@tienda.mx")));
  ASSERT_NO_FATAL_FAILURE(b.run(signIn("beto@tienda.mx")));
  ASSERT_NO_FATAL_FAILURE(a.run({"wait-for 30 txtTitulo=\"Tres\""}));
  EXPECT_EQ(titles(a.expectOk("dump")), (std::vector<std::string>{"Uno", "Dos", "Tres"}));

  // B comments on "Tres": it moves to the top of A's open list.
  ASSERT_NO_FATAL_FAILURE(
      b.run({"wait-for 30 txtTitulo=\"Tres\"", "row table Tres", "alert Atender",
             "wait-for 30 window: title=\"Revisar\"", "type txtComment Voy", "tap btAdd",
             "wait-for 30 txtComm=\"Voy\"", "tap btBack", "wait-for 30 tabs: Pendientes*"}));
  ASSERT_TRUE(eventually([&] {
    return titles(a.send("dump")) == std::vector<std::string>{"Tres", "Uno", "Dos"};
  })) << a.send("dump").screen;

  // B finishes "Uno": it leaves A's pending list.
  ASSERT_NO_FATAL_FAILURE(b.run({"wait-for 30 txtTitulo=\"Uno\"", "row table Uno", "alert Atender",
                                 "wait-for 30 window: title=\"Revisar\"", "tap btcomplete",
                                 "wait-for 30 dialog: \"Finalizar Tarea\"", "alert-type YES",
                                 "alert Finalizar", "wait-for 30 Completadas*"}));
  ASSERT_NO_FATAL_FAILURE(a.run({"wait-gone 30 txtTitulo=\"Uno\""}));
  EXPECT_EQ(titles(a.expectOk("dump")), (std::vector<std::string>{"Tres", "Dos"}));

  // B deletes "Dos", his own: it leaves A's list, which was not reopened.
  ASSERT_NO_FATAL_FAILURE(
      b.run({"tab Pendientes", "wait-for 30 txtTitulo=\"Dos\"", "row table Dos", "alert Eliminar",
             "wait-for 30 dialog: \"Eliminar Tarea: Dos\"", "alert Eliminar"}));
  ASSERT_NO_FATAL_FAILURE(a.run({"wait-gone 30 txtTitulo=\"Dos\""}));
  EXPECT_EQ(titles(a.expectOk("dump")), (std::vector<std::string>{"Tres"}));

  // The finished task has moved to A's completed list.
  ASSERT_NO_FATAL_FAILURE(a.run({"tab Completadas", "wait-for 30 txtTitulo=\"Uno\""}));
  EXPECT_EQ(a.quit(), 0) << a.process().err();
  EXPECT_EQ(b.quit(), 0) << b.process().err();
}

// The backend goes away while Ana makes a task; the app is closed and opened again before it is
// back: the task she saw is still in her list, and it lands once when the backend returns, with
// its marker for Beto.
TEST_F(WayBackRunTest, ATaskMadeOfflineIsShownWhenTheAppOpensAgainOfflineAndLandsOnce) {
  const std::string ana = addUser("ana@tienda.mx", "Ana", 5, "Gerente");
  const std::string beto = addUser("beto@tienda.mx", "Beto", 10, "Vendedor");
  a_ = startPeer("A");
  ASSERT_NO_FATAL_FAILURE(a_->run(signIn("ana@tienda.mx")));
  ASSERT_NO_FATAL_FAILURE(a_->run({"tap btAsignar", "wait-for 30 txtNombre=\"Beto\"", "row table Beto",
                                   "alert Aceptar", "wait-for 30 window: title=\"Nueva tarea\"",
                                   "type txtDescrip Inventario", "type txtDes Contar cajas"}));

  backend_->stop();
  ASSERT_NO_FATAL_FAILURE(a_->run(
      {"tap btAsignar", "wait-for 30 window: title=\"Pendientes\"", "wait-for 30 txtTitulo=\"Inventario\""}));
  EXPECT_EQ(a_->quit(), 0) << a_->process().err();

  a_ = startPeer("A");
  ASSERT_NO_FATAL_FAILURE(a_->run({"wait-for 30 tabs: Pendientes*", "wait-for 30 txtTitulo=\"Inventario\""}));

  OptionalError restarted = backend_->start();
  ASSERT_FALSE(restarted) << restarted->description();
  ASSERT_TRUE(eventually([&] {
    Value global = read("/tasks/global");
    if (!global.isDictionary() || global.size() != 1) return false;
    std::string id = global.asDictionary().entries().front().first;
    return read("/notificaciones/" + beto + "/" + ana + "/" + id) == Value("true");
  })) << a_->errorTail();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // nothing arrives late
  Value global = read("/tasks/global");
  ASSERT_EQ(global.size(), 1u) << global.description();
  std::string id = global.asDictionary().entries().front().first;
  EXPECT_EQ(global[id]["Title"], Value("Inventario"));
  EXPECT_EQ(read("/tasks/by-owner/" + ana + "/" + id), global[id]);
  EXPECT_EQ(read("/tasks/by-user/" + beto + "/" + id), global[id]);
  ASSERT_NO_FATAL_FAILURE(a_->run({"wait-for 30 txtTitulo=\"Inventario\""}));
  EXPECT_EQ(a_->quit(), 0) << a_->process().err();
}

} // namespace
} // namespace vod::app::e2e
