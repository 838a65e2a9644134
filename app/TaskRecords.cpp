/*
 * Turns task actions into writes on a tree that holds each task in three places, and turns stored
 * records back into table rows. The task writers first check the ids that become parts of paths,
 * then put all the paths of one action into a single update, so the copies change together.
 * taskUpdate, addTaskState and commentUpdate only build changes and leave sending to the caller,
 * while writeTask, removeTask and writeDeviceToken send theirs. readTaskRow applies the same id
 * checks on the way in.
 */
#include "app/TaskRecords.h"

#include "app/PathSegment.h"
#include "app/RecordReader.h"
#include "database/sync/VODServerValue.h"

#include <iostream>

namespace vod::app {

namespace {

// A missing field and one that is not a string both come back as "", so callers have one case to
// handle.
std::string textField(const Dictionary& record, std::string_view field) {
  const Value* found = record.find(field);
  return found && found->isString() ? found->asString() : std::string();
}

bool checked(std::string_view what, const std::string& segment) {
  if (isSafePathSegment(segment)) return true;
  std::cout << "Refusing " << what << " \"" << segment << "\": not a valid id" << std::endl;
  return false;
}

} // namespace

bool writeTask(const VODDatabaseReference& root, const std::string& taskId, const Dictionary& record) {
  return writeTask(root, taskId, record, nullptr);
}

// For task t1 with "Owner" a and "User" b the keys are /tasks/global/t1, /tasks/by-user/b/t1/ and
// /tasks/by-owner/a/t1/, each with the whole record. Owner and assignee come from the record
// itself, so the index paths cannot disagree with its fields.
std::optional<Dictionary> taskUpdate(const std::string& taskId, const Dictionary& record) {
  std::string owner = textField(record, "Owner");
  std::string assignee = textField(record, "User");
  if (!checked("task id", taskId) || !checked("task owner", owner) || !checked("task assignee", assignee))
    return std::nullopt;
  // readTaskRow skips a record whose "ID" differs from its key, so a task stored that way would
  // not be listed.
  if (textField(record, "ID") != taskId) {
    std::cout << "Refusing task " << taskId << ": its \"ID\" names another task" << std::endl;
    return std::nullopt;
  }
  Value copy(record);
  return Dictionary{{"/tasks/global/" + taskId, copy},
                    {"/tasks/by-user/" + assignee + "/" + taskId + "/", copy},
                    {"/tasks/by-owner/" + owner + "/" + taskId + "/", copy}};
}

// A false result means refused before sending, and `completion` is then not called; true says only
// that the update was handed over.
bool writeTask(const VODDatabaseReference& root, const std::string& taskId, const Dictionary& record,
               std::function<void(const OptionalError&)> completion) {
  std::optional<Dictionary> copies = taskUpdate(taskId, record);
  if (!copies) return false;
  if (completion)
    root.updateChildValues(*copies, [completion](const OptionalError& error, const VODDatabaseReference&) {
      completion(error);
    });
  else
    root.updateChildValues(*copies);
  return true;
}

// Sets single fields, not whole copies, so the record's other fields stay as stored: three copies
// times three fields make nine entries. On false `changes` is untouched, since the checks come
// before the first set.
bool addTaskState(Dictionary& changes, const std::string& taskId, const std::string& ownerUid,
                  const std::string& assigneeUid, int64_t status, const std::string& updated) {
  if (!checked("task id", taskId) || !checked("task owner", ownerUid) ||
      !checked("task assignee", assigneeUid))
    return false;
  // A placeholder that the server replaces with its own time, so the order of tasks does not
  // depend on a device's clock.
  Value stamp(VODServerValue::timestamp());
  for (const std::string& copy : {"/tasks/global/" + taskId, "/tasks/by-user/" + assigneeUid + "/" + taskId,
                                  "/tasks/by-owner/" + ownerUid + "/" + taskId}) {
    changes.set(copy + "/Status", Value(status));
    changes.set(copy + "/Updated", Value(updated));
    changes.set(copy + "/TimeStamp", stamp);
  }
  return true;
}

std::optional<Dictionary> commentUpdate(const VODDatabaseReference& root, const std::string& taskId,
                                        const std::string& ownerUid, const std::string& assigneeUid,
                                        const std::string& actorUid, const Dictionary& record,
                                        const std::string& updated) {
  if (!checked("user", actorUid)) return std::nullopt;
  Dictionary changes;
  // Status 0 is the pending one, so a comment on a finished task reopens it.
  if (!addTaskState(changes, taskId, ownerUid, assigneeUid, 0, updated)) return std::nullopt;
  // The assignee's comment is for the owner, anyone else's for the assignee.
  const std::string& recipient = actorUid == assigneeUid ? ownerUid : assigneeUid;
  const std::string& actor = actorUid == assigneeUid ? assigneeUid : ownerUid;
  // childByAutoId only makes a new key; the comment itself is stored when the caller sends the
  // returned changes.
  std::string comment = root.child("comments").child(taskId).childByAutoId().key().value_or("");
  std::string marker =
      root.child("oncomments").child(recipient).child(actor).child(taskId).childByAutoId().key().value_or("");
  changes.set("/comments/" + taskId + "/" + comment, Value(record));
  changes.set("/oncomments/" + recipient + "/" + actor + "/" + taskId + "/" + marker, Value("true"));
  return changes;
}

// The ids become parts of the paths that are nulled, so they are checked first: one that altered a
// path would delete something else.
bool removeTask(const VODDatabaseReference& root, const std::string& taskId, const std::string& ownerUid,
                const std::string& assigneeUid) {
  if (!checked("task id", taskId) || !checked("task owner", ownerUid) ||
      !checked("task assignee", assigneeUid))
    return false;
  root.updateChildValues(Dictionary{{"/tasks/global/" + taskId, Value()},
                                    {"/tasks/by-owner/" + ownerUid + "/" + taskId, Value()},
                                    {"/tasks/by-user/" + assigneeUid + "/" + taskId, Value()},
                                    {"/comments/" + taskId, Value()}});
  return true;
}

bool isSafeTokenSegment(std::string_view token) {
  if (token.empty() || token.size() > 768) return false;
  for (char c : token) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the test for control
    // characters; as unsigned it passes.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return token.find_first_of("/.#$[]") == std::string_view::npos;
}

bool writeDeviceToken(const VODDatabaseReference& root, const std::string& uid,
                      const std::optional<std::string>& token) {
  // No token yet is not a failure: nothing is written and the result is true.
  if (!token) return true;
  if (!checked("user", uid)) return false;
  if (!isSafeTokenSegment(*token)) {
    std::cout << "Refusing a registration token that is not a valid key" << std::endl;
    return false;
  }
  // The token is the key, so registering the same one again overwrites its entry and adds no
  // second.
  root.child("us3r1nf0").child(uid).child("notificationTokens").child(*token).setValue(Value("true"));
  return true;
}

std::optional<TaskRow> readTaskRow(const std::string& key, const Value& value) {
  RecordReader reader(key, value);
  TaskRow task;
  task.status = reader.integer("Status");
  std::string id = reader.text("ID");
  std::string owner = reader.text("Owner");
  std::string assignee = reader.text("User");
  // The required fields are read before this test; the optional ones come after it and cannot
  // reject the record.
  if (!reader.valid()) return std::nullopt;
  const char* fault = nullptr;
  if (id != key)
    fault = "its \"ID\" names another task";
  else if (!isSafePathSegment(key))
    fault = "its key is not a task id";
  else if (!isSafePathSegment(owner))
    fault = "its \"Owner\" is not a user id";
  else if (!isSafePathSegment(assignee))
    fault = "its \"User\" is not a user id";
  if (fault) {
    std::cout << "Skipping record " << key << ": " << fault << std::endl;
    return std::nullopt;
  }
  if (const Value* stamp = value.find("TimeStamp"); stamp && stamp->isNumber())
    task.timeStamp = stamp->asInt64();
  auto row = std::make_shared<Tareas>();
  row->titulo = reader.optionalText("Title");
  row->nombre = reader.optionalText("Asigned");
  row->fecha = reader.optionalText("Date");
  row->act = reader.optionalText("Updated");
  row->id = key;
  row->owner = owner;
  row->usuario = assignee;
  row->ownerName = reader.optionalText("OwnerName");
  task.row = std::move(row);
  return task;
}

} // namespace vod::app
