/*
 * Decides who may read and write the app's database records and its photo files. For a write,
 * ChangeCollector reduces the changed paths to whole records, and WriteJudge judges each record by
 * its kind, taking the copies of one task together. Rights come from the tree as it was before the
 * write, so a request cannot give itself the level or the task it needs. readScopes() mirrors
 * canRead() and names the reads whose outcome a change may alter. AppStorageRules ties a file's
 * name to a task and photo record and applies the same notion of a task's parties.
 */
#include "backend/database/AppRules.h"

#include "database/model/FLeafNode.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <map>
#include <utility>

namespace vod::backend {

namespace {

// ---- reading records -------------------------------------------------------------------------

const FNode& child(const FNode& node, std::string_view key) {
  // Chained lookups rely on a missing key giving an empty node, so the steps in between need no
  // checks. The result is a reference and must not outlive the tree.
  return node.childRef(std::string(key));
}

// An empty node and a node with children both give nullopt. A leaf's priority does not show in the
// result; callers that care ask hasPriority().
std::optional<Value> leafValue(const FNode& node) {
  const FLeafNode* leaf = node.asLeafNode();
  if (!leaf) return std::nullopt;
  return leaf->value();
}

std::optional<std::string> text(const FNode& record, std::string_view key) {
  std::optional<Value> value = leafValue(child(record, key));
  if (value && value->isString()) return value->asString();
  return std::nullopt;
}

// A field of a user record, when it is a text within the record's bound.
std::optional<std::string> userText(const FNode& record, std::string_view key) {
  std::optional<std::string> value = text(record, key);
  if (value && value->size() > kAppUserTextMaxBytes) return std::nullopt;
  return value;
}

// A whole number may be stored as a double: 10.0 reads as 10, while 10.5 gives nullopt. The bound
// 9.0e15 lies below 2^53 (9007199254740992), where doubles still hold each integer exactly, and
// keeps the cast in range.
std::optional<int64_t> integer(const FNode& node) {
  std::optional<Value> value = leafValue(node);
  if (value && value->isInteger()) return value->asInt64();
  if (value && value->isDouble()) {
    double number = value->asDouble();
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15)
      return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

std::optional<int64_t> integer(const FNode& record, std::string_view key) {
  return integer(child(record, key));
}

// The address test spares a deep comparison when both trees share the node.
bool same(const FNode& a, const FNode& b) {
  return &a == &b || a.isEqual(b);
}

bool isRecord(const FNode& node) {
  return !node.isEmpty() && !node.isLeafNode();
}

bool hasPriority(const FNode& node) {
  return !node.getPriority()->isEmpty();
}

// The fields of a user's record: its children but the device tokens, and its priority.
size_t fieldCount(const FNode& record) {
  // Four fields and a token list without a priority count 5 - 1 + 0 = 4. A priority adds one, so
  // user(), which asks for exactly 4, refuses a record that carries one.
  return record.numChildren() - (record.hasChild("notificationTokens") ? 1 : 0) +
         (hasPriority(record) ? 1 : 0);
}

// A record holding exactly `keys` (in any order) and nothing else, a priority included.
bool hasExactly(const FNode& record, std::initializer_list<std::string_view> keys) {
  // With the counts equal and each key present, no other key can be there. This holds only while
  // `keys` has no duplicates.
  if (!isRecord(record) || hasPriority(record) || record.numChildren() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (child(record, key).isEmpty()) return false;
  }
  return true;
}

// Calls `visit(key)` for every child key of `a` or `b`, each once, and ".priority" when either has
// a priority: a priority is judged as the children are.
template <class Visit> void forEachKey(const FNode& a, const FNode& b, Visit visit) {
  // The stop flag is left alone, so the enumeration runs to its end; a visitor that has its answer
  // must return early by itself.
  a.enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr&, bool*) { visit(key); });
  b.enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr&, bool*) {
    if (!a.hasChild(key)) visit(key);
  });
  if (hasPriority(a) || hasPriority(b)) visit(".priority");
}

