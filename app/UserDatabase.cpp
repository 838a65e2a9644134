#include "app/UserDatabase.h"

#include "app/PhotoQueue.h"
#include "app/SignedInUser.h"
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "core/VODApp.h"
#include "database/sync/FRepoManager.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "platform/crypto/Crypto.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <iostream>
#include <map>
#include <optional>

namespace vod::app {
namespace {

// The clients of one default app, by uid.
struct Clients {
  std::weak_ptr<VODApp> app;
  std::map<std::string, std::shared_ptr<VODDatabase>> byUid;
  // Each person's waiting photos, beside their client.
  std::map<std::string, std::shared_ptr<PhotoQueue>> photosByUid;
  bool listening = false;
  // Whose client is online and whose photos are sent ("" nobody), as follow() last set it; nullopt
  // when that is not known (none yet, or a sign-out took the person's client offline meanwhile).
  std::optional<std::string> following;
};

Clients& clients() {
  static Clients table;
  return table;
}

// Closes every client (their kept writes stay in their stores) and forgets them.
void disposeAll() {
  Clients& table = clients();
  for (auto& [uid, queue] : table.photosByUid) queue->close();
  table.photosByUid.clear();
  for (auto& [uid, database] : table.byUid) FRepoManager::disposeRepos(database->config());
  table.byUid.clear();
  table.listening = false;
  table.following.reset();
  table.app.reset();
}

std::shared_ptr<VODDatabase> clientOf(const std::string& uid);

// Only the signed-in person's client is online, and only their photos are sent.
void follow(const std::string& signedIn) {
  Clients& table = clients();
  table.following = signedIn;
  for (auto& [uid, queue] : table.photosByUid)
    if (uid != signedIn) queue->setActive(false);
  for (auto& [uid, database] : table.byUid)
    if (uid != signedIn) database->goOffline();
  auto found = table.byUid.find(signedIn);
  if (found != table.byUid.end()) found->second->goOnline();
  // The person's photos taken earlier (before a sign-out, or before the app was closed) go on.
  if (signedIn.empty() || !table.app.lock()) return;
  auto queue = table.photosByUid.find(signedIn);
  if (queue == table.photosByUid.end()) {
    // A client is made here only for photos that wait; else it comes when a screen asks for it.
    if (!table.byUid.count(signedIn) && !PhotoQueue::holdsPhotos(signedIn)) return;
    std::shared_ptr<VODDatabase> database = clientOf(signedIn);
    if (!database) return;
    queue = table.photosByUid
                .emplace(signedIn, std::make_shared<PhotoQueue>(signedIn, PhotoQueue::folderOf(signedIn),
                                                                database->reference()))
                .first;
  }
  queue->second->setActive(true);
}

// The table of the default app as it is now: one made for an earlier app is closed first.
Clients& currentClients() {
  static const bool observing = [] {
    NotificationCenter::defaultCenter().addObserver(
        kVODAppDeleteNotification, nullptr, nullptr, [](const Notification& notification) {
          const Value* name = notification.userInfo.find(kVODAppNameKey);
          auto app = clients().app.lock();
          if (!app || (name && name->isString() && name->asString() == app->name())) disposeAll();
        });
    return true;
  }();
  (void)observing;
  Clients& table = clients();
  std::shared_ptr<VODApp> app = VODApp::defaultApp();
  if (table.app.lock() != app) {
    disposeAll();
    table.app = app;
  }
  if (!table.listening) {
    table.listening = true;
    // Every announcement is heard, each comparing the signed-in user with whom the clients follow:
    // announcements reach the main queue after the change, each naming whoever is signed in when
    // it runs, so a sign-out and a sign-in of the same person heard only once both are done (a
    // busy main queue) name that person twice. The uid alone (as an auth-state listener compares
    // it) would then seem unchanged, while the sign-out took the person's client offline and
    // stopped their photos (userDatabaseWillSignOut): nothing would bring them back.
    VODAuth::auth()->addIDTokenDidChangeListener([](VODAuth&, std::shared_ptr<VODUser> user) {
      std::optional<std::string> uid = user ? user->uid() : std::nullopt;
      if (clients().following != uid.value_or("")) follow(uid.value_or(""));
    });
  }
  return table;
}

bool& keepsStore() {
  static bool keeps = true;
  return keeps;
}

bool isFolderName(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

} // namespace

std::string userDatabaseSession(const std::string& uid) {
  if (isFolderName(uid)) return "user-" + uid;
  return "user-" + hexEncode(sha256(uid));
}

namespace {

// `uid`'s client, made when it is not there yet. REQUIRES: the table is the current app's.
std::shared_ptr<VODDatabase> clientOf(const std::string& uid) {
  std::shared_ptr<VODDatabase> shared = VODDatabase::database();
  Clients& table = clients();
  auto found = table.byUid.find(uid);
  if (found != table.byUid.end()) return found->second;

  // The same endpoint and token source as the app's default client; a store of the person's own.
  auto config =
      std::make_shared<VODDatabaseConfig>(userDatabaseSession(uid), shared->config()->authTokenProvider());
  config->setPersistenceEnabled(keepsStore());
  config->setCallbackQueue(shared->config()->callbackQueue());
  auto database = std::make_shared<VODDatabase>(shared->app(), shared->repoInfo(), config);
  table.byUid.emplace(uid, database);
  // The user list, which every signed-in person may read, is kept on the device while the person
  // is signed in: the assignee picker and "Usuarios" list it offline too.
  database->reference().child("us3r1nf0").keepSynced(true);
  return database;
}

} // namespace

std::shared_ptr<VODDatabase> userDatabase() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string uid = signedInUid();
  if (uid.empty()) return VODDatabase::database();
  Clients& table = currentClients();
  auto found = table.byUid.find(uid);
  if (found != table.byUid.end()) return found->second;
  std::shared_ptr<VODDatabase> database = clientOf(uid);
  // Made before the listener heard of this sign-in: no other person's client stays online.
  follow(uid);
  return database;
}

std::shared_ptr<PhotoQueue> userPhotoQueue() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string uid = signedInUid();
  if (uid.empty()) return nullptr;
  userDatabase();
  Clients& table = clients();
  auto found = table.photosByUid.find(uid);
  return found != table.photosByUid.end() ? found->second : nullptr;
}

