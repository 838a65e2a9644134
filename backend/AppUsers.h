// Making an account of the task app from outside the app: the account (e-mail and password) and
// its user record us3r1nf0/<uid> = {Correo, Nombre, Type, TypeID}, written past the access rules.
// This is how the first administrator comes to exist (sign-up only makes sellers of level 10), by
// `local-backend add-user` or, in tests, by Backend::addUser.
//
// Threading: safe from any thread (the services lock themselves).
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <string>
#include <variant>

namespace vod::backend {

class AccountService;
class DatabaseService;

struct NewAppUser {
  std::string email;
  std::string password;
  std::string name;      // "Nombre"
  int64_t level = 10;    // "TypeID": 0 and 1 administer, 10 is a seller
  std::string levelName; // "Type", e.g. "Administrador"
};

// What is wrong with `user` in words a person understands (nothing when it may be made). The
// account service still judges the e-mail address and the password.
OptionalError checkNewAppUser(const NewAppUser& user);

// Makes the account and writes its record in namespace `ns`; the new uid. Errors (kBackendErrorDomain)
// say what to change: an address already in use, a malformed address, a short password, a bad field.
std::variant<std::string, Error> addAppUser(AccountService& accounts, DatabaseService& database,
                                            const std::string& ns, const NewAppUser& user);

} // namespace vod::backend
