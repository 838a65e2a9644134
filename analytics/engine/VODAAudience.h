// VODAAudience: the engine's audience evaluator. It stores the audience definitions of the fetched
// configuration as filter rows, evaluates every filter against the events being bundled and against
// user-property values, keeps per audience which filters have a result and which are true (bit n of
// a 64-bit word for filter ID n), and hands those words to each bundle.
//
// A true filter is final: it is never evaluated again. A filter that cannot be evaluated leaves its
// bits as they were. Definitions are validated before they are stored; filter IDs must lie below
// both `maxFiltersPerAudience` and 64, since the result words hold 64 bits and two IDs must never
// share one.
//
// Thread safety: none; lives on the engine's worker queue with its database, and every entry point
// runs there (updateAudiences and the property evaluation inside the caller's transaction).
#pragma once

#include "analytics/engine/VODAAudienceComparisons.h"
#include "analytics/engine/VODAAudienceEvaluation.h"
#include "analytics/proto/VODAPBMessages.h"
#include "analytics/storage/VODAAudienceRows.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vod {

struct Error;
class VODADatabase;
class VODAEvent;
class VODAEventAggregates;
class VODAUserAttribute;

// The settings the evaluator obeys.
struct VODAAudienceLimits {
  int32_t maxAudienceCount = 50;
  int32_t maxFiltersPerAudience = 10;
  int32_t maxParametersPerFilter = 25;
  int32_t maxFilterResultCount = 200;
};

// Bits of the result words: filter IDs at or above this are refused.
inline constexpr int32_t kVODAMaxAudienceFilterID = 64;

class VODAAudience : public VODAAudienceEvaluation {
 public:
  // Reads the limits in force at each call; by default from VODAMeasurement::remoteConfig().
  using LimitsSource = std::function<VODAAudienceLimits()>;

  // nullptr without a database.
  static std::unique_ptr<VODAAudience> initWithDatabase(std::shared_ptr<VODADatabase> database,
                                                        LimitsSource limits = {});
  VODAAudience(const VODAAudience&) = delete;
  VODAAudience& operator=(const VODAAudience&) = delete;

  // Replaces all stored filters with the valid definitions of `audiences` and evaluates the user
  // properties against them. True also when the list is refused for its size (6008, nothing changes).
  // False when a database step failed; run it inside a transaction to keep the old state then.
  bool updateAudiences(const std::vector<std::shared_ptr<VODAPBAudience>>& audiences) override;
  // Deletes the results of vanished audiences once there are more than `maxFilterResultCount`.
  bool maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs);
  // False when a database step failed (nothing of this call is saved then).
  bool evaluateFiltersForEvent(const VODAEvent& event, const VODAEventAggregates& aggregates) override;
  bool evaluateFiltersForUserProperty(const VODAUserAttribute& attribute);
  // The per-audience results for a bundle (status word not 0), marking them as sent; nullopt when a
  // database step failed.
  std::optional<Results> resultsForBundling() override;
  // Between these two, the event filters of each name (decoded once) and the results of each audience
  // are read from the database once and kept; every change is still written at once.
  void beginBundle() override;
  void endBundle() override;

  static bool isFilterResultTrueForFilterID(const std::optional<VODAFilterResult>& result, int32_t filterID);
  // `evaluation` nullopt clears the filter's status bit (callers never pass it).
  static VODAFilterResult updatedFilterResult(int32_t filterID, int32_t audienceID,
                                              const std::optional<VODAFilterResult>& current,
                                              std::optional<bool> evaluation);
  // The first failed rule sets `error` (code 9, 10 or 11 with the rule's description).
  static bool isValidAudienceProto(const VODAPBAudience& audience, const std::set<int32_t>& usedAudienceIDs,
                                   const VODAAudienceLimits& limits, Error* error);
  // The limits of VODAMeasurement::remoteConfig().
  static VODAAudienceLimits limitsFromRemoteConfig();

 private:
  VODAAudience(std::shared_ptr<VODADatabase> database, LimitsSource limits)
      : database_(std::move(database)), limits_(std::move(limits)) {}

  // An event filter row with its data decoded and prepared (filter nullptr when it does not decode).
  // Rows of one name with the same data share one prepared filter.
  struct DecodedEventFilter {
    VODAEventFilter row;
    std::shared_ptr<const VODAPreparedEventFilter> prepared;
  };
  // An audience's result as stored, with its first status and result words when they decode.
  struct KnownResult {
    std::optional<VODAFilterResult> stored; // nullopt: the audience has no result row
    std::optional<std::pair<uint64_t, uint64_t>> words;
    // The current results are exactly what updatedFilterResult() writes for `words`.
    bool canonical = false;
    bool changed = false; // by the evaluation under way, not yet written
  };
  static KnownResult knownResult(std::optional<VODAFilterResult> stored);
  // What one bundle's evaluations have read; the database holds the same.
  struct BundleCache {
    std::map<std::string, std::vector<DecodedEventFilter>, std::less<>> eventFilters;
    std::map<int32_t, KnownResult> results; // by audience ID
  };
  // Forgets what the current bundle has read (any entry point other than event evaluation).
  void forgetBundleCache();

  std::shared_ptr<VODADatabase> database_;
  LimitsSource limits_;
  // Set between beginBundle() and endBundle().
  std::unique_ptr<BundleCache> bundle_;
};

} // namespace vod
