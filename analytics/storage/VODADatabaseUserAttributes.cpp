// The user_attributes table of VODADatabase: the current user properties.
#include "analytics/model/VODANameTables.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "analytics/storage/VODAStorageInternal.h"
#include "platform/text/Strings.h"

namespace vod {
namespace {

using namespace storageinternal;

constexpr const char* kUserAttributesTable = "user_attributes";
// Used both as the limit when all attributes are read and as the table limit passed with each
// upsert.
constexpr int64_t kUserAttributesTableLimit = 1000;
constexpr const char* kLifetimeValuePrefix = "_ltv_";

using Attributes = std::vector<std::shared_ptr<VODAUserAttribute>>;

// Name and value are required, and the name must be text. A missing origin becomes an empty string
// and a missing time 0.0.
std::optional<std::shared_ptr<VODAUserAttribute>> attributeFromRecord(const Dictionary& row) {
  const Value* name = present(row, "name");
  const Value* value = present(row, "value");
  const Value* setTimestamp = present(row, "set_timestamp");
  if (!name || !name->isString() || !value) return std::nullopt;
  std::optional<VODAValue> datum = VODAValue::valueFromObject(*value);
  if (!datum) return std::nullopt;
  const Value* origin = present(row, "origin");
  std::shared_ptr<VODAUserAttribute> attribute = VODAUserAttribute::initWithOrigin(
      origin && origin->isString() ? origin->asString() : std::string(), name->asString(), *datum,
      setTimestamp && setTimestamp->isNumber() ? setTimestamp->asDouble() : 0.0);
  // Turns a null pointer into nullopt, so that a filled result holds a real attribute; the readers
  // below dereference it without a check.
  if (!attribute) return std::nullopt;
  return attribute;
}

// Whether the app's own list of user properties shows the name.
bool isAppUserPropertyName(const std::string& name) {
  // All three tests must pass. "_ltv_total" is hidden by its underscore, and a name found in the
  // names table is hidden even without a reserved prefix.
  return !startsWith(name, "_") && !startsWith(name, "rivudiza_") && !VODAUserPropertyNamesTable().find(name);
}

} // namespace

// Applies only the underscore rule, not the other two tests of isAppUserPropertyName, so the count
// can be higher than the number of attributes userAttributesIncludingInternal lists for the app.
std::optional<Value> VODADatabase::publicUserAttributeCount(Error* error) {
  // "_" is a LIKE wildcard: escaped, the pattern means a name that begins with an underscore.
  return store_->numberForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'",
                                {}, error);
}

// An empty origin is an error rather than a count of zero; updateUserAttribute refuses to store
// one.
std::optional<Value> VODADatabase::userAttributeCountForOrigin(std::string_view origin, Error* error) {
  if (origin.empty()) {
    VODASetError(error, 1, "Received empty user property origin for count query");
    return std::nullopt;
  }
  return store_->numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?",
                                {Value(std::string(origin))}, error);
}

std::optional<Value> VODADatabase::containsUserAttributeWithName(std::string_view name, Error* error) {
  if (name.empty()) {
    VODASetError(error, 1, "Received empty user property name for exists query");
    return std::nullopt;
  }
  return store_->numberForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                                {Value(std::string(name))}, error);
}

// Null stands both for a failed read and for a name that is not stored.
std::shared_ptr<VODAUserAttribute> VODADatabase::userAttributeWithName(std::string_view name, Error* error) {
  std::optional<Attributes> found = dataTypesFromTable<std::shared_ptr<VODAUserAttribute>>(
      kUserAttributesTable, "name", Value(std::string(name)), error, attributeFromRecord);
  if (!found || found->empty()) return nullptr;
  return found->front();
}

// The internal names are filtered out after the read, so the table limit counts them too, and
// fewer attributes than the limit may come back even from a full table.
std::optional<Attributes> VODADatabase::userAttributesIncludingInternal(bool includingInternal,
                                                                        Error* error) {
  std::optional<Attributes> all = allDataTypesFromTable<std::shared_ptr<VODAUserAttribute>>(
      kUserAttributesTable, kUserAttributesTableLimit, error, attributeFromRecord);
  if (!all || includingInternal) return all;
  Attributes out;
  for (auto& attribute : *all) {
    if (isAppUserPropertyName(attribute->name())) out.push_back(std::move(attribute));
  }
  return out;
}

std::optional<Attributes> VODADatabase::allLifetimeValueUserAttributes(Error* error) {
  return userAttributesWithNamePrefix(kLifetimeValuePrefix, error);
}

// Returns the most recently set attributes first. SQLite's LIKE ignores the case of ASCII letters
// by default, so "_LTV_x" is found under "_ltv_" too.
std::optional<Attributes> VODADatabase::userAttributesWithNamePrefix(std::string_view prefix, Error* error) {
  // The prefix is text: its "_", "%" and "!" are escaped, so "_ltv_" does not find "altv_score".
  std::optional<std::vector<Dictionary>> rows = store_->recordsForQuery(
      "SELECT * FROM user_attributes WHERE name LIKE ? || '%' ESCAPE '!' ORDER BY set_timestamp DESC",
      {Value(escapeLike(prefix))}, error);
  if (!rows) return std::nullopt;
  Attributes out;
  for (const Dictionary& row : *rows) {
    // A row that gives no attribute is left out without failing the read.
    if (auto attribute = attributeFromRecord(row)) out.push_back(std::move(*attribute));
  }
  return out;
}

// Refuses an empty origin, an empty name or an empty string value, tested in that order. Each is
// logged on its own, but the caller gets the same error for all three.
bool VODADatabase::updateUserAttribute(const VODAUserAttribute* attribute, Error* error) {
  if (!attribute) {
    VODALog(4, 12021, "Received empty user property for getting dictionary representation");
    return fail(error, 1, "Received empty data type to upsert");
  }
  bool refused = true;
  if (attribute->origin().empty()) {
    VODALog(1, 12022, "Received user property with empty origin for getting dictionary representation");
  } else if (attribute->name().empty()) {
    // Only string values can be refused for being empty; a number such as 0 is stored like any
    // other value.
    VODALog(4, 12023, "Received user property with empty name for getting dictionary representation");
  } else if (attribute->value().isString() && attribute->value().stringValue().value_or("").empty()) {
    VODALog(1, 12024, "Received empty string value for user property");
  } else {
    refused = false;
  }
  if (refused) return fail(error, 2, "Failed to insert/update unknown data type");
  Dictionary record{{"origin", Value(attribute->origin())},
                    {"name", Value(attribute->name())},
                    {"value", storedValue(attribute->value())},
                    {"set_timestamp", Value(attribute->lastSetTimestamp())}};
  // The row is keyed by the name alone; the origin is just a stored column and not part of the
  // key.
  return upsertRecord(record, kUserAttributesTable, "name", Value(attribute->name()),
                      kUserAttributesTableLimit, error);
}

bool VODADatabase::deleteUserAttributeWithName(std::string_view name, Error* error) {
  return store_->deleteRecord(kUserAttributesTable, "name", Value(std::string(name)), error);
}

} // namespace vod