void watchOwnRecord(const std::string& uid, ListenerBag& listeners,
                    std::function<void(const VODDataSnapshot&)> loaded) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  struct Shown {
    std::optional<Value> record;
    bool backendAnswered = false;
    bool deviceAnswered = false;
  };
  auto shown = std::make_shared<Shown>();
  auto show = [shown, loaded](const VODDataSnapshot& snapshot) {
    if (shown->record && *shown->record == snapshot.value()) return;
    shown->record = snapshot.value();
    loaded(snapshot);
  };
  auto logError = [](const Error& error) { std::cout << error.localizedDescription() << std::endl; };
  VODDatabaseQuery device = userDatabaseRoot().child("us3r1nf0").child(uid);
  listeners.add(device, device.observeEventType(
                            VODDataEventTypeValue,
                            [shown, show](const VODDataSnapshot& snapshot) {
                              bool first = !shown->deviceAnswered;
                              shown->deviceAnswered = true;
                              // What the device held before the backend answered is older.
                              if (first && shown->backendAnswered) return;
                              show(snapshot);
                            },
                            logError));
  VODDatabaseQuery backend = VODDatabase::database()->reference().child("us3r1nf0").child(uid);
  listeners.add(backend, backend.observeEventType(
                             VODDataEventTypeValue,
                             [shown, show](const VODDataSnapshot& snapshot) {
                               shown->backendAnswered = true;
                               show(snapshot);
                             },
                             logError));
}

VODDatabaseReference connectedFlag(const VODDatabaseReference& root) {
  return root.root().child(".info").child("connected");
}

bool saysConnected(const VODDataSnapshot& snapshot) {
  Value value = snapshot.value();
  return value.isBool() ? value.asBool() : value.isNumber() && value.asInt64() != 0;
}

void setUserDatabaseKeepsStore(bool keeps) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  keepsStore() = keeps;
}

VODDatabaseReference userDatabaseRoot() {
  return userDatabase()->reference();
}

void userDatabaseWillSignOut() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  Clients& table = clients();
  auto photos = table.photosByUid.find(signedInUid());
  if (photos != table.photosByUid.end()) photos->second->setActive(false);
  auto found = table.byUid.find(signedInUid());
  if (found != table.byUid.end()) found->second->goOffline();
  // Whoever is signed in when the next announcement runs is followed afresh, the same person too.
  table.following.reset();
}

void userDatabaseSignOutFailed() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  currentClients();
  follow(signedInUid());
}

} // namespace vod::app