// The marker is the text "true", not a boolean. An empty node fails too, so callers that ask for a
// marker refuse its removal.
bool isTrueMarker(const FNode& node) {
  std::optional<Value> value = leafValue(node);
  return value && value->isString() && value->asString() == "true" && !hasPriority(node);
}

const FNode& globalTask(const FNode& root, const std::string& task) {
  return child(child(child(root, "tasks"), "global"), task);
}

// A smaller number is a higher rank: below 2 is an administrator, and a new seller starts at 10.
// Users without a whole-number TypeID have no level, and the checks then refuse what needs one.
std::optional<int64_t> levelOf(const FNode& root, const std::string& uid) {
  return integer(child(child(root, "us3r1nf0"), uid), "TypeID");
}

// A missing field is an empty optional, which never equals a uid, so nobody is a party to a task
// that does not exist.
bool isParty(const FNode& root, const std::string& task, const std::string& uid) {
  const FNode& record = globalTask(root, task);
  return text(record, "Owner") == uid || text(record, "User") == uid;
}

// ---- what a request changes ----------------------------------------------------------------------

// The records the write rules speak about; every change must fall inside one of them.
enum class Kind {
  kUser,
  kLevel,
  kGlobal,
  kOwnerCopy,
  kUserCopy,
  kComments,
  kPhoto,
  kNotice,
  kOnComment,
  kOnFinish
};

// `length` says how many of the five keys count; the rest stay null and must not be read.
struct Pattern {
  Kind kind;
  std::array<const char*, 5> keys; // "$": any key
  size_t length;
};

// No path can lie inside two of these patterns, since those with the same first key differ in the
// second. Their order therefore does not matter. A new kind needs a line here and a case in
// WriteJudge::allows().
constexpr Pattern kPatterns[] = {
    {Kind::kUser, {"us3r1nf0", "$"}, 2},
    {Kind::kLevel, {"levels", "$"}, 2},
    {Kind::kGlobal, {"tasks", "global", "$"}, 3},
    {Kind::kOwnerCopy, {"tasks", "by-owner", "$", "$"}, 4},
    {Kind::kUserCopy, {"tasks", "by-user", "$", "$"}, 4},
    {Kind::kComments, {"comments", "$"}, 2},
    {Kind::kPhoto, {"fotos", "$", "$", "$"}, 4},
    {Kind::kNotice, {"notificaciones", "$", "$", "$"}, 4},
    {Kind::kOnComment, {"oncomments", "$", "$", "$", "$"}, 5},
    {Kind::kOnFinish, {"onfinish", "$", "$", "$"}, 4},
};

// The judges pick their ids out of `keys` by position, so it has exactly the length of the kind's
// pattern.
struct Changed {
  Kind kind;
  std::vector<std::string> keys; // the record's path
};

// Where `keys` lies: inside a record (its pattern), above records (a prefix of some pattern), or
// outside everything the rules govern.
struct Place {
  const Pattern* record = nullptr;
  bool above = false;
};

// Compares only the keys both sides have. "tasks/global/t1/Status" lies inside the kGlobal record,
// "tasks" and the empty path lie above records, and "tasks/other" fits no pattern and leaves both
// members unset.
Place placeOf(const std::vector<std::string>& keys) {
  Place place;
  for (const Pattern& pattern : kPatterns) {
    size_t common = std::min(keys.size(), pattern.length);
    bool matches = true;
    for (size_t i = 0; i < common && matches; ++i) {
      matches = pattern.keys[i][0] == '$' || keys[i] == pattern.keys[i];
    }
    if (!matches) continue;
    if (keys.size() >= pattern.length) {
      place.record = &pattern;
      return place;
    }
    place.above = true;
  }
  return place;
}

class ChangeCollector {
 public:
  // Holds both trees by reference, so they must outlive the collector.
  ChangeCollector(const FNode& before, const FNode& after) : before_(before), after_(after) {}

