/*
 * Adds the amount of a purchase event to a stored total for its currency: the event is checked,
 * its amount converted to int64, the existing total looked up, room made for a new currency, and
 * the sum written. The result says whether the event may be stored, not whether a total changed.
 * No transaction is opened here, so undoing a deletion whose following write fails is left to the
 * caller's transaction.
 */
#include "analytics/engine/VODALifetimeValueRecorder.h"

#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/Clock.h"

#include <cmath>
#include <string>

namespace vod {
namespace {} // namespace

bool VODALifetimeValueRecorder::isPurchaseEvent(const VODAEvent& event) {
  return event.name() == "_iap" || event.name() == "ecommerce_purchase";
}

bool VODALifetimeValueRecorder::recordLifetimeValueToDatabase(VODADatabase& database, const VODAEvent& event,
                                                              int64_t maxTrackedCurrencies) {
  if (!isPurchaseEvent(event)) return true;
  const VODAValue* currency = event.parameters().find("currency");
  // Three characters are required, in either case: "usd" is upper-cased below and so shares its
  // total with "USD".
  if (!currency || !currency->isString() || voda_UTF32Length(*currency->stringValue()) != 3) {
    VODALog(1, 22000, "Cannot record transaction with invalid currency code",
            currency ? currency->description() : std::string("(nil)"));
    return true;
  }
  const VODAValue* value = event.parameters().find("value");
  if (!value || !(value->isDouble() || value->isInt64())) {
    VODALog(1, 22001, "Cannot record transaction with invalid transaction value");
    return true;
  }
  int64_t amount = 0;
  if (event.name() == "ecommerce_purchase") {
    // Currency units become millionths, so 12.34 gives 12340000. Rounding matters because the
    // product can land just below the whole number, and the cast would then cut off one millionth.
    double micros =
        std::round((value->isDouble() ? value->doubleValue() : double(value->int64Value())) * 1e6);
    // 2^63 itself is out of range; every double below it converts.
    if (!(micros >= -9223372036854775808.0 && micros < 9223372036854775808.0)) {
      VODALog(1, 22002, "Cannot record transaction with value that is out of bounds");
      return false;
    }
    amount = static_cast<int64_t>(micros);
  } else if (value->isInt64()) {
    amount = value->int64Value();
  } else {
    // This amount is in millionths already, so only a fraction is dropped, towards zero: 1990000.7
    // becomes 1990000.
    double truncated = std::trunc(value->doubleValue());
    // The negated test also refuses NaN, for which both comparisons are false; casting NaN or an
    // out-of-range double to int64_t would be undefined.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
      VODALog(1, 22002, "Cannot record transaction with value that is out of bounds");
      return false;
    }
    amount = static_cast<int64_t>(truncated);
  }
  std::string code = *currency->stringValue();
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string name = "_ltv_" + code;

  Error error;
  auto all = database.allLifetimeValueUserAttributes(&error);
  // No result without an error counts as no totals yet, and the event starts the first one.
  if (!all && VODAIsErrorSet(error)) {
    VODALog(1, 22003, "Failed to query all Lifetime Value User properties. Error", error);
    return false;
  }
  std::vector<std::shared_ptr<VODAUserAttribute>> existing = all.value_or(decltype(existing){});
  std::shared_ptr<VODAUserAttribute> current;
  for (const auto& attribute : existing)
    if (attribute && attribute->name() == name) current = attribute;
  int64_t total = amount;
  if (current) {
    // A total that would overflow is refused: the event goes, the stored total stays.
    int64_t before = current->value().int64Value();
    if (__builtin_add_overflow(before, amount, &total)) {
      VODALog(1, 22002, "Cannot record transaction with value that is out of bounds");
      return false;
    }
  } else if (!existing.empty() && static_cast<int64_t>(existing.size()) >= maxTrackedCurrencies) {
    // Reached only when this currency has no total yet. With 5 totals and a limit of 5, one is
    // deleted and the new one brings the count back to 5. Taking the last element relies on the
    // query listing the most recently set first.
    const std::string& oldest = existing.back()->name();
    Error deleteError;
    if (!database.deleteUserAttributeWithName(oldest, &deleteError) && VODAIsErrorSet(deleteError)) {
      VODALog(1, 22004, "Unable to delete Lifetime Value User property. Name, error", oldest, deleteError);
      return false;
    }
  }
  // Stamped with the current time, not the event's, for new and updated totals alike.
  auto attribute = VODAUserAttribute::initWithOrigin("auto", name, VODAValue(total), Clock::shared()->now());
  Error updateError;
  if (!attribute || !database.updateUserAttribute(attribute.get(), &updateError)) {
    if (!attribute || VODAIsErrorSet(updateError)) {
      VODALog(1, 22005, "Unable to upsert Lifetime Value User Attribute in database. Name, error", name,
              updateError);
      return false;
    }
  }
  VODALog(7, 22006, "Lifetime value has been updated in database");
  return true;
}

} // namespace vod
