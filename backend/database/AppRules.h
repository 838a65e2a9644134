// The task app's access rules: who may read and change the app's data in the realtime database and
// its photos in file storage. The local backend serves them for the namespace and bucket of its
// client configuration (BackendOptions::appRules) and refuses everything they do not grant.
//
// Terms: lvl(u) is the integer us3r1nf0/u/TypeID (a smaller number is a higher rank; a user without
// one has no rank); party(t) holds when the signed-in uid is the "Owner" or the "User" of
// tasks/global/t; "root" is the data before the request, "new" the data after the whole request;
// now is the server time of the request. Nothing is granted to a request without a signed-in user.
//
// Reads (a grant holds for everything below):
//   us3r1nf0, levels                      signed in
//   tasks/global                          lvl(auth) < 2
//   tasks/global/$t, comments/$t, fotos/$t  party(t)
//   tasks/by-owner/$o, tasks/by-user/$u   auth.uid == $o, $u
//   the notification markers              nobody
// Writes (each changed record is judged; a change nothing governs is refused; a priority is judged
// as one more child of its record or field, which no rule grants):
//   us3r1nf0/$u      created by $u as exactly {Correo, Nombre, Type "Vendedor", TypeID 10};
//                    Type and TypeID changed by lvl(auth) < 2 when the old and new TypeID are both
//                    >= lvl(auth), the record keeping exactly those four fields; Nombre and Correo
//                    never change; never removed. notificationTokens/$k: by $u, "true" or removed.
//                    A record is bounded, as every user reads the list: Correo, Nombre and Type of
//                    at most kAppUserTextMaxBytes each, device tokens keys of at most
//                    kAppDeviceTokenMaxBytes and at most kAppDeviceTokensPerUser of them (a write
//                    that would pass either is refused; removing tokens always passes).
//   levels/$k        by lvl(auth) < 2 as exactly {Level: a string, LevelID: an integer >= lvl(auth),
//                    ID: $k, TimeStamp: now}; never removed.
//   tasks            the copies global/$t, by-owner/$o/$t and by-user/$u/$t change together, with
//                    $o == Owner and $u == User: created by Owner == auth.uid with lvl(auth) < 10,
//                    lvl(User) >= lvl(auth), ID == $t, Status 0, TimeStamp now; changed by a party
//                    in Status (0 or 1), Updated and TimeStamp (now) only; removed by the Owner.
//   comments/$t      a new comment by a party with Foto 0 and TimeStamp now; Foto alone changed to
//                    0 or 1 by a party; removed whole by the Owner of the task before the request.
//   fotos/$t/$c/$p   created by a party with OwnerID == auth.uid and FotoID == $p, under a comment
//                    comments/$t/$c that exists before the request; removed by its OwnerID.
//   notificaciones/$a/$o/$t   "true" by auth.uid == $o == Owner(t) with $a == User(t)
//   oncomments/$r/$x/$t/$m, onfinish/$r/$x/$t   "true" by auth.uid == $x, {$r, $x} = {Owner, User}
// Storage, objects tasks/$t/$c/$p.jpg only: read by party(t); created (no object there yet) by
// party(t) as a JPEG of at most kPhotoMaxBytes (1 MiB); removed by the OwnerID of fotos/$t/$c/$p, or, while
// no record fotos/$t/$c/$p is there, by the user whose upload stored it (a photo whose record was
// refused, or that its taker deleted before its record was written, leaves nothing behind).
// Nothing else is granted.
//
// The operator (the local developer's uid, given at construction) is granted everything, as the
// cloud's own administration tools bypass the rules; no account made by sign-up has that uid.
//
// Threading: immutable; safe from any thread.
#pragma once

#include "backend/database/RuleSets.h"
#include "platform/text/PhotoBound.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod::backend {

inline constexpr size_t kAppPhotoMaxBytes = kPhotoMaxBytes;
// What one user record may hold (a push registration token is about 150 bytes; a device keeps its
// token for a long time, so a user gathers a few).
inline constexpr size_t kAppUserTextMaxBytes = 1024;
inline constexpr size_t kAppDeviceTokenMaxBytes = 512;
inline constexpr size_t kAppDeviceTokensPerUser = 100;
// The uid of the local developer's token (`local-backend` writes one at each start).
inline constexpr char kLocalDeveloperUid[] = "local-developer";

class AppDatabaseRules : public DatabaseRuleSet {
 public:
  explicit AppDatabaseRules(std::optional<std::string> operatorUid = std::nullopt);

  bool canRead(const FPath& path, const std::optional<std::string>& uid, const FNode& root) const override;
  bool canWrite(const DatabaseWrite& write) const override;
  // Nothing without a signed-in user.
  bool mayWriteAt(const FPath& path, const std::optional<std::string>& uid) const override;
  // Reads depend on lvl(u) (u's own listens under tasks/global) and on the Owner and User of a
  // task (the listens of that task's records, comments and photos); on nothing else.
  std::vector<DatabaseReadScope> readScopes(const FPath& changed) const override;

 private:
  std::optional<std::string> operatorUid_;
};

class AppStorageRules : public StorageRuleSet {
 public:
  // `databaseRoot` gives the current tree of the app's database namespace.
  AppStorageRules(std::function<FNodePtr()> databaseRoot,
                  std::optional<std::string> operatorUid = std::nullopt);

  bool allows(Operation operation, const std::string& name,
              const std::optional<std::string>& uid) const override;
  bool allowsDelete(const std::string& name, const std::optional<std::string>& uid,
                    const std::string& uploader) const override;
  bool acceptsBytes(const std::string& name, std::string_view bytes, bool complete) const override;

 private:
  std::function<FNodePtr()> databaseRoot_;
  std::optional<std::string> operatorUid_;
};

} // namespace vod::backend
