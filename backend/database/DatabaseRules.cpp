/*
 * Turns textual access rules into key patterns with a read check and a write check, then decides
 * requests against them. Building a table stops at the first bad rule, so a partly parsed table
 * never reaches the caller. The canRead and canWrite overloads only adapt their form of path to a
 * key lookup and share the decision in allows. That scan ends at the first grant, and since a rule
 * can only add access, rule order does not change the answer.
 */
#include "backend/database/DatabaseRules.h"

#include "backend/datafolder/Files.h"
#include "database/model/FPath.h"
#include "database/model/FValidation.h"

namespace vod::backend {

DatabaseRules::DatabaseRules() {
  Rule root;
  // This rule keeps an empty key list, which is a prefix of every path, so it covers the whole
  // tree.
  root.read.condition = Condition::kAuthenticated;
  root.write.condition = Condition::kAuthenticated;
  rules_.push_back(std::move(root));
}

std::variant<DatabaseRules::Check, Error> DatabaseRules::parseCondition(const std::string& text,
                                                                        const Rule& rule) {
  Check check;
  if (text == "true") {
    check.condition = Condition::kTrue;
  } else if (text == "false") {
    check.condition = Condition::kFalse;
  } else if (text == "auth != null") {
    check.condition = Condition::kAuthenticated;
  } else if (text.rfind("auth.uid == $", 0) == 0) {
    // The name keeps its "$" because pattern keys are stored with it: "auth.uid == $uid" leaves
    // "$uid", found at position 1 of "/users/$uid".
    std::string name = text.substr(std::string("auth.uid == ").size());
    for (size_t i = 0; i < rule.keys.size(); ++i) {
      if (rule.keys[i] == name) {
        check.condition = Condition::kUidEquals;
        check.variable = i;
        return check;
      }
    }
    return backendError("The condition \"" + text + "\" names a variable its path does not bind.");
  } else {
    return backendError("Unknown rule condition \"" + text + "\".");
  }
  return check;
}

std::variant<DatabaseRules, Error> DatabaseRules::make(const std::vector<DatabaseRule>& rules) {
  DatabaseRules table;
  // Drops the constructor's authenticated-only rule, which would otherwise grant signed-in users
  // everything. An empty list thus gives a table that refuses all.
  table.rules_.clear();
  for (const DatabaseRule& source : rules) {
    Rule rule;
    FPath path(source.path);
    if (source.path.empty() || source.path.front() != '/') {
      return backendError("The rule path \"" + source.path + "\" must start with \"/\".");
    }
    for (size_t i = 0; i < path.length(); ++i) {
      const std::string& key = path.at(i);
      bool wildcard = key.size() > 1 && key.front() == '$' && FValidation::isValidKey(key.substr(1));
      if (!wildcard && !FValidation::isValidKey(key)) {
        return backendError("The rule path \"" + source.path + "\" has an invalid key \"" + key + "\".");
      }
      rule.keys.push_back(key);
    }
    // Conditions come after the key loop because parseCondition looks up its variable in
    // rule.keys.
    for (auto [text, check] : {std::pair{&source.read, &rule.read}, std::pair{&source.write, &rule.write}}) {
      std::variant<Check, Error> parsed = parseCondition(*text, rule);
      if (auto* error = std::get_if<Error>(&parsed)) return *error;
      *check = std::get<Check>(parsed);
    }
    table.rules_.push_back(std::move(rule));
  }
  return table;
}

bool DatabaseRules::canRead(const FPath& path, const std::optional<std::string>& uid) const {
  // Without the explicit reference return type the lambda would return a copy, and the reference
  // std::function hands on would dangle.
  return allows(
      path.length(), [&path](size_t i) -> const std::string& { return path.at(i); }, uid, false);
}

bool DatabaseRules::canWrite(const FPath& path, const std::optional<std::string>& uid) const {
  return allows(
      path.length(), [&path](size_t i) -> const std::string& { return path.at(i); }, uid, true);
}

bool DatabaseRules::canRead(const std::vector<std::string>& keys,
                            const std::optional<std::string>& uid) const {
  return allows(
      keys.size(), [&keys](size_t i) -> const std::string& { return keys[i]; }, uid, false);
}

bool DatabaseRules::canWrite(const std::vector<std::string>& keys,
                             const std::optional<std::string>& uid) const {
  return allows(
      keys.size(), [&keys](size_t i) -> const std::string& { return keys[i]; }, uid, true);
}

bool DatabaseRules::allows(size_t length, const std::function<const std::string&(size_t)>& keyAt,
                           const std::optional<std::string>& uid, bool write) const {
  for (const Rule& rule : rules_) {
    if (rule.keys.size() > length) continue; // only the path itself and its ancestors
    bool matches = true;
    for (size_t i = 0; i < rule.keys.size() && matches; ++i) {
      matches = rule.keys[i].front() == '$' || rule.keys[i] == keyAt(i);
    }
    if (!matches) continue;
    const Check& check = write ? rule.write : rule.read;
    switch (check.condition) {
    case Condition::kTrue:
      return true;
    case Condition::kFalse:
      // Leaves only the switch: a later matching rule may still grant.
      break;
    case Condition::kAuthenticated:
      if (uid) return true;
      break;
    case Condition::kUidEquals:
      // The position is below rule.keys.size(), which is at most length, so keyAt stays in range.
      // With "/users/$uid" and the path "/users/ann/name", position 1 gives "ann".
      if (uid && *uid == keyAt(check.variable)) return true;
      break;
    }
  }
  return false;
}

} // namespace vod::backend
