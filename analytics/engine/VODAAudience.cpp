/*
 * Stores audience definitions as filter rows and records, per audience, which filters have been
 * evaluated and which came out true. A new configuration is validated, its names are shortened, it
 * replaces the stored rows and is then run against the stored user properties; later events and
 * properties are matched against rows looked up by name. A result is a pair of 64-bit words with
 * one bit per filter ID: status says evaluated, results says true. Bundling turns current results
 * into messages and copies them to the previous results. Between beginBundle and endBundle, event
 * evaluation works from a memory cache, which the other methods that touch the stored tables empty
 * first.
 */
#include "analytics/engine/VODAAudience.h"

#include "analytics/engine/VODAAudienceComparisons.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace vod {
namespace {

// Maps a filter ID to its bit in the status and result words: ID 5 gives 32. The unsigned cast and
// the modulo keep the shift below 64, as a larger shift would be undefined; ID 65 therefore lands
// on the same bit as ID 1, which is why validation bounds the IDs.
uint64_t bitForFilterID(int32_t filterID) {
  return uint64_t{1} << (static_cast<uint32_t>(filterID) % 64u);
}

// The first status and result words of stored result data; nullopt when either list is empty or the
// data does not decode.
std::optional<std::pair<uint64_t, uint64_t>> firstWords(const Bytes& data) {
  std::shared_ptr<VODAPBResultData> decoded = VODAPBResultData::initWithBuffer(data);
  if (!decoded) return std::nullopt;
  Array status = NANOGetArray(decoded.get(), VODAPBResultData::status).value_or(Array());
  Array results = NANOGetArray(decoded.get(), VODAPBResultData::results).value_or(Array());
  if (status.empty() || results.empty()) return std::nullopt;
  return std::make_pair(status[0].asUInt64(), results[0].asUInt64());
}

// Renders bytes as lower-case hex in angle brackets for log lines: the bytes 10 and 31 become
// "<0a1f>", and empty data becomes "<>".
std::string dataDescription(const Bytes& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (uint8_t byte : data) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out + ">";
}

// Looks the name up as a key in the table and returns the string found there; a name without an
// entry, or with an entry that is not a string, comes back unchanged.
std::string replacedName(const std::string& name, const Dictionary& table) {
  const Value* shortName = table.find(name);
  return shortName && shortName->isString() ? shortName->asString() : name;
}

int32_t filterIDOf(const NANOMessageBase* filter, int32_t index) {
  return NANOGetInt32(filter, index);
}

// Presence alone is not enough for a required name: a field that is set but holds an empty string
// is rejected too.
bool nonEmptyString(const NANOMessageBase* message, int32_t index) {
  if (!NANOHasField(message, index)) return false;
  std::optional<std::string> text = NANOGetString(message, index);
  return text && !text->empty();
}

// Returns false unconditionally, so a validation step can record its error and leave in one return
// statement.
bool setValidationError(Error* error, int64_t code, std::string_view description) {
  VODASetError(error, code, description);
  return false;
}

// Whether the filter ID is in range: below the configured limit and below the 64 bits of a word.
bool isFilterIDInRange(int32_t filterID, const VODAAudienceLimits& limits) {
  return filterID >= 0 && filterID < limits.maxFiltersPerAudience && filterID < kVODAMaxAudienceFilterID;
}

// Reads a repeated message field, turning an absent array into an empty vector so callers can loop
// and count without a separate check.
template <class T> std::vector<std::shared_ptr<T>> messages(const NANOMessageBase* message, int32_t index) {
  return NANOGetArray<T>(message, index).value_or(std::vector<std::shared_ptr<T>>{});
}

} // namespace

// Returns null without a database, so the other methods can use database_ unchecked. An empty
// limits source is replaced by one that reads the remote config on each call, which lets a changed
// limit apply to the next update without rebuilding this object.
std::unique_ptr<VODAAudience> VODAAudience::initWithDatabase(std::shared_ptr<VODADatabase> database,
                                                             LimitsSource limits) {
  if (!database) return nullptr;
  if (!limits) limits = [] { return limitsFromRemoteConfig(); };
  return std::unique_ptr<VODAAudience>(new VODAAudience(std::move(database), std::move(limits)));
}

VODAAudienceLimits VODAAudience::limitsFromRemoteConfig() {
  std::shared_ptr<VODARemoteConfig> config = VODAMeasurement::remoteConfig();
  VODAAudienceLimits limits;
  limits.maxAudienceCount = config->maxAudienceCount();
  limits.maxFiltersPerAudience = config->maxFiltersPerAudience();
  limits.maxParametersPerFilter = config->maxParametersPerFilter();
  limits.maxFilterResultCount = config->maxFilterResultCount();
  return limits;
}

