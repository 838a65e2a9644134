/*
 * Turns a time point into display text through ICU. dateText looks up the default locale and zone
 * on each call and rebuilds its thread's formatter only when either differs from the cached pair;
 * DateTextFormatter then formats in UTF-16 and converts to UTF-8.
 */
#include "app/DateText.h"

#include <stdexcept>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

namespace vod::app {

namespace {
constexpr char16_t kPattern[] = u"eee MMM dd yyyy HH:mm";

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Each byte becomes one UTF-16 unit, which is right for ASCII zone ids; the unsigned cast keeps
  // a byte above 127 from being sign-extended.
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}
} // namespace

struct DateTextFormatter::Impl {
  UDateFormat* format = nullptr;
  ~Impl() {
    if (format) udat_close(format);
  }
};

DateTextFormatter::DateTextFormatter(std::string_view locale, std::string_view timeZone)
    : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  std::string localeId(locale);
  std::u16string zone = toUtf16(timeZone);
  impl_->format =
      udat_open(UDAT_PATTERN, UDAT_PATTERN, localeId.c_str(), zone.empty() ? nullptr : zone.c_str(),
                zone.empty() ? 0 : static_cast<int32_t>(zone.size()), kPattern, -1, &status);
  // By now impl_ is a complete member, so the throw still destroys it, and ~Impl skips a null
  // format.
  if (U_FAILURE(status)) throw std::runtime_error(std::string("date formatter: ") + u_errorName(status));
}

DateTextFormatter::~DateTextFormatter() = default;

std::string DateTextFormatter::format(std::chrono::system_clock::time_point when) const {
  UDate millis = static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
  UChar buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = udat_format(impl_->format, millis, buffer, 128, nullptr, &status);
  if (U_FAILURE(status)) return {};
  // 128 UTF-16 units take at most 3 bytes each in UTF-8, so 384 bytes, and 512 are enough for any
  // text the buffer holds.
  char out[512];
  int32_t outLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &outLength, buffer, length, &status);
  if (U_FAILURE(status)) return {};
  return std::string(out, static_cast<size_t>(outLength));
}

std::string dateText(std::chrono::system_clock::time_point when) {
  struct Cached {
    std::string locale;
    std::u16string zone;
    std::unique_ptr<DateTextFormatter> formatter;
  };
  thread_local Cached cached;
  std::string locale = icu::Locale::getDefault().getName();
  icu::UnicodeString zoneId;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  zone->getID(zoneId);
  std::u16string zoneText(zoneId.getBuffer(), static_cast<size_t>(zoneId.length()));
  if (!cached.formatter || cached.locale != locale || cached.zone != zoneText) {
    std::string zoneAscii;
    for (char16_t c : zoneText) zoneAscii.push_back(static_cast<char>(c));
    // Built before the key is stored: if the constructor throws, the old formatter and its old
    // locale and zone still match.
    cached.formatter = std::make_unique<DateTextFormatter>(locale, zoneAscii);
    cached.locale = std::move(locale);
    cached.zone = std::move(zoneText);
  }
  return cached.formatter->format(when);
}

} // namespace vod::app