  // Collects the records the replacement at `path` changes; false when it changes something no
  // rule governs.
  bool add(const FPath& path) {
    std::vector<std::string> keys;
    keys.reserve(path.length());
    for (size_t i = 0; i < path.length(); ++i) keys.push_back(path.at(i));
    Place place = placeOf(keys);
    if (place.record) {
      // Cuts a deeper path down to its record, so that a write to "tasks/global/t1/Status" is
      // judged as a change of all of tasks/global/t1.
      keys.resize(place.record->length);
      const FNode& old = before_.childRefAtPath(path);
      const FNode& now = after_.childRefAtPath(path);
      // Only the written path is compared, which is enough: a write that leaves its value as it
      // was is allowed and needs no judge.
      if (!same(old, now)) note(place.record->kind, std::move(keys));
      return true;
    }
    // Outside the governed places a write passes only when it changes nothing.
    if (!place.above) return same(before_.childRefAtPath(path), after_.childRefAtPath(path));
    return walk(keys, before_.childRefAtPath(path), after_.childRefAtPath(path));
  }

  const std::map<std::string, Changed>& changed() const { return changed_; }

 private:
  // Descends from a location above the records to each record that differs. Equal subtrees are
  // skipped at once, and the depth is bounded by the longest pattern, since a record ends the
  // descent. `keys` is shared by the recursion and is back to its old length after each child.
  bool walk(std::vector<std::string>& keys, const FNode& old, const FNode& now) {
    if (same(old, now)) return true;
    Place place = placeOf(keys);
    if (place.record) {
      note(place.record->kind, keys);
      return true;
    }
    // A value above the records, or a location outside them: nothing grants it.
    if (!place.above || old.isLeafNode() || now.isLeafNode()) return false;
    bool ok = true;
    forEachKey(old, now, [&](const std::string& key) {
      // forEachKey() cannot be stopped, so after a failure the remaining keys are passed over;
      // otherwise a later success would overwrite `ok`.
      if (!ok) return;
      keys.push_back(key);
      ok = walk(keys, child(old, key), child(now, key));
      keys.pop_back();
    });
    return ok;
  }

  void note(Kind kind, std::vector<std::string> keys) {
    std::string id;
    for (const std::string& key : keys) id += "/" + key;
    // Keyed by the joined path, so that two written paths inside one record lead to one judgement.
    changed_.try_emplace(std::move(id), Changed{kind, std::move(keys)});
  }

  const FNode& before_;
  const FNode& after_;
  std::map<std::string, Changed> changed_;
};

// ---- the judges ------------------------------------------------------------------------------------

class WriteJudge {
 public:
  // Both trees must be present, as they are dereferenced here. The writer's level is read once,
  // from the tree before the write, so raising one's own TypeID in the same request has no effect
  // on it.
  WriteJudge(const DatabaseWrite& write, const std::string& uid)
      : write_(write), uid_(uid), before_(*write.before), after_(*write.after),
        level_(levelOf(*write.before, uid)) {}

  // Works in three steps: collect the changed records, judge those that stand alone, then judge
  // the tasks. One refusal refuses the whole request; a request that changes nothing is allowed.
  bool allows() {
    ChangeCollector collector(before_, after_);
    for (const FPath& path : write_.paths) {
      if (!collector.add(path)) return false;
    }
    // The task copies a request changes, by task.
    std::map<std::string, std::vector<const Changed*>> tasks;
    for (const auto& [id, change] : collector.changed()) {
      const std::vector<std::string>& k = change.keys;
      bool ok = true;
      switch (change.kind) {
      case Kind::kUser:
        ok = user(k[1]);
        break;
      case Kind::kLevel:
        ok = level(k[1]);
        break;
      case Kind::kGlobal:
        // A task's copies lie at different places in the sorted changes, so they are only gathered
        // here and judged once all of them are known.
        tasks[k[2]].push_back(&change);
        break;
      case Kind::kOwnerCopy:
      case Kind::kUserCopy:
        tasks[k[3]].push_back(&change);
        break;
      case Kind::kComments:
        ok = comments(k[1]);
        break;
      case Kind::kPhoto:
        ok = photo(k[1], k[2], k[3]);
        break;
      case Kind::kNotice:
        ok = notice(k, k[1], k[2], k[3]);
        break;
      case Kind::kOnComment:
      case Kind::kOnFinish:
        // Both kinds have recipient, writer and task at the same positions. The extra fifth key of
        // an oncomments path serves only to find the marker through `k`.
        ok = eventMarker(k, k[1], k[2], k[3]);
        break;
      }
      if (!ok) return false;
    }
    for (const auto& [task, copies] : tasks) {
      if (!this->task(task, copies)) return false;
    }
    return true;
  }

