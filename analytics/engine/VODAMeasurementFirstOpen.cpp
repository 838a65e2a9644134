// The engine's start-up reports: first open (the "_fot" property, the "_f" and "_e" events), app and
// OS updates ("_au", "_ou"), the link the app was launched with, and the campaign event "_cmp" of a
// deep link.
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAEventWriter.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODAKeychainWrapper.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/stores/Files.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace vod {
namespace {

// Decides at start-up whether this is a first open, an app update or an OS update, and turns deep
// links into campaign events. The "_fot" user property in the database marks the first open as
// done, a keychain count tells of earlier ones, and the persisted configuration holds the last
// seen app and OS versions. A launch link waits in the user defaults until start-up takes it out;
// from there it is parsed by the same code as a link passed to handleOpenURL.
std::optional<int64_t> parseInt64(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The birth time of the file (seconds since 1970), nullopt when the file system does not keep one
// or the file cannot be read (logged).
std::optional<double> creationDate(const std::filesystem::path& path) {
  // An empty path gives no date and, unlike a failed read, no log entry.
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  std::optional<double> born = fileBirthTime(path, ec);
  if (ec) {
    Error error("NSPOSIXErrorDomain", ec.value());
    VODALog(5, 23022, "Unable to read attributes of path. Path, error", path.string(), error);
  }
  return born;
}

// Query key -> "_cmp" parameter.
constexpr std::array<std::pair<const char*, const char*>, 9> kCampaignParameters = {{
    {"aclid", "aclid"},
    {"anid", "anid"},
    {"utm_campaign", "campaign"},
    {"utm_content", "content"},
    {"cp1", "cp1"},
    {"gclid", "gclid"},
    {"utm_medium", "medium"},
    {"utm_source", "source"},
    {"utm_term", "term"},
}};
// One of these with a non-empty value is enough. The other keys, such as "utm_term", are passed
// along but do not make a campaign by themselves.
constexpr std::array<const char*, 4> kRequiredCampaignKeys = {"utm_campaign", "gclid", "utm_medium",
                                                              "utm_source"};

// The query of a URL: after the first "?", up to the fragment.
std::string queryOfURL(const std::string& url) {
  // For "a?b=1#c" the result is "b=1"; without a "?" it is empty.
  size_t question = url.find('?');
  if (question == std::string::npos) return {};
  size_t fragment = url.find('#', question);
  return url.substr(question + 1,
                    fragment == std::string::npos ? std::string::npos : fragment - question - 1);
}

} // namespace

// Moves to the start of the following hour, even from an exact hour: 3600001 gives 7200000, and so
// does 3600000.
int64_t VODAMeasurement::timestampMillisRoundedUpToNextHour(int64_t milliseconds) {
  return (milliseconds / 3600000) * 3600000 + 3600000;
}

// Sets "_fot", reads it back, and only then sends "_f" and "_e". If the first query fails nothing
// has been set yet, so a later start-up can still report the first open.
void VODAMeasurement::reportFirstOpenOnWorkerQueue() {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  Error error;
  std::optional<Value> exists = database_->containsUserAttributeWithName("_fot", &error);
  if (VODACallFailed(exists.has_value(), error)) {
    VODALog(1, 23019, "Failed to query first open property. Error", error);
    return;
  }
  std::optional<std::string> previousCount = VODAKeychainWrapper::keychainValueWithIdentifier(
      kVODAPreviousFirstOpenCountKey, components_.bundleIdentifier, components_.keychain);
  // A missing or unreadable count is 0. Parsing stops at the first character that is not part of
  // the number, so "2x" would read as 2.
  int64_t count = parseInt64(previousCount).value_or(0);
  if (exists && exists->asBool()) {
    // The first open was already reported, so only a missing count is filled in; a count of 1 or
    // more is left alone.
    if (count < 1)
      VODAKeychainWrapper::upsertKeychainValue("1", kVODAPreviousFirstOpenCountKey,
                                               components_.bundleIdentifier, components_.keychain);
    return;
  }
  const double initTimestamp = components_.initTimestamp;
  // Seconds to milliseconds, with the rest cut off: 12.5 becomes 12500. The property's value is
  // rounded to the hour, while its set time stays exact, and firstOpenTimestamp() returns that set
  // time.
  const auto milliseconds = static_cast<int64_t>(initTimestamp * 1000);
  if (auto firstOpen = VODAUserAttribute::initWithOrigin(
          "auto", "_fot", VODAValue(timestampMillisRoundedUpToNextHour(milliseconds)), initTimestamp))
    setUserAttributeOnWorkerQueue(*firstOpen);
  // The read-back guards against a property that could not be stored: without it, the events would
  // go out again at each start-up.
  Error againError;
  std::optional<Value> stored = database_->containsUserAttributeWithName("_fot", &againError);
  if (VODACallFailed(stored.has_value(), againError)) {
    VODALog(1, 23020, "Failed to query first open property after setting it. Error", againError);
    return;
  }
  if (!stored || !stored->asBool()) {
    VODALog(1, 23021, "Failed to set first open property");
    return;
  }
  VODAObjectParameters parameters;
  if (previousDMPAppID_ && !previousDMPAppID_->empty()) parameters.emplace_back("_pdmp", *previousDMPAppID_);
  // The count as it was read above, with 0 standing for a missing or negative one.
  parameters.emplace_back("_pfo", VODAValue(count >= 1 ? count : int64_t{0}));
  parameters.emplace_back("_uwa", VODAValue(int64_t{isAppUpdateWithAnalytics() ? 1 : 0}));
  const VODAObjectParameters screen = VODAInterfaceHooks::currentScreenParameters();
  // Both events carry the same time and the same screen. "_f" gets the parameters gathered above,
  // while "_e" gets only "_et" with the value 1.
  for (const char* name : {"_f", "_e"}) {
    VODAObjectParameters eventParameters = parameters;
    if (std::string_view(name) == "_e") eventParameters = {{"_et", VODAValue(int64_t{1})}};
    auto event = VODAEvent::initWithOrigin("auto", false, name, initTimestamp, 0, eventParameters);
    if (!event) continue;
    if (!screen.empty()) event->addScreenParameters(screen);
    // Handled directly rather than queued, as this already runs on the worker queue; the events
    // are processed before the update reports that follow in start-up.
    handleEventOnWorkerQueue(*event);
    VODAInterfaceHooks::notifyEventListeners(event);
  }
  components_.persistedConfig->setFirstOpenTimestampMilliseconds(milliseconds);
  // One millisecond earlier, so that the click comes before the open it led to: 12500 gives 12499.
  maybeReportStoredCampaignEventWithClickTimestamp(milliseconds - 1);
}

// Tells an update of an app that had no analytics before from a fresh install, by folder ages in
// seconds. Folders born an hour apart and two days ago are within one day of each other and 30
// days of now, so the answer is false. A 90-day-old library with an hour-old bundle is not fresh,
// and gives true if neither an old app ID nor a keychain count speaks against it.
bool VODAMeasurement::isAppUpdateWithAnalytics() {
  // A date that cannot be read counts as now: a fresh install.
  const double now = Clock::shared()->now();
  const double library = creationDate(components_.libraryDirectory).value_or(now);
  const double bundle = creationDate(components_.bundleDirectory).value_or(now);
  const bool freshFolders = std::fabs(library - bundle) < 86400 && std::fabs(library - now) < 2592000 &&
                            std::fabs(bundle - now) < 2592000;
  if (freshFolders) return false;
  if (previousDMPAppID_ && !previousDMPAppID_->empty()) return false;
  return !VODAKeychainWrapper::keychainValueWithIdentifier(
      kVODAPreviousFirstOpenCountKey, components_.bundleIdentifier, components_.keychain);
}

void VODAMeasurement::reportAppUpdateOnWorkerQueue() {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  std::optional<std::string> current = identity_->appVersion();
  std::optional<std::string> previous = components_.persistedConfig->appVersion();
  // Two missing versions do not return here, but they log nothing either, since the event needs a
  // previous version.
  if (current == previous && previous) return;
  // Saved before the event is logged, so a change is reported at most once. The first version ever
  // seen is stored without an event.
  components_.persistedConfig->setAppVersion(current);
  if (previous && !previous->empty())
    VODAInterfaceHooks::logInternalEventWithOrigin("auto", "_au", {{"_pv", *previous}});
}

void VODAMeasurement::reportOSUpdateOnWorkerQueue() {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  std::string current = components_.environment->deviceOSVersion();
  std::optional<std::string> previous = components_.persistedConfig->osVersion();
  // Same scheme as the app version: the new value is stored first, and the event carries only the
  // old one, in "_po".
  if (previous && *previous == current) return;
  components_.persistedConfig->setOSVersion(current);
  if (previous && !previous->empty())
    VODAInterfaceHooks::logInternalEventWithOrigin("auto", "_ou", {{"_po", *previous}});
}

void VODAMeasurement::maybeReportStoredCampaignEventWithClickTimestamp(
    std::optional<int64_t> clickTimestamp) {
  std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  std::optional<std::string> link = defaults->stringForKey(kVODADeepLinkDefaultsKey);
  if (!link || link->empty()) return;
  // Removed before it is handled, so a link is used once even when it turns out to hold no
  // campaign.
  defaults->removeObject(kVODADeepLinkDefaultsKey);
  handleOpenURL(*link, clickTimestamp);
}

// Returns when "_fot" was set, not its rounded value, and 0 when nothing can be read. Without
// "_fot" the earliest set time stands in: properties set at 50 and 40 give 40, but a "_fot" set at
// 60 gives 60.
double VODAMeasurement::firstOpenTimestamp() {
  Error error;
  auto attributes = database_ ? database_->userAttributesIncludingInternal(true, &error) : std::nullopt;
  if (VODACallFailed(attributes.has_value(), error)) {
    VODALog(1, 23123, "Unable to query current user properties. Error", error);
    return 0;
  }
  if (!attributes || attributes->empty()) {
    VODALog(1, 23124, "Unable to extract first open timestamp. Empty user properties");
    return 0;
  }
  double earliest = 0;
  // Needed because earliest starts at 0, which no later positive time could undercut.
  bool any = false;
  for (const auto& attribute : *attributes) {
    if (!attribute) continue;
    if (attribute->name() == "_fot") return attribute->lastSetTimestamp();
    if (!any || attribute->lastSetTimestamp() < earliest) earliest = attribute->lastSetTimestamp();
    any = true;
  }
  return earliest;
}

void VODAMeasurement::handleOpenURL(const std::string& url, std::optional<int64_t> clickTimestamp) {
  if (!url.empty()) handleDeepLink(url, clickTimestamp);
}

void VODAMeasurement::handleDeepLink(const std::string& url, std::optional<int64_t> clickTimestamp) {
  Dictionary query = voda_dictionaryWithHttpArgumentsString(queryOfURL(url));
  if (query.size() == 0) {
    VODALog(7, 23000, "Deep Link Web URL query is empty");
    return;
  }
  // A key counts only if it is present, is a string and has text.
  auto nonEmpty = [&query](const char* key) {
    const Value* value = query.find(key);
    return value && value->isString() && !value->asString().empty();
  };
  bool required = false;
  for (const char* key : kRequiredCampaignKeys) required = required || nonEmpty(key);
  if (!required) {
    VODALog(7, 23001, "Deep Link does not contain valid required params. URL params",
            VODAMonitorContext::object("NSDictionary", &query, Value(query).description()));
    return;
  }
  // Parameters follow the table's order and names. The query "utm_term=&utm_source=x" passes the
  // check through "utm_source" and yields just "source" with "x", as the empty term is left out.
  VODAObjectParameters parameters;
  for (const auto& [key, parameter] : kCampaignParameters)
    if (nonEmpty(key)) parameters.emplace_back(parameter, query.find(key)->asString());
  if (clickTimestamp) parameters.emplace_back("click_timestamp", VODAValue(*clickTimestamp));
  VODAInterfaceHooks::logInternalEventWithOrigin("auto", "_cmp", parameters);
}

std::optional<std::string> VODAMeasurement::deepLinkFromUserActivity(const VODAUserActivity* activity) {
  if (!activity) {
    VODALog(7, 23003, "User Activity is empty. User Activity", "(nil)");
    return std::nullopt;
  }
  if (activity->activityType == kVODAUserActivityTypeBrowsingWeb && !activity->webpageURL.empty())
    return activity->webpageURL;
  VODALog(7, 23006, "User Activity does not have Deep Link. User Activity", activity->activityType);
  return std::nullopt;
}

// The user activity's link wins over the launch URL. A new link replaces one still waiting, and
// with neither present the stored one is left as it is.
void VODAMeasurement::storeLaunchDeepLink(const VODAUserActivity* activity, const std::string& launchURL) {
  std::optional<std::string> link = activity ? deepLinkFromUserActivity(activity) : std::nullopt;
  if (!link && !launchURL.empty()) link = launchURL;
  if (link) UserDefaults::standard()->setObject(kVODADeepLinkDefaultsKey, Value(*link));
}

} // namespace vod
