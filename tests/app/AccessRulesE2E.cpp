// The app's access rules end to end: each actor is a named app of its own (authentication,
// database and storage signed in as that user) against the local backend serving the app's rules,
// and a table of what each may and may not do. A refusal reaches the actor as the SDK's error and
// changes nothing at the backend.
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "backend/database/AppRules.h"
#include "backend/database/DatabaseService.h"
#include "backend/storage/StorageService.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODServerValue.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageErrors.h"
#include "storage/VODStorageMetadata.h"
#include "storage/VODStorageReference.h"
#include "storage/VODStorageUtils.h"
#include "tests/app/AppFixture.h"

#include <functional>
#include <gtest/gtest.h>

namespace vod::app::testing {
namespace {

constexpr int64_t kPermissionDenied = 1; // the database client's code for "permission_denied"

// One signed-in user with the handles it works through. The app has the same name as the actor,
// and the uid is the one the backend gave the account, which the rules and the per-user paths are
// keyed by.
struct Actor {
  std::string name;
  std::string uid;
  std::shared_ptr<VODApp> app;
  std::shared_ptr<VODDatabase> database;
  std::shared_ptr<VODStorage> storage;
};

class AccessRulesE2ETest : public AppFixture {
 protected:
  // Set in the constructor because it runs before SetUp, so the flag is already in place when the
  // fixture prepares the backend.
  AccessRulesE2ETest() { withAppRules_ = true; }

  void TearDown() override {
    for (auto& [name, actor] : actors_) {
      // The actor's own handles are let go before its app is announced as deleted, so the map does
      // not keep them in use past that point. The base fixture is torn down only after every named
      // app has been dealt with.
      actor.database.reset();
      actor.storage.reset();
      NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                               Dictionary{{kVODAppNameKey, Value(name)}});
    }
    actors_.clear();
    AppFixture::TearDown();
  }

  // Runs the driver until the condition holds or kWait has passed, and returns whether it held.
  // The SDK calls below answer through callbacks; waiting here lets each helper return a plain
  // result, so the test can be read as a sequence.
  bool pump(const std::function<bool()>& done) { return driver().runUntil(done, kWait); }

  // An account of level `level` and a named app signed in as it.
  Actor& actor(const std::string& name, int64_t level, const std::string& levelName) {
    Actor made;
    made.name = name;
    made.uid = addUser(name + "@tienda.mx", name, level, levelName);
    // Every actor's app is configured from the same client file, so they all talk to one backend
    // and differ only in who is signed in.
    made.app =
        VODApp::initInstanceWithName(name, *VODOptions::initWithContentsOfFile(backend_->clientConfigFile()));
    bool signedIn = false;
    VODAuth::authWithApp(made.app)->signInWithEmail(name + "@tienda.mx", kPassword,
                                                    [&](std::shared_ptr<VODUser> user, OptionalError error) {
                                                      // The streamed text is evaluated only if the check
                                                      // fails, so the error is dereferenced only when
                                                      // there is one.
                                                      EXPECT_FALSE(error) << error->description();
                                                      signedIn = user != nullptr;
                                                    });
    // The database and storage handles are made after sign-in has finished, so no request of
    // theirs can go out before the user is known.
    EXPECT_TRUE(pump([&] { return signedIn; })) << name;
    made.database = VODDatabase::databaseForApp(made.app);
    made.storage = VODStorage::storageForApp(made.app);
    // Returns a reference into the map. Adding further entries to a std::map does not move
    // existing ones, so the test can hold several actors at once; each name must be used only
    // once, as a repeat would overwrite the earlier actor in place.
    return actors_[name] = std::move(made);
  }

  // One multi-path update at the root; its error (none: granted).
  OptionalError update(const Actor& who, Dictionary values) {
    bool done = false;
    OptionalError result;
    // Starts from the root reference, so the keys of `values` are full paths and one call can
    // touch several branches. They succeed or fail together, which is what the cases on copies
    // rely on.
    who.database->reference().updateChildValues(values,
                                                [&](const OptionalError& error, const VODDatabaseReference&) {
                                                  result = error;
                                                  done = true;
                                                });
    EXPECT_TRUE(pump([&] { return done; }));
    return result;
  }

