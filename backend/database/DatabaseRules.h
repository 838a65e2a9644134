// Access rules of the local realtime database: a small table of path patterns with read and write
// conditions.
//
// A pattern is a path ("/", "/users/$uid", "/tasks/by-user/$uid/$task"); a key starting with "$"
// matches any one key and binds it to that name. A condition is one of
//   "true"   "false"   "auth != null"   "auth.uid == $name"   ($name bound by the pattern)
// Reading or writing at a path is allowed when some rule whose pattern matches the path or one of
// its ancestors has a condition that holds there (grants cascade downward; nothing deeper can take
// a grant back). Nothing granted means refused. The default table is "authenticated only": "/" with
// "auth != null" for both. Rules that need the data (the app's, AppRules.h) are written as code
// instead (RuleSets.h); a namespace or bucket given such a set is judged by it alone.
//
// Threading: a DatabaseRules is an immutable value, safe to read from any thread.
#pragma once

#include "platform/text/Error.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vod {
class FPath;
}

namespace vod::backend {

struct DatabaseRule {
  std::string path;  // the pattern
  std::string read;  // the read condition
  std::string write; // the write condition
};

class DatabaseRules {
 public:
  // The default table (authenticated only).
  DatabaseRules();

  // A table of `rules`, or an error (domain kBackendErrorDomain) naming the first bad pattern or
  // condition.
  static std::variant<DatabaseRules, Error> make(const std::vector<DatabaseRule>& rules);

  // `uid`: the authenticated user, nullopt when unauthenticated.
  bool canRead(const FPath& path, const std::optional<std::string>& uid) const;
  bool canWrite(const FPath& path, const std::optional<std::string>& uid) const;
  // The same over a path given as its keys (the storage service's object names split at "/").
  bool canRead(const std::vector<std::string>& keys, const std::optional<std::string>& uid) const;
  bool canWrite(const std::vector<std::string>& keys, const std::optional<std::string>& uid) const;

 private:
  enum class Condition { kTrue, kFalse, kAuthenticated, kUidEquals };
  struct Check {
    Condition condition = Condition::kFalse;
    size_t variable = 0; // the pattern position whose key auth.uid must equal
  };
  struct Rule {
    std::vector<std::string> keys; // "$..." keys are wildcards
    Check read;
    Check write;
  };

  static std::variant<Check, Error> parseCondition(const std::string& text, const Rule& rule);
  bool allows(size_t length, const std::function<const std::string&(size_t)>& keyAt,
              const std::optional<std::string>& uid, bool write) const;

  std::vector<Rule> rules_;
};

} // namespace vod::backend