 private:
  const FNode& at(const FNode& root, const std::vector<std::string>& keys) const {
    const FNode* node = &root;
    for (const std::string& key : keys) node = &child(*node, key);
    return *node;
  }

  // A writer without a level is no administrator.
  bool isAdministrator() const { return level_ && *level_ < 2; }

  // Judges the fields and the device tokens separately, and a request that changes both must pass
  // both. An administrator may thus change another user's level but not that user's tokens, and
  // users may change their own tokens but not their own level unless they are administrators.
  bool user(const std::string& owner) {
    const FNode& old = child(child(before_, "us3r1nf0"), owner);
    const FNode& now = child(child(after_, "us3r1nf0"), owner);
    if (now.isLeafNode() || old.isLeafNode()) return false;
    // The record's own fields.
    bool fieldsChanged = false;
    bool oldHasFields = false;
    forEachKey(old, now, [&](const std::string& key) {
      if (key == "notificationTokens") return;
      if (old.hasChild(key)) oldHasFields = true;
      if (!same(child(old, key), child(now, key))) fieldsChanged = true;
    });
    if (fieldsChanged) {
      // A record that holds only device tokens counts as not signed up yet, so tokens stored first
      // do not block the sign-up.
      if (!oldHasFields) {
        // Sign-up: the user's own record, exactly as a new seller.
        if (uid_ != owner) return false;
        // An empty optional differs from any value, so a missing Type or TypeID is refused as well
        // as a wrong one.
        if (!userText(now, "Correo") || !userText(now, "Nombre") || text(now, "Type") != "Vendedor" ||
            integer(now, "TypeID") != 10)
          return false;
        // The four fields checked above must be all there is; a fifth field or a priority makes
        // the count 5.
        size_t fields = fieldCount(now);
        if (fields != 4) return false;
      } else {
        // A level change by an administrator, within the administrator's own rank.
        if (!isAdministrator()) return false;
        std::optional<int64_t> oldLevel = integer(old, "TypeID");
        std::optional<int64_t> newLevel = integer(now, "TypeID");
        // Neither the old nor the new level may outrank the writer's. An administrator at 1 may
        // move a user from 10 to 1, but not to 0, and may not touch a user at 0. Removing the
        // fields also ends here, since the new level is then missing.
        if (!oldLevel || !newLevel || *oldLevel < *level_ || *newLevel < *level_) return false;
        if (!userText(now, "Type")) return false;
        // Name and e-mail must stay as they were, so Type and TypeID are all that can change.
        if (!same(child(old, "Nombre"), child(now, "Nombre")) ||
            !same(child(old, "Correo"), child(now, "Correo")))
          return false;
        size_t fields = fieldCount(now);
        if (fields != 4 || !text(now, "Nombre") || !text(now, "Correo")) return false;
      }
    }
    // The device tokens: the user's own, each "true" or removed.
    const FNode& oldTokens = child(old, "notificationTokens");
    const FNode& newTokens = child(now, "notificationTokens");
    if (same(oldTokens, newTokens)) return true;
    if (uid_ != owner || oldTokens.isLeafNode() || newTokens.isLeafNode()) return false;
    bool ok = true;
    // Set when a token key is new. The bound is checked only then, so a record already past it can
    // still lose tokens.
    bool added = false;
    forEachKey(oldTokens, newTokens, [&](const std::string& key) {
      const FNode& token = child(newTokens, key);
      // Unchanged tokens are not judged again, and a removed one is always fine for the record's
      // own user.
      if (same(child(oldTokens, key), token) || token.isEmpty()) return;
      if (!isTrueMarker(token) || key.size() > kAppDeviceTokenMaxBytes) ok = false;
      added = added || child(oldTokens, key).isEmpty();
    });
    // The list of users is read whole by every user: a record does not grow past its bound.
    return ok && (!added || newTokens.numChildren() <= kAppDeviceTokensPerUser);
  }