  // Exactly one outcome matters: a value means the read was granted, an error means it was
  // refused. The snapshot itself is ignored, so an empty location that may be read also counts as
  // granted.
  OptionalError read(const Actor& who, const std::string& path) {
    bool done = false;
    OptionalError result;
    who.database->reference().child(path).observeSingleEventOfType(
        VODDataEventTypeValue, [&](const VODDataSnapshot&) { done = true; },
        [&](const Error& error) {
          result = error;
          done = true;
        });
    EXPECT_TRUE(pump([&] { return done; }));
    return result;
  }

  OptionalError upload(const Actor& who, const std::string& name, size_t bytes) {
    Bytes data(bytes, 'x');
    // Starts the data with the JPEG signature, so that the content fits the .jpg names used.
    // `bytes` must be at least 3 for these writes.
    data[0] = 0xFF, data[1] = 0xD8, data[2] = 0xFF;
    bool done = false;
    OptionalError result;
    who.storage->reference().child(name).putData(std::move(data), std::nullopt,
                                                 [&](std::optional<VODStorageMetadata>, OptionalError error) {
                                                   result = std::move(error);
                                                   done = true;
                                                 });
    EXPECT_TRUE(pump([&] { return done; }));
    return result;
  }

  // The limit of 1048576 bytes is far above the 1000-byte photo fetched here, so an error comes
  // from the rules and not from the size.
  OptionalError download(const Actor& who, const std::string& name) {
    bool done = false;
    OptionalError result;
    who.storage->reference().child(name).dataWithMaxSize(1048576,
                                                         [&](std::optional<Bytes>, OptionalError error) {
                                                           result = std::move(error);
                                                           done = true;
                                                         });
    EXPECT_TRUE(pump([&] { return done; }));
    return result;
  }

  // Builds the update that creates a task: the same record under the global list, the assigned
  // user's list and the owner's list. The rules refuse the global copy on its own, so the three
  // have to be written in one update. One case looks the global entry up by its key, so the
  // spelling of that key matters.
  static Dictionary task(const Actor& owner, const Actor& user, const std::string& id) {
    Dictionary record{{"Owner", owner.uid},
                      {"OwnerName", owner.name},
                      {"User", user.uid},
                      {"Asigned", user.name},
                      {"Mail", user.name + "@tienda.mx"},
                      {"Title", "Reponer"},
                      {"Details", "Pasillo 3"},
                      {"Date", "Mon Mar 05 2018 09:07"},
                      {"Updated", "Mon Mar 05 2018 09:07"},
                      {"ID", id},
                      {"Status", 0},
                      {"TimeStamp", VODServerValue::timestamp()}};
    return Dictionary{{"/tasks/global/" + id, record},
                      {"/tasks/by-user/" + user.uid + "/" + id + "/", record},
                      {"/tasks/by-owner/" + owner.uid + "/" + id + "/", record}};
  }

  // Builds a level record whose label is always the same, so the cases differ only in the number
  // and in who writes it.
  static Dictionary level(const std::string& key, int64_t number) {
    return Dictionary{{"/levels/" + key, Dictionary{{"Level", "Jefe"},
                                                    {"LevelID", number},
                                                    {"ID", key},
                                                    {"TimeStamp", VODServerValue::timestamp()}}}};
  }

