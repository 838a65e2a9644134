// The task records' shared writes and reads: the task write (the three index copies in one update),
// a change of a task's state, a comment with its marker and the state change (one update), the task
// removal (the three copies and the comment thread in one update), the device-token leaf under a
// user, and the parsing of one child of a task index into a row.
//
// Every id that goes into a path is checked first (isSafePathSegment, PathSegment.h; a token with
// isSafeTokenSegment): a write or removal with a bad one writes nothing and logs one line, so no
// record field can name another location or make the database raise.
//
// Thread safety: main queue, like the screens that call them (the database queues the writes).
#pragma once

#include "app/Tareas.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod::app {

// The update writeTask sends for `record` (keys relative to the root), or nothing (one log line)
// when an id is not a text or fails the check, or the record's "ID" is not `taskId`.
std::optional<Dictionary> taskUpdate(const std::string& taskId, const Dictionary& record);
// One update on `root` with the keys "/tasks/global/" + id, "/tasks/by-user/" + User + "/" + id +
// "/" and "/tasks/by-owner/" + Owner + "/" + id + "/", each mapped to `record`. The owner and
// assignee are the record's "Owner" and "User"; its "ID" must equal `taskId`. Returns false (no
// write, one log line) when an id is not a text or fails the check.
bool writeTask(const VODDatabaseReference& root, const std::string& taskId, const Dictionary& record);
// The same, calling `completion` (main queue) with the write's outcome once the server has answered.
// `completion` is not called when false is returned.
bool writeTask(const VODDatabaseReference& root, const std::string& taskId, const Dictionary& record,
               std::function<void(const OptionalError&)> completion);

// Adds to `changes` (the keys of one update on the root) a change of a task's state: "Status"
// `status`, "Updated" `updated` and "TimeStamp" (the server's time) of its three copies, every other
// field kept. Returns false (nothing added, one log line) when an id fails the check.
bool addTaskState(Dictionary& changes, const std::string& taskId, const std::string& ownerUid,
                  const std::string& assigneeUid, int64_t status, const std::string& updated);

// A comment and what goes with it, as the keys of one update on the root, so that all land or
// none (a comment the server refuses, for its size or by the rules, leaves nothing behind): the
// comment `record` at comments/{task}/{new id}, the "oncomments" marker "true" at
// oncomments/{recipient}/{actor}/{task}/{new id} and the state change of the copies with "Status" 0
// (addTaskState). The actor is `actorUid`, an owner or the assignee; the recipient the other one.
// It is the message the backend takes or refuses whole. nullopt (one log line) when an id fails
// the check.
std::optional<Dictionary> commentUpdate(const VODDatabaseReference& root, const std::string& taskId,
                                        const std::string& ownerUid, const std::string& assigneeUid,
                                        const std::string& actorUid, const Dictionary& record,
                                        const std::string& updated);

// One update on `root` nulling tasks/global/{id}, tasks/by-owner/{owner}/{id},
// tasks/by-user/{assignee}/{id} and comments/{id}: all go together or none. Photo records and
// stored photos stay. Returns false (no write, one log line) when an id fails the check.
bool removeTask(const VODDatabaseReference& root, const std::string& taskId, const std::string& ownerUid,
                const std::string& assigneeUid);

// A push registration token usable as one key: 1 to 768 bytes, no control characters and none of
// "/.#$[]".
bool isSafeTokenSegment(std::string_view token);

// us3r1nf0/{uid}/notificationTokens/{token} = "true". Nothing for a missing token; false (no write,
// one log line) for a uid or token that fails the check.
bool writeDeviceToken(const VODDatabaseReference& root, const std::string& uid,
                      const std::optional<std::string>& token);

// One child of a task index, read for the lists.
struct TaskRow {
  std::shared_ptr<Tareas> row; // titulo, nombre, fecha, act, id, owner, usuario, ownerName
  int64_t status = 0;
  int64_t timeStamp = 0; // 0 when the record has none
};

// Reads the child `key` of a task index. The task id is the key. nullopt, with one log line, for a
// record that is not a record, lacks an integer "Status" or text "ID", "Owner", "User", whose "ID"
// differs from the key, or whose key, "Owner" or "User" fails the segment check. Other texts that
// are missing or not texts are read as "".
std::optional<TaskRow> readTaskRow(const std::string& key, const Value& value);

} // namespace vod::app