  // An administrator may add or replace a level, but not one that outranks the writer's own. The
  // time must be that of the request. An empty node is no record, so removing a level is refused.
  bool level(const std::string& key) {
    const FNode& now = child(child(after_, "levels"), key);
    if (!isAdministrator() || !hasExactly(now, {"Level", "LevelID", "ID", "TimeStamp"})) return false;
    std::optional<int64_t> number = integer(now, "LevelID");
    return text(now, "Level") && number && *number >= *level_ && text(now, "ID") == key &&
           integer(now, "TimeStamp") == write_.now;
  }

  // Judges the global record and the two index copies as one unit. There are three ways through: a
  // removal by the Owner, a creation by the new Owner, and a change of state by either party.
  // `copies` has at least one entry, because allows() makes a task's list by adding to it.
  bool task(const std::string& id, const std::vector<const Changed*>& copies) {
    const FNode& old = globalTask(before_, id);
    const FNode& now = globalTask(after_, id);
    bool globalChanged = !same(old, now);
    // The return type is spelled out because a deduced one would copy the node. Callers make sure
    // the key has a value; the empty fallback only keeps the expression valid.
    auto copy = [&](const FNode& root, const char* index,
                    const std::optional<std::string>& key) -> const FNode& {
      return child(child(child(child(root, "tasks"), index), key.value_or("")), id);
    };
    if (now.isEmpty()) {
      // Removal: by the Owner, every copy gone.
      const FNode& record = !old.isEmpty() ? old : at(before_, copies.front()->keys);
      std::optional<std::string> owner = text(record, "Owner");
      std::optional<std::string> assignee = text(record, "User");
      // A record without an Owner gives an empty optional, which differs from the uid, so nobody
      // may remove it under this rule.
      if (owner != uid_) return false;
      for (const Changed* change : copies) {
        if (!at(after_, change->keys).isEmpty()) return false;
      }
      // Looks at both indexes even when the request did not touch them: a removal that leaves a
      // copy behind is refused.
      return (!owner || copy(after_, "by-owner", owner).isEmpty()) &&
             (!assignee || copy(after_, "by-user", assignee).isEmpty());
    }
    // Index copies cannot change on their own; the global record has to change with them.
    if (!globalChanged || !isRecord(now)) return false;
    std::optional<std::string> owner = text(now, "Owner");
    std::optional<std::string> assignee = text(now, "User");
    if (!owner || !assignee || owner->empty() || assignee->empty()) return false;
    // The three copies change together, at the Owner's and the User's index.
    for (const Changed* change : copies) {
      if (change->kind == Kind::kOwnerCopy && change->keys[2] != *owner) return false;
      if (change->kind == Kind::kUserCopy && change->keys[2] != *assignee) return false;
    }
    // Comparing with the tree after the write also catches a copy the request forgot. Updating
    // only the global Status fails here, because the index copies still hold the old one.
    if (!same(copy(after_, "by-owner", owner), now) || !same(copy(after_, "by-user", assignee), now))
      return false;
    if (integer(now, "TimeStamp") != write_.now) return false;
    std::optional<int64_t> status = integer(now, "Status");
    if (old.isEmpty()) {
      // Creation.
      std::optional<int64_t> assigneeLevel = levelOf(before_, *assignee);
      // The writer must become the Owner and have a level below 10, so a new seller cannot create
      // tasks. The assignee must exist and not outrank the writer: someone at 5 may assign to 5 or
      // 10, but not to 3.
      return *owner == uid_ && level_ && *level_ < 10 && assigneeLevel && *assigneeLevel >= *level_ &&
             text(now, "ID") == id && status == 0;
    }
    // A party's change of the state only.
    if (!isParty(before_, id, uid_) || (status != 0 && status != 1)) return false;
    // Owner and User are among the fields that must stay, so the copies keep their places in the
    // indexes and none is left behind under another user. A changed priority is refused as well.
    bool onlyState = true;
    forEachKey(old, now, [&](const std::string& key) {
      if (key != "Status" && key != "Updated" && key != "TimeStamp" &&
          !same(child(old, key), child(now, key)))
        onlyState = false;
    });
    return onlyState;
  }

