/*
 * Builds the URLs of account-service requests and reads typed values out of decoded replies. A
 * request takes its API key from its configuration at construction, but asks the process-wide host
 * setting for the host each time its URL is built. The rpc readers look up one key, check the JSON
 * type and hand back a copy or an empty value, so a malformed field never stops the reading of the
 * others. The configuration and host settings guard their changeable fields with their own mutex.
 */
#include "auth/rpc/VODAuthRPC.h"

#include "auth/rpc/VODAuthRPCFields.h"
#include "core/VODOptions.h"
#include "platform/network/Url.h"
#include "platform/text/Json.h"
#include "platform/threads/Clock.h"

#include <charconv>
#include <cmath>

namespace vod {

// Returns a copy made under the lock; a reference would let a reader see the string while a setter
// replaces it.
std::optional<std::string> VODAuthRequestConfiguration::languageCode() const {
  std::lock_guard lock(mutex_);
  return languageCode_;
}
void VODAuthRequestConfiguration::setLanguageCode(std::optional<std::string> languageCode) {
  std::lock_guard lock(mutex_);
  languageCode_ = std::move(languageCode);
}
std::optional<std::string> VODAuthRequestConfiguration::additionalFrameworkMarker() const {
  std::lock_guard lock(mutex_);
  return additionalFrameworkMarker_;
}
void VODAuthRequestConfiguration::setAdditionalFrameworkMarker(std::optional<std::string> marker) {
  std::lock_guard lock(mutex_);
  additionalFrameworkMarker_ = std::move(marker);
}

std::string VODAuthRPCURL(std::string_view host, std::string_view path, std::string_view APIKey) {
  // The key is percent-encoded: an ordinary key is unchanged, and no key can add query
  // parameters or cut the URL short.
  return "https://" + std::string(host) + std::string(path) +
         "?key=" + percentEncode(APIKey, UrlCharacterSet::kUnreserved);
}

// The lock is held through the configuration read, so concurrent first calls load it once and a
// set() cannot slip in between and be overwritten. host_ being nullopt means "not decided yet",
// while an empty string is a final answer.
std::string VODAuthHostSetting::get() {
  std::lock_guard lock(mutex_);
  if (!host_) {
    std::string configured;
    // Read once: an absent configuration leaves the host empty rather than asking again per RPC.
    if (std::optional<Dictionary> config = VODOptions::defaultOptionsDictionary()) {
      if (const Value* entry = config->find(configKey_); entry && entry->isString())
        configured = entry->asString();
    }
    host_ = configured;
  }
  return *host_;
}

// A value set before the first get() keeps the configuration from being read at all. Setting an
// empty string does not bring the configured host back, because host_ then holds a value.
void VODAuthHostSetting::set(std::string host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

namespace {
// Allocated once and never freed, so requests can still ask for the host during process shutdown.
VODAuthHostSetting& accountHost() {
  static auto* setting = new VODAuthHostSetting(kVODAuthAccountHostConfigKey);
  return *setting;
}
} // namespace

// The key is copied out of the configuration before the pointer is moved. This relies on APIKey_
// being declared ahead of configuration_, as members are initialized in declaration order. A null
// configuration gives an empty key.
VODIdentityServiceRequest::VODIdentityServiceRequest(
    std::string endpoint, std::shared_ptr<VODAuthRequestConfiguration> configuration)
    : endpoint_(std::move(endpoint)), APIKey_(configuration ? configuration->APIKey() : std::string()),
      configuration_(std::move(configuration)) {}

std::string VODIdentityServiceRequest::requestURL() const {
  return VODAuthRPCURL(host(), "/identityservice/v3/relyingparty/" + endpoint_, APIKey_);
}

std::string VODIdentityServiceRequest::host() {
  return accountHost().get();
}

void VODIdentityServiceRequest::setHost(std::string host) {
  accountHost().set(std::move(host));
}

namespace rpc {

std::optional<std::string> stringEntry(const Dictionary& dictionary, std::string_view key) {
  const Value* entry = dictionary.find(key);
  if (!entry || !entry->isString()) return std::nullopt;
  return entry->asString();
}

// Only JSON booleans and numbers count: 1 gives true and 0 gives false, but the string "true"
// gives false.
bool boolEntry(const Dictionary& dictionary, std::string_view key) {
  const Value* entry = dictionary.find(key);
  if (!entry) return false;
  if (entry->isBool()) return entry->asBool();
  if (entry->isNumber()) return entry->asDouble() != 0;
  return false;
}

// With the clock at 1000, "3600" gives 4600, " -5x" gives 995 and "abc" gives 1000. A JSON number
// 3600 gives nullopt, because only string entries are read.
std::optional<double> expirationDateEntry(const Dictionary& dictionary, std::string_view key) {
  std::optional<std::string> text = stringEntry(dictionary, key);
  if (!text) return std::nullopt;
  // The leading decimal number, after white space and an optional sign; none reads as 0.
  std::string_view rest(*text);
  // White space and the sign are taken off by hand because std::from_chars skips no white space
  // and rejects a leading plus.
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n'))
    rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  double seconds = 0;
  // Requiring a digit or point here keeps out a second sign and the words "inf" and "nan", which
  // from_chars would accept.
  if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '.')) {
    auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), seconds, std::chars_format::general);
    // A lone "." fails to parse and "1e400" is out of range; both count as 0 seconds, so the
    // result is the current time.
    if (ec != std::errc() || !std::isfinite(seconds)) seconds = 0;
  }
  return Clock::shared()->now() + (negative ? -seconds : seconds);
}

std::optional<Url> URLEntry(const Dictionary& dictionary, std::string_view key) {
  std::optional<std::string> text = stringEntry(dictionary, key);
  if (!text) return std::nullopt;
  return Url::parse(*text);
}

namespace {
// A string entry is decoded exactly once, and text that is not valid JSON counts as a missing
// entry. The kind of the result is left to the callers: the string "[1]" becomes an array, which
// the array reader accepts and the dictionary reader turns into nullopt.
std::optional<Value> structureOrJSONString(const Dictionary& dictionary, std::string_view key) {
  const Value* entry = dictionary.find(key);
  if (!entry) return std::nullopt;
  if (!entry->isString()) return *entry;
  Result<Value> decoded = parseJson(entry->asString());
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}
} // namespace

std::optional<Dictionary> dictionaryOrJSONStringEntry(const Dictionary& dictionary, std::string_view key) {
  std::optional<Value> value = structureOrJSONString(dictionary, key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return value->asDictionary();
}

std::optional<Array> arrayOrJSONStringEntry(const Dictionary& dictionary, std::string_view key) {
  std::optional<Value> value = structureOrJSONString(dictionary, key);
  if (!value || !value->isArray()) return std::nullopt;
  return value->asArray();
}

// The strict form: a string holding a JSON array is not decoded here and gives nullopt.
std::optional<Array> arrayEntry(const Dictionary& dictionary, std::string_view key) {
  const Value* entry = dictionary.find(key);
  if (!entry || !entry->isArray()) return std::nullopt;
  return entry->asArray();
}

} // namespace rpc
} // namespace vod