  // Owns the actors; the references held by a test stay valid until TearDown clears the map.
  std::map<std::string, Actor> actors_;
};

TEST_F(AccessRulesE2ETest, EachActorMayDoWhatTheScreensOfferAndNothingMore) {
  // Comes before the first call to actor(), which creates the storage handles, so that they are
  // directed at the local backend.
  VODStorageUtils::setStorageHost(backend_->clientConfig().storageHost());
  // A smaller number ranks higher: 1 for the administrator, 5 for managers, 10 for sellers.
  // Manager and owner share a level, as do ana, assignee and outsider, so a different answer
  // within such a group comes from a person's part in the task and not from rank.
  Actor& admin = actor("admin", 1, "Administrador");
  Actor& manager = actor("manager", 5, "Gerente");
  Actor& ana = actor("ana", 10, "Vendedor");
  Actor& owner = actor("owner", 5, "Gerente");
  Actor& assignee = actor("assignee", 10, "Vendedor");
  Actor& outsider = actor("outsider", 10, "Vendedor");

  // The task T of the owner for the assignee, a comment C on it and its photo P, each as the app
  // makes them.
  ASSERT_FALSE(update(owner, task(owner, assignee, "T")));
  // The set-up steps are asserted one by one, because later refusals only mean something if the
  // task, comment and photo exist. They also show that the assignee may comment on the task and
  // attach a photo to that comment.
  ASSERT_FALSE(update(assignee,
                      Dictionary{{"/comments/T/C", Dictionary{{"Comment", "Listo"},
                                                              {"Author", assignee.name},
                                                              {"Date", "d"},
                                                              {"Foto", 0},
                                                              {"TimeStamp", VODServerValue::timestamp()}}}}));
  ASSERT_FALSE(upload(assignee, "tasks/T/C/P.jpg", 1000));
  ASSERT_FALSE(
      update(assignee, Dictionary{{"/fotos/T/C/P", Dictionary{{"Owner", assignee.name},
                                                              {"OwnerID", assignee.uid},
                                                              {"FotoID", "P"},
                                                              {"Date", "d"},
                                                              {"TimeStamp", VODServerValue::timestamp()}}}}));
  // The last step of the set-up is a grant as well: the owner may leave a notice for the assignee
  // under the assignee's own branch.
  ASSERT_FALSE(
      update(owner, Dictionary{{"/notificaciones/" + assignee.uid + "/" + owner.uid + "/T", "true"}}));

  // Checks the code and not just that an error came back, so a failure of some other kind does not
  // pass for a refusal. If no answer arrives in time the result stays empty, which counts as not
  // denied.
  auto deniedByDatabase = [](const OptionalError& error) {
    return error && error->code == kPermissionDenied;
  };
  auto deniedByStorage = [](const OptionalError& error) {
    return error && error->code == VODStorageErrorCodeUnauthorized;
  };
  // A null value deletes its path. The three copies and the comments go in one update, which is
  // tried first by the assignee, who is refused, and at the end by the owner, who is not.
  Dictionary removal{{"/tasks/global/T", Value()},
                     {"/tasks/by-owner/" + owner.uid + "/T", Value()},
                     {"/tasks/by-user/" + assignee.uid + "/T", Value()},
                     {"/comments/T", Value()}};
  // One row of the table. `attempt` is run later by the loop, so a row sees the state left behind
  // by the rows before it.
  struct Case {
    const char* name;
    std::function<OptionalError()> attempt;
    std::function<bool(const OptionalError&)> denied; // nullptr: granted
    const char* unchanged;                            // a location a refusal must leave as it was
  };
  // The order counts. Refusals come first, while ana is still a seller and task T, its comments
  // and its photo exist; then come the grants, with ana's promotion after every row that needs her
  // as a seller. The owner's delete is last, since the rows above read or attack the task it
  // removes.
  std::vector<Case> cases = {
      {"a seller's level", [&] { return update(ana, level("L1", 10)); }, deniedByDatabase, "/levels"},
      {"an admin's LevelID 0", [&] { return update(admin, level("L2", 0)); }, deniedByDatabase, "/levels"},
      {"raising one's own rank",
       [&] {
         // The admin holds level 1 and tries 0, which would rank above it; the single changed
         // field is enough to be refused.
         return update(admin, Dictionary{{"/us3r1nf0/" + admin.uid + "/TypeID", 0}});
       },
       deniedByDatabase, "/us3r1nf0"},
      {"a seller reading tasks/global", [&] { return read(ana, "/tasks/global"); }, deniedByDatabase,
       nullptr},
      {"a seller creating a task", [&] { return update(ana, task(ana, outsider, "T3")); }, deniedByDatabase,
       "/tasks"},
      {"a manager tasking an admin", [&] { return update(manager, task(manager, admin, "T4")); },
       deniedByDatabase, "/tasks"},
      {"the global copy alone",
       [&] {
         // Takes a task the manager would be allowed to create and sends only one of its three
         // entries, so the refusal is due to the missing copies.
         Dictionary three = task(manager, ana, "T5");
         return update(manager, Dictionary{{"/tasks/global/T5", *three.find("/tasks/global/T5")}});
       },
       deniedByDatabase, "/tasks"},
      {"an outsider reading comments/T", [&] { return read(outsider, "/comments/T"); }, deniedByDatabase,
       nullptr},
      {"the assignee's delete", [&] { return update(assignee, removal); }, deniedByDatabase, "/tasks"},
      {"another party removing a photo record",
       [&] {
         // The owner of the task did not take the photo: its record names the assignee as OwnerID,
         // and owning the task does not give the right to remove it.
         return update(owner, Dictionary{{"/fotos/T/C/P", Value()}});
       },
       deniedByDatabase, "/fotos"},
      {"an outsider's download", [&] { return download(outsider, "tasks/T/C/P.jpg"); }, deniedByStorage,
       nullptr},
      {"1048577 bytes", [&] { return upload(assignee, "tasks/T/C/P2.jpg", 1048577); }, deniedByStorage,
       nullptr},
      {"the assignee's download", [&] { return download(assignee, "tasks/T/C/P.jpg"); }, nullptr, nullptr},
      {"the owner reads comments/T", [&] { return read(owner, "/comments/T"); }, nullptr, nullptr},
      {"admin gives Ana 5",
       [&] {
         // Changes the label and the number in one update, so the two cannot disagree. Here an
         // administrator acts on another person's rank, in contrast to the refused attempt on its
         // own.
         return update(admin, Dictionary{{"/us3r1nf0/" + ana.uid + "/Type", "Gerente"},
                                         {"/us3r1nf0/" + ana.uid + "/TypeID", 5}});
       },
       nullptr, nullptr},
      {"a manager tasks a seller", [&] { return update(manager, task(manager, assignee, "T6")); }, nullptr,
       nullptr},
      {"the owner's one-update delete of copies and comments", [&] { return update(owner, removal); },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Read straight from the backend service and not through an actor, so it works even where the
    // actor may not read. The locations are whole branches such as /tasks, so a stray write to any
    // of the three copies would show up.
    Value before = c.unchanged ? backend_->database().read(ns(), c.unchanged) : Value();
    OptionalError error = c.attempt();
    if (c.denied) {
      // With no error there is nothing to describe, so the message says "granted" to make an
      // unexpected success readable.
      EXPECT_TRUE(c.denied(error)) << c.name << ": " << (error ? error->description() : "granted");
    } else {
      EXPECT_FALSE(error) << c.name << ": " << error->description();
    }
    if (c.unchanged) {
      // Compares the whole branch with its state before the attempt: an error at the client alone
      // would not prove that the backend had left the data alone.
      EXPECT_EQ(backend_->database().read(ns(), c.unchanged), before) << c.name;
    }
  }

  // From here on the grants are checked at the backend, since a missing error only shows that the
  // client was told yes.
  EXPECT_EQ(backend_->database().read(ns(), "/us3r1nf0/" + ana.uid + "/TypeID"), Value(5));
  EXPECT_TRUE(backend_->database().read(ns(), "/tasks/global/T6").isDictionary());
  for (const char* gone : {"/tasks/global/T", "/comments/T"})
    EXPECT_TRUE(backend_->database().read(ns(), gone).isNull()) << gone;
  // The owner's delete must also have reached the copy in another user's branch.
  EXPECT_TRUE(backend_->database().read(ns(), "/tasks/by-user/" + assignee.uid + "/T").isNull());
  const std::string& bucket = backend_->clientConfig().identity.storageBucket;
  // The refused upload was 1048577 bytes, one more than 1048576. The loop compares database
  // locations only, so the absence of the object is checked here.
  EXPECT_FALSE(backend_->storage().object(bucket, "tasks/T/C/P2.jpg"));
  // The photo outlives its task: the delete touched database paths only, and the stored object is
  // still there.
  EXPECT_TRUE(backend_->storage().object(bucket, "tasks/T/C/P.jpg"));
}

} // namespace
} // namespace vod::app::testing