  // Judges all comments of one task. Since the Owner is read from the tree before the write, one
  // request can remove a task together with its comments.
  bool comments(const std::string& task) {
    const FNode& old = child(child(before_, "comments"), task);
    const FNode& now = child(child(after_, "comments"), task);
    // Removed whole: by the Owner of the task as it was before the request.
    if (now.isEmpty()) return text(globalTask(before_, task), "Owner") == uid_;
    if (now.isLeafNode() || old.isLeafNode() || !isParty(before_, task, uid_)) return false;
    bool ok = true;
    forEachKey(old, now, [&](const std::string& key) {
      const FNode& was = child(old, key);
      const FNode& is = child(now, key);
      if (!ok || same(was, is)) return;
      // A removed comment is an empty node and fails here, so single comments cannot be deleted,
      // only the whole list.
      if (!isRecord(is)) {
        ok = false;
      } else if (was.isEmpty()) {
        // A new comment starts without a photo mark (Foto 0) and carries the request's own time.
        ok = integer(is, "Foto") == 0 && integer(is, "TimeStamp") == write_.now;
      } else {
        std::optional<int64_t> foto = integer(is, "Foto");
        // An existing comment may only have its Foto set to 0 or 1; the loop refuses a change to
        // any other field.
        ok = foto == 0 || foto == 1;
        forEachKey(was, is, [&](const std::string& field) {
          if (field != "Foto" && !same(child(was, field), child(is, field))) ok = false;
        });
      }
    });
    return ok;
  }

  // Photo records are created or removed, never changed: a new value over an existing one is
  // refused. OwnerID is the user who added the photo, which may be either party and not just the
  // task's Owner, and only that user may remove the record.
  bool photo(const std::string& task, const std::string& comment, const std::string& photo) {
    const FNode& old = child(child(child(child(before_, "fotos"), task), comment), photo);
    const FNode& now = child(child(child(child(after_, "fotos"), task), comment), photo);
    if (now.isEmpty()) return text(old, "OwnerID") == uid_;
    if (!old.isEmpty() || !isRecord(now)) return false;
    // Only under a comment the task already has: a record elsewhere is found by nobody.
    if (!isRecord(child(child(child(before_, "comments"), task), comment))) return false;
    return isParty(before_, task, uid_) && text(now, "OwnerID") == uid_ && text(now, "FotoID") == photo;
  }

  // Only the task's Owner may set this marker, and only for the User the task already had before
  // the request. A task created in the same request is therefore not enough.
  bool notice(const std::vector<std::string>& keys, const std::string& assignee, const std::string& owner,
              const std::string& task) {
    if (!isTrueMarker(at(after_, keys)) || uid_ != owner) return false;
    const FNode& record = globalTask(before_, task);
    return text(record, "Owner") == owner && text(record, "User") == assignee;
  }

  // Sent from one party to the other: the writer must be `other`, and the two ids must be the
  // task's Owner and User in either order. As the task is read from the tree before the write, the
  // marker cannot go along with the task's creation.
  bool eventMarker(const std::vector<std::string>& keys, const std::string& recipient,
                   const std::string& other, const std::string& task) {
    if (!isTrueMarker(at(after_, keys)) || uid_ != other) return false;
    const FNode& record = globalTask(before_, task);
    std::optional<std::string> owner = text(record, "Owner");
    std::optional<std::string> assignee = text(record, "User");
    return (recipient == owner && other == assignee) || (recipient == assignee && other == owner);
  }

  const DatabaseWrite& write_;
  const std::string& uid_;
  const FNode& before_;
  const FNode& after_;
  std::optional<int64_t> level_;
};

} // namespace

// ---- the database -----------------------------------------------------------------------------------

AppDatabaseRules::AppDatabaseRules(std::optional<std::string> operatorUid)
    : operatorUid_(std::move(operatorUid)) {}

