// The date text every record stores ("Date", "Updated"): pattern "eee MMM dd yyyy HH:mm" in the
// current locale and the device's time zone, e.g. "Mon Mar 05 2018 09:07" in English. Shown only,
// never parsed back.
//
// Thread safety: safe from any thread; each thread keeps its own formatter, made again only when
// the default locale or time zone changed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vod::app {

// The date text of `when` in the current locale and time zone.
std::string dateText(std::chrono::system_clock::time_point when);

// A formatter for one locale (an ICU locale id such as "es_ES") and time zone (an Olson id; empty
// for the device's zone).
class DateTextFormatter {
 public:
  DateTextFormatter(std::string_view locale, std::string_view timeZone);
  ~DateTextFormatter();
  DateTextFormatter(const DateTextFormatter&) = delete;
  DateTextFormatter& operator=(const DateTextFormatter&) = delete;

  std::string format(std::chrono::system_clock::time_point when) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vod::app
