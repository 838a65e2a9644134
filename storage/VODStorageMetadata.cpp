/*
 * Turns an object's JSON resource into typed fields and back, and works out the difference that a
 * metadata update sends. The dictionary constructor fills the fields leniently, treating values of
 * the wrong type as absent, and keeps the source dictionary in initialMetadata_.
 * dictionaryRepresentation() rebuilds a dictionary from the current fields; comparison, hashing,
 * copying, description and updatedMetadata() all work on that result. A new JSON field therefore
 * has to be added both to the constructor and to dictionaryRepresentation(), or the difference
 * against initialMetadata_ comes out wrong.
 */
#include "storage/VODStorageMetadata.h"

#include "platform/text/Strings.h"
#include "storage/VODStorageUtils.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace vod {

namespace {

constexpr const char* kBucketKey = "bucket";
constexpr const char* kCacheControlKey = "cacheControl";
constexpr const char* kContentDispositionKey = "contentDisposition";
constexpr const char* kContentEncodingKey = "contentEncoding";
constexpr const char* kContentLanguageKey = "contentLanguage";
constexpr const char* kContentTypeKey = "contentType";
constexpr const char* kCustomMetadataKey = "metadata";
constexpr const char* kDownloadTokensKey = "downloadTokens";
constexpr const char* kGenerationKey = "generation";
constexpr const char* kMetagenerationKey = "metageneration";
constexpr const char* kTimeCreatedKey = "timeCreated";
constexpr const char* kUpdatedKey = "updated";
constexpr const char* kNameKey = "name";
constexpr const char* kSizeKey = "size";

// A value of another type counts as missing and is not converted: a number under "bucket" gives
// nullopt.
std::optional<std::string> stringAt(const Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  if (!v || !v->isString()) return std::nullopt;
  return v->asString();
}

// The integer of a number, or the leading decimal integer of a string (saturating, 0 when none).
int64_t integerAt(const Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  if (!v) return 0;
  switch (v->type()) {
  case Value::Type::Int:
    return v->asInt64();
  case Value::Type::UInt:
    // A value above the int64_t maximum is clamped, since a plain cast would turn it negative.
    return v->asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v->asUInt64());
  case Value::Type::Double: {
    double value = v->asDouble();
    // NaN and the infinities have no integer value, and casting them is undefined behaviour.
    if (!std::isfinite(value)) return 0;
    // Casting a double outside the int64_t range is undefined, so the cut is made a little inside
    // the limit of about 9.223e18: 9.21e18 already gives the maximum.
    if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
  }
  case Value::Type::String: {
    std::string text = trim(v->asString());
    std::string_view rest(text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    // Only the run of digits after the sign counts: "12abc" gives 12, while "abc" or a lone "-"
    // gives 0.
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return 0;
    uint64_t magnitude = 0;
    // The magnitude is parsed unsigned and without its sign because 2^63, the magnitude of the
    // int64_t minimum, does not fit in a signed 64-bit integer.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, magnitude);
    if (ec == std::errc::result_out_of_range || magnitude > uint64_t{1} << 63) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    // Exactly 2^63 passes the range check above. Negative, it is the int64_t minimum, returned
    // directly because the cast and negation cannot express it.
    if (negative)
      return magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                            : -static_cast<int64_t>(magnitude);
    // Positive 2^63 is one more than the maximum, so it saturates.
    return magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::max()
                                          : static_cast<int64_t>(magnitude);
  }
  default:
    return 0;
  }
}

// The object name is escaped as a single segment, while the token goes in as it is, to match
// tokenOfURL, which reads it back without decoding: "t1" gives a URL ending in
// "?alt=media&token=t1", and from that "t1" again.
std::string downloadURLFor(const std::string& bucket, const std::string& object, const std::string& token) {
  return "https://" + VODStorageUtils::storageHost() + "/v0/b/" + bucket + "/o/" +
         VODStorageUtils::escapedSegment(object) + "?alt=media&token=" + token;
}

// The value of the first "token" pair of the URL's query.
std::optional<std::string> tokenOfURL(const std::string& url) {
  size_t question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(url).substr(question + 1);
  // A fragment is not part of the query: "?alt=media&token=t1#x" must give "t1", not "t1#x".
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  for (const std::string& part : split(query, '&')) {
    size_t equals = part.find('=');
    if (equals == std::string::npos) continue;
    // The whole key is compared, so "token2=x" does not match.
    if (part.compare(0, equals, "token") != 0) continue;
    std::string value = part.substr(equals + 1);
    // The value ends at the first line break; without one, find gives npos and substr keeps all of
    // it.
    return value.substr(0, value.find('\n'));
  }
  return std::nullopt;
}

// Reads exactly `count` decimal digits at `at`, accepting no sign or space. `out` is written only
// on success. The callers ask for at most 4 digits, so the int cannot overflow.
bool parseDigits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

} // namespace

