// VODAAudienceEvaluation: what bundling and the configuration fetch ask of the audience module:
// evaluating the audience filters against each bundled event, the results a new bundle carries,
// and taking the audience definitions of a new configuration.
//
// VODANoAudienceEvaluation answers as an audience module with nothing configured: every event
// passes, no results, and new definitions are accepted without effect.
//
// Thread safety: every member runs on the engine's worker queue, inside the caller's database
// transaction.
#pragma once

#include "analytics/proto/VODAPBMessages.h"

#include <memory>
#include <optional>
#include <vector>

namespace vod {

class VODAEvent;
class VODAEventAggregates;

class VODAAudienceEvaluation {
 public:
  using Results = std::vector<std::shared_ptr<VODAPBAudienceLeafFilterResult>>;
  virtual ~VODAAudienceEvaluation() = default;
  // Applies the event to the audience filters; false fails the bundle.
  virtual bool evaluateFiltersForEvent(const VODAEvent& event, const VODAEventAggregates& aggregates) = 0;
  // The results to put into the bundle being made; nullopt when they cannot be read.
  virtual std::optional<Results> resultsForBundling() = 0;
  // Replaces the audience definitions; false when they are refused (nothing changes then).
  virtual bool updateAudiences(const std::vector<std::shared_ptr<VODAPBAudience>>& audiences) = 0;
  // Bracket the evaluations of one bundle, inside the bundle's transaction: in between, nothing but
  // this evaluator writes its tables, so it may keep what it read and wrote of them in memory.
  // endBundle() comes however the bundle ends, stored or rolled back.
  virtual void beginBundle() {}
  virtual void endBundle() {}
};

class VODANoAudienceEvaluation : public VODAAudienceEvaluation {
 public:
  bool evaluateFiltersForEvent(const VODAEvent&, const VODAEventAggregates&) override { return true; }
  std::optional<Results> resultsForBundling() override { return Results{}; }
  bool updateAudiences(const std::vector<std::shared_ptr<VODAPBAudience>>&) override { return true; }
};

} // namespace vod