// Replaces the stored audiences with the given list. False means a database step failed; an
// oversized list or an invalid audience is logged and does not count as failure. Validation and
// encoding finish in memory before a filter table is touched. After the deletes, a failing step
// returns without restoring the old rows, so a caller that needs all-or-nothing has to wrap the
// call in a transaction.
bool VODAAudience::updateAudiences(const std::vector<std::shared_ptr<VODAPBAudience>>& audiences) {
  forgetBundleCache();
  const VODAAudienceLimits limits = limits_();
  // The clamp to 0 matters for a negative limit: -1 cast to size_t would be the largest value and
  // let every count through. With too many audiences the old rows stay as they are, and the call
  // still reports success.
  if (audiences.size() > static_cast<size_t>(std::max(limits.maxAudienceCount, 0))) {
    VODALog(1, 6008, "Configuration contains too many audiences. Audiences will not be saved. Audience count",
            static_cast<int64_t>(audiences.size()));
    return true;
  }
  std::set<int32_t> accepted;
  std::vector<VODAEventFilter> eventRows;
  std::vector<VODAPropertyFilter> propertyRows;
  const Dictionary& eventNames = VODAEventNamesTable();
  const Dictionary& parameterNames = VODAParameterNamesTable();
  const Dictionary& propertyNames = VODAUserPropertyNamesTable();
  for (const std::shared_ptr<VODAPBAudience>& audience : audiences) {
    if (!audience) continue;
    Error error;
    // `accepted` holds the IDs that have already passed, so of two valid audiences with the same
    // ID the first wins. An ID whose earlier definition was invalid is still free.
    if (!isValidAudienceProto(*audience, accepted, limits, &error)) {
      VODALog(1, 6009, "Audience definition is invalid. Audience will not be saved. Audience, error",
              VODAMonitorContext::object("VODAPBAudience", audience.get(), std::nullopt), error);
      continue;
    }
    const int32_t audienceID = NANOGetInt32(audience.get(), VODAPBAudience::audience_id);
    accepted.insert(audienceID);
    for (const auto& filter : messages<VODAPBEventFilter>(audience.get(), VODAPBAudience::event_filters)) {
      std::string eventName =
          replacedName(NANOGetString(filter.get(), VODAPBEventFilter::event_name).value_or(""), eventNames);
      // The shortened name goes into the message as well as into the row, so the lookup column and
      // the encoded filter agree.
      NANOSetString(filter.get(), VODAPBEventFilter::event_name, eventName);
      std::vector<std::shared_ptr<VODAPBFilter>> parameters =
          messages<VODAPBFilter>(filter.get(), VODAPBEventFilter::filters);
      bool changed = false;
      for (const auto& parameter : parameters) {
        std::optional<std::string> name = NANOGetString(parameter.get(), VODAPBFilter::param_name);
        if (!name) continue;
        std::string shortName = replacedName(*name, parameterNames);
        if (shortName == *name) continue;
        NANOSetString(parameter.get(), VODAPBFilter::param_name, shortName);
        changed = true;
      }
      // The parameter list is put back before the filter is encoded below, so the stored bytes
      // carry the short parameter names.
      if (changed) NANOSetArray(filter.get(), VODAPBEventFilter::filters, parameters);
      // Encoding has to follow the renaming. If it yields nothing, the row is saved with empty
      // data, which evaluation later logs as a filter without data and skips.
      std::optional<std::vector<uint8_t>> data = filter->protoBuffer();
      eventRows.push_back(VODAEventFilter{audienceID, filterIDOf(filter.get(), VODAPBEventFilter::filter_id),
                                          eventName, data.value_or(Bytes())});
    }
    for (const auto& filter :
         messages<VODAPBPropertyFilter>(audience.get(), VODAPBAudience::property_filters)) {
      std::string propertyName = replacedName(
          NANOGetString(filter.get(), VODAPBPropertyFilter::property_name).value_or(""), propertyNames);
      NANOSetString(filter.get(), VODAPBPropertyFilter::property_name, propertyName);
      std::optional<std::vector<uint8_t>> data = filter->protoBuffer();
      propertyRows.push_back(VODAPropertyFilter{audienceID,
                                                filterIDOf(filter.get(), VODAPBPropertyFilter::filter_id),
                                                propertyName, data.value_or(Bytes())});
    }
  }
  // Comes before the deletes, so a failure here leaves both filter tables untouched.
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  Error error;
  if (!database_->deleteAllEventFilters(&error)) {
    VODALog(1, 6010, "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
            error);
    return false;
  }
  if (!database_->deleteAllPropertyFilters(&error)) {
    VODALog(1, 6011,
            "Unable to delete existing Audience user property filters. Audiences will not be saved. Error",
            error);
    return false;
  }
  // An empty list skips the insert but not the deletes above, so a configuration without valid
  // audiences clears the stored filters.
  if (!eventRows.empty() && !database_->updateEventFilters(eventRows, &error)) {
    VODALog(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error", error);
    return false;
  }
  if (!propertyRows.empty() && !database_->updatePropertyFilters(propertyRows, &error)) {
    VODALog(1, 6013, "Unable to save Audience user property filters. Audiences will not be saved. Error",
            error);
    return false;
  }
  // The new property filters are run against the properties already stored; otherwise a filter
  // would have no result until its property was next set.
  std::optional<std::vector<std::shared_ptr<VODAUserAttribute>>> attributes =
      database_->userAttributesIncludingInternal(true, &error);
  if (VODACallFailed(attributes.has_value(), error)) {
    VODALog(1, 6014, "Unable to query current user properties. Audiences will not be saved. Error", error);
    return false;
  }
  for (const auto& attribute : attributes.value_or(std::vector<std::shared_ptr<VODAUserAttribute>>{})) {
    // Evaluation reads the filter rows back from the database, so it has to follow the inserts
    // above. The first failure ends the update.
    if (attribute && !evaluateFiltersForUserProperty(*attribute)) return false;
  }
  return true;
}

// Trims filter results once there are more than the configured maximum; at or below it, results of
// removed audiences are left in place. A result survives if its audience is in the given set or
// among the IDs the database reports. With a maximum of 2, results for 1, 2 and 3, given {1} and
// reported {2}, the result for 3 is deleted. The count may stay above the maximum, because results
// of known audiences are not dropped to reach it.
bool VODAAudience::maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs) {
  forgetBundleCache();
  Error error;
  std::optional<std::map<int32_t, VODAFilterResult>> results = database_->allFilterResults(&error);
  if (VODACallFailed(results.has_value(), error)) {
    VODALog(1, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error", error);
    return false;
  }
  const int32_t maxCount = limits_().maxFilterResultCount;
  const size_t count = results ? results->size() : 0;
  // Past this line count is at least 1, so `results` holds a value and can be dereferenced below.
  if (count <= static_cast<size_t>(std::max(maxCount, 0))) return true;
  VODALog(3, 6016,
          "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter result "
          "count, max "
          "filter result count",
          static_cast<int64_t>(count), maxCount);
  std::optional<std::vector<int32_t>> current = database_->allAudienceIDs(&error);
  if (VODACallFailed(current.has_value(), error)) {
    VODALog(1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error", error);
    return false;
  }
  // The union of both sources: the accepted audiences are not in the filter tables yet, since the
  // update inserts them later.
  std::set<int32_t> kept(audienceIDs);
  for (int32_t id : current.value_or(std::vector<int32_t>{})) kept.insert(id);
  std::vector<VODAFilterResult> stale;
  for (const auto& [audienceID, result] : *results) {
    if (!kept.count(audienceID)) stale.push_back(result);
  }
  if (!stale.empty() && !database_->deleteFilterResults(stale, &error)) {
    VODALog(1, 6018, "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
            error);
    return false;
  }
  return true;
}

namespace {

// The steps shared by the event and the property evaluation, with their messages.
struct EvaluationMessages {
  int64_t resultQuery;
  const char* resultQueryText;
  // Not used by evaluateRows itself: the evaluate callback logs this one, because it is the
  // callback that decodes the row.
  int64_t undecodable;
  const char* undecodableText;
  int64_t save;
  const char* saveText;
};

// Evaluates rows one by one and saves the changed results in a single write at the end, so a
// failed query midway leaves the database unchanged. `evaluate` returns nullopt for a row that
// gives no answer, which leaves that audience's result as it was.
template <class Row, class Evaluate>
bool evaluateRows(VODADatabase& database, const std::vector<Row>& rows, const std::string& loggableName,
                  const EvaluationMessages& messages, const Evaluate& evaluate) {
  // Results changed by this call. They are looked up first, so a second filter of the same
  // audience builds on the bit set by the first instead of on the stored row.
  std::map<int32_t, VODAFilterResult> updated;
  // Results read but not changed. A missing result is remembered as well, which spares another
  // query for the next row of that audience.
  std::map<int32_t, std::optional<VODAFilterResult>> loaded;
  for (const Row& row : rows) {
    std::optional<VODAFilterResult> current;
    if (auto it = updated.find(row.audienceID); it != updated.end()) {
      current = it->second;
    } else if (auto at = loaded.find(row.audienceID); at != loaded.end()) {
      current = at->second;
    } else {
      Error error;
      current = database.filterResultForAudienceID(row.audienceID, &error);
      if (VODACallFailed(current.has_value(), error)) {
        VODALog(1, messages.resultQuery, messages.resultQueryText, loggableName, error);
        return false;
      }
      loaded[row.audienceID] = current;
    }
    // A filter that has come out true stays true: it is not evaluated again, so a later
    // non-matching value cannot reset it. A filter that came out false is evaluated again.
    if (VODAAudience::isFilterResultTrueForFilterID(current, row.filterID)) continue;
    std::optional<bool> evaluation = evaluate(row);
    if (!evaluation.has_value()) continue;
    updated[row.audienceID] =
        VODAAudience::updatedFilterResult(row.filterID, row.audienceID, current, evaluation);
    // The copy in `loaded` is out of date from here on; `updated` now answers for this audience.
    loaded.erase(row.audienceID);
  }
  if (updated.empty()) return true;
  std::vector<VODAFilterResult> toSave;
  for (auto& [audienceID, result] : updated) toSave.push_back(std::move(result));
  Error error;
  if (!database.updateFilterResults(toSave, &error)) {
    VODALog(1, messages.save, messages.saveText, loggableName, error);
    return false;
  }
  return true;
}

} // namespace

// Starts with an empty cache, discarding one left from an earlier bundle. While it exists,
// evaluateFiltersForEvent keeps its decoded filters and results there across calls.
void VODAAudience::beginBundle() {
  bundle_ = std::make_unique<BundleCache>();
}

// Nothing needs flushing: evaluateFiltersForEvent writes its changes to the database before it
// returns.
void VODAAudience::endBundle() {
  bundle_.reset();
}

// Empties the cache but leaves the bundle open, so later events read afresh from the database and
// fill it again. Without an open bundle it does nothing.
void VODAAudience::forgetBundleCache() {
  if (bundle_) *bundle_ = BundleCache();
}

// Runs the filters stored under the event's name and saves the results that changed. Filters come
// from the bundle cache or the database, the audience results likewise, and changed rows go out in
// one write. False means a database step failed; an event without filters, or one that changes
// nothing, returns true. A filter that cannot be decoded is logged and skipped, and the others
// still run.
bool VODAAudience::evaluateFiltersForEvent(const VODAEvent& event, const VODAEventAggregates& aggregates) {
  const std::string loggableName = VODALoggableEventName(event.name());
  static const EvaluationMessages kMessages{
      6001, "Unable to query filter result for audience. Event will not be evaluated. Event name, error",
      6002, "Event filter contains no data. Event will not be evaluated. Event name, filter ID, audience ID",
      6003, "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error"};

  // The name's filter rows, each decoded once: kept for the bundle, or for this call alone.
  std::vector<DecodedEventFilter> own;
  // Points at the bundle's list or at `own`, so the loop below is the same in both cases. In the
  // first case it is valid only until the cache is emptied.
  const std::vector<DecodedEventFilter>* filters = nullptr;
  if (bundle_) {
    if (auto known = bundle_->eventFilters.find(event.name()); known != bundle_->eventFilters.end())
      filters = &known->second;
  }
  if (!filters) {
    Error error;
    std::optional<std::vector<VODAEventFilter>> rows =
        database_->eventFiltersForEventName(event.name(), &error);
    if (VODACallFailed(rows.has_value(), error)) {
      VODALog(1, 6000,
              "Unable to query event filters for event. Event will not be evaluated. Event name, error",
              loggableName, error);
      return false;
    }
    // Audiences often hold the same filter: the same data is decoded and prepared once.
    std::map<Bytes, std::shared_ptr<const VODAPreparedEventFilter>> byData;
    for (VODAEventFilter& row : rows.value_or(std::vector<VODAEventFilter>{})) {
      // A reference into the map slot: it is null the first time these bytes are seen, and filling
      // it serves later rows with the same data.
      std::shared_ptr<const VODAPreparedEventFilter>& prepared = byData[row.data];
      if (!prepared) {
        std::shared_ptr<VODAPBEventFilter> filter =
            row.data.empty() ? nullptr : VODAPBEventFilter::initWithBuffer(row.data);
        // Prepared even when the filter is null, so the failed decoding is remembered too; the
        // evaluation loop checks for it and logs each affected row.
        prepared = std::make_shared<const VODAPreparedEventFilter>(
            VODAPreparedEventFilter::prepare(std::move(filter)));
      }
      own.push_back(DecodedEventFilter{std::move(row), prepared});
    }
    // An empty list is cached as well, so a name without filters costs one query per bundle.
    filters = bundle_ ? &(bundle_->eventFilters[event.name()] = std::move(own)) : &own;
  }
  if (filters->empty()) return true;

  // The results by audience ID, read from the database once and changed in place: the bundle's for
  // the length of a bundle, else this call's own.
  std::map<int32_t, KnownResult> ownResults;
  std::map<int32_t, KnownResult>& results = bundle_ ? bundle_->results : ownResults;
  std::vector<int32_t> changed;
  VODAEventValueForms forms; // what the filters derive from the event's values, derived once
  for (const DecodedEventFilter& decoded : *filters) {
    const VODAEventFilter& row = decoded.row;
    auto known = results.find(row.audienceID);
    if (known == results.end()) {
      Error error;
      std::optional<VODAFilterResult> stored = database_->filterResultForAudienceID(row.audienceID, &error);
      if (VODACallFailed(stored.has_value(), error)) {
        VODALog(1, kMessages.resultQuery, kMessages.resultQueryText, loggableName, error);
        // This also destroys the lists that `filters` and `results` refer to when a bundle is
        // open, so the method has to return at once.
        forgetBundleCache(); // this call's earlier changes are not written
        return false;
      }
      known = results.emplace(row.audienceID, knownResult(std::move(stored))).first;
    }
    KnownResult& result = known->second;
    const uint64_t bit = bitForFilterID(row.filterID);
    // Words that decode answer at once; the rest goes the long way, which logs what is wrong.
    const bool alreadyTrue = result.words
                                 ? (result.words->first & bit) != 0 && (result.words->second & bit) != 0
                                 : isFilterResultTrueForFilterID(result.stored, row.filterID);
    if (alreadyTrue) continue;
    if (!decoded.prepared->filter) {
      VODALog(1, kMessages.undecodable, kMessages.undecodableText, loggableName, row.filterID,
              row.audienceID);
      continue;
    }
    std::optional<bool> evaluation = VODAEvaluateEventFilter(*decoded.prepared, &event, &aggregates, &forms);
    if (!evaluation.has_value()) continue;
    // A filter that was false and is false again ends here: with status 1, results 0 and filter 0
    // false, the words come out as 1 and 0 once more. Data that is not canonical is excluded,
    // because rewriting it would change the stored bytes even with equal words.
    if (result.stored && result.canonical && result.words) {
      const uint64_t status = result.words->first | bit;
      const uint64_t truth = *evaluation ? result.words->second | bit : result.words->second & ~bit;
      // The same words would be written as they are stored: the row would not change.
      if (status == result.words->first && truth == result.words->second) continue;
    }
    // Read before the assignment below replaces the whole entry, flag included. It keeps an
    // audience with several changed filters from being listed twice.
    const bool wasChanged = result.changed;
    result = knownResult(updatedFilterResult(row.filterID, row.audienceID, result.stored, evaluation));
    result.changed = true;
    if (!wasChanged) changed.push_back(row.audienceID);
  }
  if (changed.empty()) return true;
  std::sort(changed.begin(), changed.end()); // written in audience order, as the results are kept
  std::vector<VODAFilterResult> toSave;
  for (int32_t audienceID : changed) {
    KnownResult& result = results[audienceID];
    // Cleared so that the next event of the bundle lists this audience again; a flag left set
    // would keep its later changes from being saved.
    result.changed = false;
    if (result.stored) toSave.push_back(*result.stored);
  }
  Error error;
  if (!database_->updateFilterResults(toSave, &error)) {
    VODALog(1, kMessages.save, kMessages.saveText, loggableName, error);
    // What was written before the failure is unknown here; the bundle rolls back in any case.
    forgetBundleCache();
    return false;
  }
  return true;
}

// Wraps a stored result with its decoded words, so filter checks need no decoding each time.
// Absent or empty data leaves the words unset, as does data that does not decode; the caller then
// falls back to isFilterResultTrueForFilterID.
VODAAudience::KnownResult VODAAudience::knownResult(std::optional<VODAFilterResult> stored) {
  KnownResult known;
  known.stored = std::move(stored);
  if (!known.stored || known.stored->currentResults.empty()) return known;
  known.words = firstWords(known.stored->currentResults);
  if (known.words) {
    auto data = VODAPBResultData::initWithMessageInfo();
    NANOSetArray(data.get(), VODAPBResultData::status, Array{Value(known.words->first)});
    NANOSetArray(data.get(), VODAPBResultData::results, Array{Value(known.words->second)});
    // Canonical means that encoding the two first words again gives exactly the stored bytes. Data
    // with a second status word fails this, since the new encoding holds one word per list.
    known.canonical = data->protoBuffer() == std::optional<Bytes>(known.stored->currentResults);
  }
  return known;
}

// Evaluates the filters stored under the property's name against its value and saves the changed
// results. False means a database step failed; a property without filters returns true.
bool VODAAudience::evaluateFiltersForUserProperty(const VODAUserAttribute& attribute) {
  // Results are written straight to the database below, so copies held for an open bundle would be
  // out of date and could later overwrite them.
  forgetBundleCache();
  const std::string loggableName = VODALoggableUserPropertyName(attribute.name());
  Error error;
  std::optional<std::vector<VODAPropertyFilter>> rows =
      database_->propertyFiltersForPropertyName(attribute.name(), &error);
  if (VODACallFailed(rows.has_value(), error)) {
    VODALog(
        1, 6004,
        "Unable to query property filters for property. Property will not be evaluated. Property name, error",
        loggableName, error);
    return false;
  }
  if (!rows || rows->empty()) return true;
  static const EvaluationMessages kMessages{
      6005,
      "Unable to query filter result for audience. Property will not be evaluated. Property name, error",
      6006,
      "User property filter contains no data. User property will not be evaluated. User property name, "
      "filter ID, "
      "audience ID",
      6007,
      "Unable to save updated Audience filter results. User property will not be evaluated. User property "
      "name, "
      "error"};
  return evaluateRows(
      *database_, *rows, loggableName, kMessages, [&](const VODAPropertyFilter& row) -> std::optional<bool> {
        std::shared_ptr<VODAPBPropertyFilter> filter = VODAPBPropertyFilter::initWithBuffer(row.data);
        // Empty data is rejected even if the decoder accepts it, matching the event path.
        // Returning nullopt skips this row while the rest are still evaluated.
        if (row.data.empty() || !filter) {
          VODALog(1, kMessages.undecodable, kMessages.undecodableText, loggableName, row.filterID,
                  row.audienceID);
          return std::nullopt;
        }
        return VODAEvaluatePropertyFilter(filter.get(), &attribute);
      });
}

// Builds one message per audience that has an evaluated filter and records the results as sent.
// Take an audience with current data A and no previous data: it goes out as new, and the row
// becomes A, A. If an event then changes the current data to B, the next call sends B with A as
// the previous data. Returns nullopt when the results cannot be read or saved; a result with
// unusable data is logged and left out.
std::optional<std::vector<std::shared_ptr<VODAPBAudienceLeafFilterResult>>>
VODAAudience::resultsForBundling() {
  forgetBundleCache();
  Error error;
  std::optional<std::map<int32_t, VODAFilterResult>> results = database_->allFilterResults(&error);
  if (VODACallFailed(results.has_value(), error)) {
    VODALog(1, 6019, "Unable to query Audience filter results. Audience results will not be bundled. Error",
            error);
    return std::nullopt;
  }
  std::vector<std::shared_ptr<VODAPBAudienceLeafFilterResult>> out;
  std::vector<VODAFilterResult> sent;
  for (const auto& [audienceID, result] : results.value_or(std::map<int32_t, VODAFilterResult>{})) {
    std::shared_ptr<VODAPBResultData> current =
        result.currentResults.empty() ? nullptr : VODAPBResultData::initWithBuffer(result.currentResults);
    if (!current) {
      VODALog(1, 6020, "Current result data is nil. Audience result will not be bundled. Audience ID",
              audienceID);
      continue;
    }
    Array status = NANOGetArray(current.get(), VODAPBResultData::status).value_or(Array());
    // A zero status word means no filter of this audience has been evaluated, so there is no
    // result to report. The row is not marked as sent either.
    if (status.empty() || status[0].asUInt64() == 0) {
      VODALog(1, 6021, "Current result status is 0. Audience result will not be bundled. Audience ID",
              audienceID);
      continue;
    }
    auto leaf = VODAPBAudienceLeafFilterResult::initWithMessageInfo();
    NANOSetInt32(leaf.get(), VODAPBAudienceLeafFilterResult::audience_id, audienceID);
    NANOSetMessage(leaf.get(), VODAPBAudienceLeafFilterResult::current_data, current.get());
    if (!result.previousResults.empty()) {
      NANOSetBool(leaf.get(), VODAPBAudienceLeafFilterResult::new_audience, false);
      std::shared_ptr<VODAPBResultData> previous = VODAPBResultData::initWithBuffer(result.previousResults);
      // Both sides are compared in their newly encoded form, not as stored bytes. Equal data is
      // still sent, just without the previous part.
      if (previous && previous->protoBuffer() != current->protoBuffer())
        NANOSetMessage(leaf.get(), VODAPBAudienceLeafFilterResult::previous_data, previous.get());
    } else {
      NANOSetBool(leaf.get(), VODAPBAudienceLeafFilterResult::new_audience, true);
    }
    out.push_back(std::move(leaf));
    // The current data is written to both fields, which makes it the previous data of the next
    // bundle and ends the audience's status as new.
    sent.push_back(VODAFilterResult{audienceID, result.currentResults, result.currentResults});
  }
  if (!sent.empty() && !database_->updateFilterResults(sent, &error)) {
    VODALog(1, 6022,
            "Unable to save updated Audience filter results. Audience results will not be bundled. Error",
            error);
    // The finished messages are dropped, because the database has not recorded them as sent.
    return std::nullopt;
  }
  return out;
}

// True only when a filter's bit is set in both words. With status 5 and results 4, filter 2 is
// true, filter 0 was evaluated as false, and filter 1 has not been evaluated, so the last two both
// answer false. A missing or empty result is an ordinary false; data without usable words is
// logged as well.
bool VODAAudience::isFilterResultTrueForFilterID(const std::optional<VODAFilterResult>& result,
                                                 int32_t filterID) {
  if (!result || result->currentResults.empty()) return false;
  std::optional<std::pair<uint64_t, uint64_t>> words = firstWords(result->currentResults);
  if (!words) {
    VODALog(2, 6023,
            "Audience filter result is non-nil and is missing status or results array. Audience result will "
            "not be "
            "bundled. Audience ID, result data",
            result->audienceID, dataDescription(result->currentResults));
    return false;
  }
  const uint64_t bit = bitForFilterID(filterID);
  return (words->first & bit) != 0 && (words->second & bit) != 0;
}

// Returns a new result with one filter's bits changed and the previous results carried over. True
// sets the bit in both words, false sets status and clears results, and nullopt clears both, as if
// never evaluated. From status 1 and results 1, filter 3 evaluated as false gives 9 and 1;
// evaluated as true it gives 9 and 9.
VODAFilterResult VODAAudience::updatedFilterResult(int32_t filterID, int32_t audienceID,
                                                   const std::optional<VODAFilterResult>& current,
                                                   std::optional<bool> evaluation) {
  uint64_t status = 0;
  uint64_t results = 0;
  if (current && !current->currentResults.empty()) {
    // Data that does not decode leaves both words at 0, so the result starts over with this filter
    // alone.
    if (auto words = firstWords(current->currentResults)) std::tie(status, results) = *words;
  }
  const uint64_t bit = bitForFilterID(filterID);
  if (evaluation.has_value()) {
    status |= bit;
  } else {
    status &= ~bit;
  }
  if (evaluation == true) {
    results |= bit;
  } else {
    results &= ~bit;
  }
  auto data = VODAPBResultData::initWithMessageInfo();
  NANOSetArray(data.get(), VODAPBResultData::status, Array{Value(status)});
  NANOSetArray(data.get(), VODAPBResultData::results, Array{Value(results)});
  // The new data holds a single word per list; further words in the old data are not carried over.
  return VODAFilterResult{audienceID, data->protoBuffer().value_or(Bytes()),
                          current ? current->previousResults : Bytes()};
}

// Checks an audience before it is stored and stops at the first problem, setting the error. Code 9
// is for the audience itself, 10 for an event filter and 11 for a property filter. The message is
// only read, and the caller decides what to do with a rejected audience.
bool VODAAudience::isValidAudienceProto(const VODAPBAudience& audience,
                                        const std::set<int32_t>& usedAudienceIDs,
                                        const VODAAudienceLimits& limits, Error* error) {
  // ID 0 is acceptable, so a missing ID has to be told by field presence and not by its value.
  if (!NANOHasField(&audience, VODAPBAudience::audience_id))
    return setValidationError(error, 9, "Missing audience ID");
  const int32_t audienceID = NANOGetInt32(&audience, VODAPBAudience::audience_id);
  if (audienceID < 0) return setValidationError(error, 9, "Audience ID is negative");
  if (usedAudienceIDs.count(audienceID)) return setValidationError(error, 9, "Duplicate audience ID");
  const auto eventFilters = messages<VODAPBEventFilter>(&audience, VODAPBAudience::event_filters);
  const auto propertyFilters = messages<VODAPBPropertyFilter>(&audience, VODAPBAudience::property_filters);
  // Repeated fields are never absent on the wire: two empty lists are two missing arrays.
  if (eventFilters.empty() && propertyFilters.empty())
    return setValidationError(error, 9, "Audience missing filters arrays");
  const size_t total = eventFilters.size() + propertyFilters.size();
  if (total < 1 || total > static_cast<size_t>(std::max(limits.maxFiltersPerAudience, 0)))
    return setValidationError(error, 9, "Audience filter count out of range");

  // One set for both kinds of filter, because they share the audience's words: an event filter 3
  // and a property filter 3 would write the same bit, so the second is rejected as a duplicate.
  std::set<int32_t> filterIDs;
  for (const auto& filter : eventFilters) {
    if (!nonEmptyString(filter.get(), VODAPBEventFilter::event_name))
      return setValidationError(error, 10, "Event filter missing event name");
    if (!NANOHasField(filter.get(), VODAPBEventFilter::filter_id))
      return setValidationError(error, 10, "Missing event filter ID");
    const int32_t filterID = NANOGetInt32(filter.get(), VODAPBEventFilter::filter_id);
    if (!isFilterIDInRange(filterID, limits))
      return setValidationError(error, 10, "Event filter ID is out of range");
    if (!filterIDs.insert(filterID).second) return setValidationError(error, 10, "Duplicate event filter ID");
    // The count filter is optional, but one that is present has to be valid. Float matching is
    // tested first so that it gets its own message.
    if (NANOHasField(filter.get(), VODAPBEventFilter::event_count_filter)) {
      auto count = NANOGetMessage<VODAPBNumberFilter>(filter.get(), VODAPBEventFilter::event_count_filter);
      if (count && NANOHasField(count.get(), VODAPBNumberFilter::match_as_float) &&
          NANOGetBool(count.get(), VODAPBNumberFilter::match_as_float))
        return setValidationError(error, 10, "Event filter has float event count filter");
      if (!count || !VODAIsValidNumberFilter(*count))
        return setValidationError(error, 10, "Event filter has invalid event count filter");
    }
    const auto parameters = messages<VODAPBFilter>(filter.get(), VODAPBEventFilter::filters);
    // No parameter filters at all is fine; there is an upper bound but no lower one.
    if (parameters.size() > static_cast<size_t>(std::max(limits.maxParametersPerFilter, 0)))
      return setValidationError(error, 10, "Event filter parameters filters count out of range");
    for (const auto& parameter : parameters) {
      if (!nonEmptyString(parameter.get(), VODAPBFilter::param_name))
        return setValidationError(error, 10, "Event filter missing parameter name");
      const bool hasNumber = NANOHasField(parameter.get(), VODAPBFilter::number_filter);
      const bool hasString = NANOHasField(parameter.get(), VODAPBFilter::string_filter);
      // Equal flags mean both filters are set or neither is, and either case is rejected. Past
      // this check, a missing number filter implies a string filter.
      if (hasNumber == hasString)
        return setValidationError(error, 10, "Event filter must have exactly one of number or string filter");
      if (hasNumber) {
        auto number = NANOGetMessage<VODAPBNumberFilter>(parameter.get(), VODAPBFilter::number_filter);
        if (!number || !VODAIsValidNumberFilter(*number))
          return setValidationError(error, 10, "Event filter has invalid number filter");
      } else {
        auto string = NANOGetMessage<VODAPBStringFilter>(parameter.get(), VODAPBFilter::string_filter);
        if (!string || !VODAIsValidStringFilter(*string))
          return setValidationError(error, 10, "Event filter has invalid string filter");
      }
    }
  }
  for (const auto& filter : propertyFilters) {
    if (!nonEmptyString(filter.get(), VODAPBPropertyFilter::property_name))
      return setValidationError(error, 11, "Property filter missing property name");
    if (!NANOHasField(filter.get(), VODAPBPropertyFilter::filter_id))
      return setValidationError(error, 11, "Missing property filter ID");
    const int32_t filterID = NANOGetInt32(filter.get(), VODAPBPropertyFilter::filter_id);
    if (!isFilterIDInRange(filterID, limits))
      return setValidationError(error, 11, "Property filter ID is out of range");
    if (!filterIDs.insert(filterID).second)
      return setValidationError(error, 11, "Duplicate property filter ID");
    // Unlike an event filter's parameters, the inner filter is required here: an absent field and
    // a message that cannot be read both end up as null and are rejected below.
    auto generic = NANOHasField(filter.get(), VODAPBPropertyFilter::filter)
                       ? NANOGetMessage<VODAPBFilter>(filter.get(), VODAPBPropertyFilter::filter)
                       : nullptr;
    if (!generic) return setValidationError(error, 11, "Property filter has no filter");
    const bool hasNumber = NANOHasField(generic.get(), VODAPBFilter::number_filter);
    const bool hasString = NANOHasField(generic.get(), VODAPBFilter::string_filter);
    if (hasNumber == hasString)
      return setValidationError(error, 11,
                                "Property filter must have exactly one of number or string filter");
    if (hasNumber) {
      auto number = NANOGetMessage<VODAPBNumberFilter>(generic.get(), VODAPBFilter::number_filter);
      if (!number || !VODAIsValidNumberFilter(*number))
        return setValidationError(error, 11,
                                  "Property filter must have exactly one of number or string filter");
    } else {
      auto string = NANOGetMessage<VODAPBStringFilter>(generic.get(), VODAPBFilter::string_filter);
      if (!string || !VODAIsValidStringFilter(*string))
        return setValidationError(error, 11, "Property filter has invalid string filter");
    }
  }
  return true;
}

} // namespace vod
