// VODALifetimeValueRecorder: the running purchase total per currency, kept as the user properties
// "_ltv_" + the upper-case currency code (int64, millionths of the currency unit). Purchase events
// ("_iap", whose "value" is in millionths already, and "ecommerce_purchase", in currency units)
// add their value inside the write path's transaction. At most `maxTrackedCurrencies` currencies
// are kept: a new one replaces the one set longest ago.
//
// Thread safety: plain functions, called on the engine's worker queue inside a transaction.
#pragma once

#include <cstdint>

namespace vod {

class VODADatabase;
class VODAEvent;

class VODALifetimeValueRecorder {
 public:
  VODALifetimeValueRecorder() = delete;

  static bool isPurchaseEvent(const VODAEvent& event);
  // True when the event may be stored: not a purchase, a purchase without a usable currency or
  // value (logged, nothing recorded), or a purchase recorded. False when its amount is out of range
  // or the database fails.
  static bool recordLifetimeValueToDatabase(VODADatabase& database, const VODAEvent& event,
                                            int64_t maxTrackedCurrencies);
};

} // namespace vod