VODStorageMetadata::VODStorageMetadata() : VODStorageMetadata(Dictionary()) {}

// Order matters here: bucket_ has to be set before the download URLs are built from it.
VODStorageMetadata::VODStorageMetadata(const Dictionary& dictionary) : initialMetadata_(dictionary) {
  bucket_ = stringAt(dictionary, kBucketKey);
  cacheControl_ = stringAt(dictionary, kCacheControlKey);
  contentDisposition_ = stringAt(dictionary, kContentDispositionKey);
  contentEncoding_ = stringAt(dictionary, kContentEncodingKey);
  contentLanguage_ = stringAt(dictionary, kContentLanguageKey);
  contentType_ = stringAt(dictionary, kContentTypeKey);
  if (const Value* custom = dictionary.find(kCustomMetadataKey); custom && custom->isDictionary()) {
    customMetadata_ = custom->asDictionary();
  }
  // Each token becomes a full URL, so "t1,t2" gives two. The object name is read from the
  // dictionary because path_ is not set until further down; a missing bucket or name goes into the
  // URL as empty text.
  if (std::optional<std::string> tokens = stringAt(dictionary, kDownloadTokensKey)) {
    std::string bucket = bucket_.value_or("");
    std::string object = stringAt(dictionary, kNameKey).value_or("");
    std::vector<std::string> urls;
    for (const std::string& token : split(*tokens, ','))
      urls.push_back(downloadURLFor(bucket, object, token));
    downloadURLs_ = std::move(urls);
  }
  // A missing generation reads as 0, which dictionaryRepresentation() takes as not set and leaves
  // out.
  generation_ = integerAt(dictionary, kGenerationKey);
  metageneration_ = integerAt(dictionary, kMetagenerationKey);
  if (std::optional<std::string> text = stringAt(dictionary, kTimeCreatedKey)) {
    timeCreated_ = dateFromRFC3339String(*text);
  }
  if (std::optional<std::string> text = stringAt(dictionary, kUpdatedKey))
    updated_ = dateFromRFC3339String(*text);
  setPath(stringAt(dictionary, kNameKey));
  size_ = integerAt(dictionary, kSizeKey);
}

// Keeps path_ exactly as given and derives name_ from it, so the two change together; nullopt
// clears both.
void VODStorageMetadata::setPath(std::optional<std::string> v) {
  path_ = std::move(v);
  if (!path_) {
    name_.reset();
    return;
  }
  // The last path component, as a path reads it ("a/b/" gives "b").
  std::string trimmed = *path_;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // For "videos/a.mp4" the slash is at 6 and the name is "a.mp4". The trimming stops at one
  // character, so "/" survives and is its own name.
  size_t slash = trimmed.rfind('/');
  name_ = (slash == std::string::npos || trimmed == "/") ? trimmed : trimmed.substr(slash + 1);
}

std::optional<std::string> VODStorageMetadata::downloadURL() const {
  if (!downloadURLs_ || downloadURLs_->empty()) return std::nullopt;
  return downloadURLs_->front();
}

// Unset fields are left out rather than written as null, because removeMatchingMetadata() itself
// turns a key missing here into the null that deletes it.
Dictionary VODStorageMetadata::dictionaryRepresentation() const {
  Dictionary d;
  auto put = [&d](const char* key, const std::optional<std::string>& value) {
    if (value) d.set(key, Value(*value));
  };
  put(kBucketKey, bucket_);
  put(kCacheControlKey, cacheControl_);
  put(kContentDispositionKey, contentDisposition_);
  put(kContentEncodingKey, contentEncoding_);
  put(kContentLanguageKey, contentLanguage_);
  put(kContentTypeKey, contentType_);
  if (customMetadata_) d.set(kCustomMetadataKey, Value(*customMetadata_));
  // The tokens are recovered from the URLs, the only place they are stored. URLs without a token
  // are skipped, and `first` tracks tokens written rather than URLs seen, so a skipped URL leaves
  // no stray comma.
  if (downloadURLs_) {
    std::string tokens;
    bool first = true;
    for (const std::string& url : *downloadURLs_) {
      std::optional<std::string> token = tokenOfURL(url);
      if (!token) continue;
      if (!first) tokens += ',';
      tokens += *token;
      first = false;
    }
    d.set(kDownloadTokensKey, Value(tokens));
  }
  // Written as a string so that it can match the string it was read from: removeMatchingMetadata()
  // drops equal strings, but not equal numbers.
  if (generation_ != 0) d.set(kGenerationKey, Value(std::to_string(generation_)));
  if (metageneration_ != 0) d.set(kMetagenerationKey, Value(std::to_string(metageneration_)));
  if (timeCreated_) d.set(kTimeCreatedKey, Value(RFC3339StringFromDate(*timeCreated_)));
  if (updated_) d.set(kUpdatedKey, Value(RFC3339StringFromDate(*updated_)));
  put(kNameKey, path_);
  if (size_ != 0) d.set(kSizeKey, Value(size_));
  return d;
}

