/*
 * Creates an account and then writes its user record to the database, turning failures into
 * sentences a person can act on. The fields are checked first, so bad input leaves nothing behind.
 * The account must come before the record because its uid forms the record's path. The two steps
 * are not one transaction.
 */
#include "backend/AppUsers.h"

#include "backend/accounts/AccountService.h"
#include "backend/database/DatabaseService.h"
#include "backend/datafolder/Files.h"
#include "platform/text/Strings.h"

namespace vod::backend {

// Reports the first problem found. The password is not looked at here; createAccount judges it.
OptionalError checkNewAppUser(const NewAppUser& user) {
  if (user.email.empty()) return backendError("The e-mail address is empty.");
  if (user.name.empty()) return backendError("The name is empty.");
  if (user.levelName.empty()) return backendError("The level name is empty.");
  if (user.level < 0) return backendError("The level must be a whole number from 0 (the highest rank) up.");
  for (const std::string* text : {&user.email, &user.name, &user.levelName}) {
    if (!isValidUtf8(*text))
      return backendError("The e-mail address, name and level name must be UTF-8 text.");
  }
  return std::nullopt;
}

std::variant<std::string, Error> addAppUser(AccountService& accounts, DatabaseService& database,
                                            const std::string& ns, const NewAppUser& user) {
  if (OptionalError error = checkNewAppUser(user)) return *error;
  std::variant<std::string, Error> made = accounts.createAccount(user.email, user.password, user.name);
  if (auto* error = std::get_if<Error>(&made)) {
    // The account service puts its error code in the description, so that text is compared here.
    std::string code = error->localizedDescription();
    if (code == "EMAIL_EXISTS")
      return backendError("An account with the e-mail address " + user.email + " already exists.");
    if (code == "INVALID_EMAIL") return backendError("\"" + user.email + "\" is not an e-mail address.");
    // Matches by prefix, so a code followed by further explanation is recognized too.
    if (code.rfind("WEAK_PASSWORD", 0) == 0)
      return backendError("The password must have at least 6 characters.");
    if (code == "MISSING_PASSWORD") return backendError("The password is empty.");
    return backendError("The account could not be made (" + code + ").");
  }
  const std::string& uid = std::get<std::string>(made);
  Dictionary record{
      {"Correo", user.email}, {"Nombre", user.name}, {"Type", user.levelName}, {"TypeID", user.level}};
  // The account is not removed if this write fails, so the message names the uid that now lacks a
  // record.
  if (OptionalError error = database.write(ns, "/us3r1nf0/" + uid, Value(std::move(record)))) {
    return backendError("The account " + uid + " was made but its user record could not be written: " +
                        error->localizedDescription());
  }
  return uid;
}

} // namespace vod::backend