// Decides by the path and, for task data, by the current tree. When a rule here starts to depend
// on another value in the tree, readScopes() must name the reads it affects.
bool AppDatabaseRules::canRead(const FPath& path, const std::optional<std::string>& uid,
                               const FNode& root) const {
  if (!uid) return false;
  // `uid` has a value here, so an unset operator matches nobody. Without the check above, two
  // empty optionals would compare equal and let an anonymous reader in.
  if (uid == operatorUid_) return true;
  size_t length = path.length();
  if (length == 0) return false;
  const std::string& top = path.at(0);
  if (top == "us3r1nf0" || top == "levels") return true;
  if (length < 2) return false;
  // One task's comments or photos at a time; reading the whole of "comments" was refused by the
  // length check above.
  if (top == "comments" || top == "fotos") return isParty(root, path.at(1), *uid);
  if (top != "tasks") return false;
  const std::string& index = path.at(1);
  if (index == "global") {
    std::optional<int64_t> level = levelOf(root, *uid);
    // Administrators may read the whole list of global tasks, while others must name one they are
    // a party to.
    if (level && *level < 2) return true;
    return length >= 3 && isParty(root, path.at(2), *uid);
  }
  // The index is keyed by uid, so the path alone decides and the tree is not needed.
  if (index == "by-owner" || index == "by-user") return length >= 3 && path.at(2) == *uid;
  return false;
}

bool AppDatabaseRules::canWrite(const DatabaseWrite& write) const {
  if (!write.uid) return false;
  if (write.uid == operatorUid_) return true;
  // The judge keeps references to `write` and its uid, so it lives only for this one call.
  return WriteJudge(write, *write.uid).allows();
}

// Being signed in is enough at this point, whatever the path; what the write changes is judged by
// canWrite().
bool AppDatabaseRules::mayWriteAt(const FPath& /*path*/, const std::optional<std::string>& uid) const {
  return uid.has_value();
}

// Gives the places whose readability may differ after a change at `changed`, each with the one
// user concerned or nullopt for everybody. A change of us3r1nf0/u1/TypeID gives tasks/global for
// u1, and one of us3r1nf0/u1/Nombre gives nothing, because canRead() does not look at it.
std::vector<DatabaseReadScope> AppDatabaseRules::readScopes(const FPath& changed) const {
  const size_t length = changed.length();
  // A change at the root may touch everything, for everybody.
  if (length == 0) return {DatabaseReadScope{FPath(), std::nullopt}};
  const std::string& top = changed.at(0);
  auto at = [](std::initializer_list<std::string> keys) {
    FPath path;
    for (const std::string& key : keys) path = path.childFromString(key);
    return path;
  };
  if (top == "us3r1nf0") {
    // lvl(u) decides u's reads of tasks/global.
    if (length == 1) return {DatabaseReadScope{at({"tasks", "global"}), std::nullopt}};
    // The length test comes first because a path of two keys has no third to look at.
    if (length == 2 || changed.at(2) == "TypeID")
      return {DatabaseReadScope{at({"tasks", "global"}), changed.at(1)}};
    return {};
  }
  if (top != "tasks") return {};
  // Changes in the two indexes alter no rights: canRead() decides those by the path and looks only
  // at tasks/global.
  if (length >= 2 && changed.at(1) != "global") return {};
  // All tasks may have changed, so each place that depends on a task's parties is named as a
  // whole.
  if (length <= 2) {
    return {DatabaseReadScope{at({"tasks", "global"}), std::nullopt},
            DatabaseReadScope{at({"comments"}), std::nullopt},
            DatabaseReadScope{at({"fotos"}), std::nullopt}};
  }
  // party(t) reads the Owner and the User of tasks/global/t.
  const std::string& task = changed.at(2);
  // Deeper than the task itself, only Owner and User decide who is a party; a new Status alters no
  // rights.
  if (length > 3 && changed.at(3) != "Owner" && changed.at(3) != "User") return {};
  return {DatabaseReadScope{at({"tasks", "global", task}), std::nullopt},
          DatabaseReadScope{at({"comments", task}), std::nullopt},
          DatabaseReadScope{at({"fotos", task}), std::nullopt}};
}

// ---- storage ----------------------------------------------------------------------------------------