// Made from {"contentType": "a", "cacheControl": "b"}, then given content type "c" and no cache
// control, this returns {"contentType": "c", "cacheControl": null}. A value made by the default
// constructor has an empty initial dictionary, so every field set is returned.
Dictionary VODStorageMetadata::updatedMetadata() const {
  Dictionary metadata = dictionaryRepresentation();
  removeMatchingMetadata(metadata, initialMetadata_);
  return metadata;
}

// Walks the old keys while changing only `metadata`, so the two must not be the same object. Keys
// found only in `metadata` are not visited and stay, which is how newly added fields reach the
// update.
void VODStorageMetadata::removeMatchingMetadata(Dictionary& metadata, const Dictionary& oldMetadata) {
  for (const auto& [key, oldValue] : oldMetadata) {
    Value* newValue = metadata.find(key);
    if (!newValue) {
      metadata.set(key, Value(nullptr));
    } else if (oldValue.isString() && newValue->isString()) {
      if (oldValue.asString() == newValue->asString()) metadata.erase(key);
    } else if (oldValue.isDictionary() && newValue->isDictionary()) {
      // Works on a copy that is then written back. Old {"a": "1", "b": "2"} against new {"a": "1",
      // "c": "3"} leaves {"b": null, "c": "3"}.
      Dictionary nested = newValue->asDictionary();
      removeMatchingMetadata(nested, oldValue.asDictionary());
      // Nothing changed inside: the key is left out, so an update changes only what changed.
      if (nested.empty()) {
        metadata.erase(key);
      } else {
        *newValue = Value(std::move(nested));
      }
    }
  }
}

std::optional<double> VODStorageMetadata::dateFromRFC3339String(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss.SSS then "Z" or +hh:mm / -hh:mm
  int year, month, day, hour, minute, second, millis;
  // 23 characters up to the milliseconds plus at least one for the zone. This check is what allows
  // the fixed positions below to be read.
  if (text.size() < 24) return std::nullopt;
  if (!parseDigits(text, 0, 4, year) || text[4] != '-' || !parseDigits(text, 5, 2, month) || text[7] != '-' ||
      !parseDigits(text, 8, 2, day) || text[10] != 'T' || !parseDigits(text, 11, 2, hour) ||
      text[13] != ':' || !parseDigits(text, 14, 2, minute) || text[16] != ':' ||
      !parseDigits(text, 17, 2, second) || text[19] != '.' || !parseDigits(text, 20, 3, millis)) {
    return std::nullopt;
  }
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::string_view zone = text.substr(23);
  int offsetSeconds = 0;
  if (zone == "Z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int hours, minutes;
    if (!parseDigits(zone, 1, 2, hours) || !parseDigits(zone, 4, 2, minutes) || hours > 23 || minutes > 59)
      return std::nullopt;
    // Seconds that local time is ahead of GMT: "+02:00" gives 7200, "-01:30" gives -5400.
    offsetSeconds = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // timegm reads the fields as GMT whatever the process's time zone, so the offset is subtracted
  // afterwards: 12:00 at "+02:00" becomes 10:00 GMT. tm counts years from 1900 and months from 0.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t seconds = timegm(&tm);
  return static_cast<double>(seconds - offsetSeconds) + millis / 1000.0;
}

std::string VODStorageMetadata::RFC3339StringFromDate(double seconds) {
  // floor, not truncation, keeps the fraction non-negative before 1970: -0.25 gives whole -1 and
  // 750 milliseconds.
  double whole = std::floor(seconds);
  auto millis = static_cast<int>(std::llround((seconds - whole) * 1000.0));
  // Rounding can reach a full second: 1.9996 gives 1000, which is carried to 2.000. Without the
  // carry, four digits would be printed and dateFromRFC3339String() would reject the text.
  if (millis == 1000) {
    whole += 1;
    millis = 0;
  }
  time_t t = static_cast<time_t>(whole);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buffer;
}

// type_, reference_ and initialMetadata_ take no part: values that differ only there are equal.
bool VODStorageMetadata::operator==(const VODStorageMetadata& other) const {
  return dictionaryRepresentation() == other.dictionaryRepresentation();
}

// Has to use the same dictionary as operator==, so that equal values hash alike.
size_t VODStorageMetadata::hash() const {
  return Value(dictionaryRepresentation()).hash();
}

// The constructor takes the current fields as the initial state, which would make pending changes
// vanish from updatedMetadata(); restoring initialMetadata_ keeps them.
VODStorageMetadata VODStorageMetadata::copy() const {
  VODStorageMetadata result(dictionaryRepresentation());
  result.initialMetadata_ = initialMetadata_;
  return result;
}

std::string VODStorageMetadata::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("VODStorageMetadata ") + address + ": " +
         Value(dictionaryRepresentation()).description();
}

} // namespace vod
