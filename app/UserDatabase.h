// UserDatabase: the database as the signed-in person sees it. Every person who signs in on this
// device gets a database client of their own, with the offline store on, in a folder of their own
// (session identifier "user-" and the uid; a uid that is not one folder name of [A-Za-z0-9_-] is
// named by the hex of its SHA-256 instead). So a write the person made is kept when the app closes
// and is sent when the backend can be reached again, and an app opened while the backend is away
// shows what it last showed. The user list (us3r1nf0, which every signed-in person may read) is
// kept synced in each person's client, so the store holds it for the screens that list users.
//
// A device may be shared. A person's client is online only while that person is the signed-in
// user: when the signed-in user changes (a sign-out, a session ended elsewhere, another sign-in),
// every other person's client goes offline before the change reaches its connection, and the
// signed-in person's goes online. So a person's kept writes are sent only under that person's
// sign-in, and one person's lists (kept in their own folder) are never shown to the next. A
// sign-out and the same person's sign-in bring their client and photos back, also when the app
// hears of both only once both are done (each announcement then names that person).
//
// With nobody signed in, userDatabaseRoot() is the app's default database (no offline store).
// The clients live until the default app is deleted, or until another default app is configured
// (each launch makes its own).
//
// Thread safety: main queue only.
#pragma once

#include "app/ListenerBag.h"
#include "database/sync/VODDatabaseReference.h"

#include <functional>
#include <memory>
#include <string>

namespace vod {
class VODDatabase;
}

namespace vod::app {

class PhotoQueue;

// The root of the signed-in person's database (see above).
VODDatabaseReference userDatabaseRoot();
// The signed-in person's database client; the default one when nobody is signed in.
std::shared_ptr<VODDatabase> userDatabase();

// The signed-in person's waiting photos (PhotoQueue.h), beside their client; nullptr when nobody is
// signed in. A person's queue sends only while they are the signed-in user.
std::shared_ptr<PhotoQueue> userPhotoQueue();

// Takes the signed-in person's client offline and stops their photos at once: called right before a
// sign-out, so that none of the person's kept writes or photos goes out without their sign-in.
void userDatabaseWillSignOut();
// Undoes userDatabaseWillSignOut() after a sign-out that failed (the person is still signed in):
// their client goes online again and their photos go on.
void userDatabaseSignOutFailed();

// Watches the signed-in person's own record us3r1nf0/{uid} while `listeners` holds it: `loaded`
// runs with what the device holds (the person's offline store answers at once, also offline), then
// with the backend's answer when that differs (a level changed elsewhere since the device last
// heard: the app's shared client, which keeps no offline store, reads it), and again whenever
// either client hears of a change. The shared client may first answer from a copy that another
// read of it holds, older than the device's (a change on its way to one client only); both clients
// end at the backend's record, so the last run shows it. A refused listen logs one line.
// REQUIRES: `uid` passed the segment check.
void watchOwnRecord(const std::string& uid, ListenerBag& listeners,
                    std::function<void(const VODDataSnapshot&)> loaded);

// Whether the clients made from now on keep an offline store: they do, unless a benchmark weighs
// the store against none.
void setUserDatabaseKeepsStore(bool keeps);

// Where a database client says whether it is connected to the backend: ".info/connected" of the
// client whose root is `root`; and whether a value read there says it is.
VODDatabaseReference connectedFlag(const VODDatabaseReference& root);
bool saysConnected(const VODDataSnapshot& snapshot);

// The session identifier, and so the folder name, of `uid`'s offline store.
std::string userDatabaseSession(const std::string& uid);

} // namespace vod::app