namespace {

// The parts of "tasks/<task>/<comment>/<photo>.jpg"; nullopt for any other name.
struct PhotoName {
  std::string task, comment, photo;
};

// Splits at each slash and keeps empty parts, so "tasks//c1/p1.jpg" still has four parts and is
// refused below. "tasks/t1/c1/p1.jpg" gives t1, c1 and p1.
std::optional<PhotoName> photoName(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    // For the last part `slash` is npos, and substr() cuts the huge count down to the end of the
    // name.
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  static constexpr std::string_view kExtension = ".jpg";
  // The size test refuses a bare ".jpg" and keeps the subtraction after it from wrapping.
  if (parts.size() != 4 || parts[0] != "tasks" || parts[3].size() <= kExtension.size() ||
      parts[3].compare(parts[3].size() - kExtension.size(), kExtension.size(), kExtension) != 0)
    return std::nullopt;
  PhotoName photo{parts[1], parts[2], parts[3].substr(0, parts[3].size() - kExtension.size())};
  for (const std::string* part : {&photo.task, &photo.comment, &photo.photo}) {
    // Database keys: what names a record must also be a valid key of one.
    if (part->empty() || part->find_first_of(".#$[]") != std::string::npos) return std::nullopt;
  }
  return photo;
}

} // namespace

// The root is asked for again at each check rather than kept, so the decision follows the records
// of that moment.
AppStorageRules::AppStorageRules(std::function<FNodePtr()> databaseRoot,
                                 std::optional<std::string> operatorUid)
    : databaseRoot_(std::move(databaseRoot)), operatorUid_(std::move(operatorUid)) {}

// Without a signed-in user, a photo name or a database to look in, the answer is no. The operator
// passes before the name is parsed and may therefore use other names too.
bool AppStorageRules::allows(Operation operation, const std::string& name,
                             const std::optional<std::string>& uid) const {
  if (!uid) return false;
  if (uid == operatorUid_) return true;
  std::optional<PhotoName> photo = photoName(name);
  if (!photo) return false;
  // Held until the end of the method, because the records below are references into this tree.
  FNodePtr root = databaseRoot_ ? databaseRoot_() : nullptr;
  if (!root) return false;
  switch (operation) {
  case Operation::kRead:
  case Operation::kCreate:
    // Either party of the task may read its photos and add new ones.
    return isParty(*root, photo->task, *uid);
  case Operation::kDelete: {
    const FNode& record =
        child(child(child(child(*root, "fotos"), photo->task), photo->comment), photo->photo);
    // Deleting goes by the photo's record, so without one nobody but the operator passes here;
    // allowsDelete() covers that case.
    return text(record, "OwnerID") == *uid;
  }
  case Operation::kOverwrite:
  case Operation::kUpdate:
    // Stored photos are final for users: only the operator, let through above, replaces or updates
    // one.
    return false;
  }
  return false;
}

// Adds one case to allows(): a file whose record was never written or is already gone can be
// deleted by its uploader. Once a record exists, only its OwnerID counts.
bool AppStorageRules::allowsDelete(const std::string& name, const std::optional<std::string>& uid,
                                   const std::string& uploader) const {
  if (allows(Operation::kDelete, name, uid)) return true;
  // An empty `uploader` means nobody is known to have stored the file, so it must not match an
  // empty uid.
  if (!uid || uploader.empty() || uploader != *uid) return false;
  std::optional<PhotoName> photo = photoName(name);
  FNodePtr root = databaseRoot_ ? databaseRoot_() : nullptr;
  if (!photo || !root) return false;
  // Its uploader, while no record names it.
  return child(child(child(child(*root, "fotos"), photo->task), photo->comment), photo->photo).isEmpty();
}

bool AppStorageRules::acceptsBytes(const std::string& name, std::string_view bytes, bool complete) const {
  if (!photoName(name)) return true; // the operator's objects: no shape to keep
  // Checked for partial content too, so an upload can be refused before all of it has arrived.
  if (bytes.size() > kAppPhotoMaxBytes) return false;
  // The leading bytes are judged only on complete content, since fewer than three may have come so
  // far. They are compared as unsigned char because a plain char may be signed, and 0xFF would
  // then read as -1.
  if (!complete) return true;
  // A JPEG starts with its start-of-image marker followed by another marker.
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

} // namespace vod::backend
