// The purchase reporter: every purchased transaction of the store's payment queue becomes "_iap"
// (origin "auto"), priced from the product the store returns. Transactions pass the engine's
// purchase filter first (filterPurchaseTransactions): with de-duplication on (the setting
// "measurement.upload.dedupe_purchases_enabled"), only purchased ones whose fingerprint (the MD5 of
// the transaction identifier) was not stored before go on, so a purchase replayed at the next launch
// is reported once. Products come from a product cache that asks the store for those it has not
// seen (VODAInAppPurchaseProductCache, at most 100 entries).
//
// Thread safety: every member may be called from any thread. The filter runs on the engine's
// worker queue; reporting runs on a global queue; the cache's collections live on its own queue.
#pragma once

#include "analytics/reporters/VODAStore.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;
class VODAMeasurement;

class VODAInAppPurchaseProductCache {
 public:
  static std::shared_ptr<VODAInAppPurchaseProductCache> sharedInstance();
  VODAInAppPurchaseProductCache();

  std::optional<VODAStoreProduct> cachedProductForProductIdentifier(const std::string& identifier);
  // Asks the store (nothing without a queue, a completion or a store; an error when no request can
  // be made), merges the answer, then runs `completion` on `queue` with the answer unchanged.
  void requestProductsWithProductIdentifiers(const std::set<std::string>& identifiers,
                                             std::shared_ptr<DispatchQueue> queue,
                                             VODAStore::ProductsCompletion completion);
  // Test support: forgets every product (the cache lives as long as the process).
  void resetForTesting();

 private:
  void merge(const std::vector<VODAStoreProduct>& products, const std::set<std::string>& invalid);

  const std::shared_ptr<DispatchQueue> lockQueue_;        // "com.duzive.dmp.measurement.iap-cache"
  std::set<std::string> invalidProductIdentifiers_;       // lockQueue_ only
  std::map<std::string, VODAStoreProduct> validProducts_; // lockQueue_ only
};

class VODAInAppPurchaseTransactionReporter
    : public std::enable_shared_from_this<VODAInAppPurchaseTransactionReporter> {
 public:
  static std::shared_ptr<VODAInAppPurchaseTransactionReporter> sharedInstance();
  ~VODAInAppPurchaseTransactionReporter();

  // Observes the store's payment queue (once); nothing without a store.
  void enableReporting();
  void disableReporting();
  bool reportingWasDisabled() const;
  bool isReportingEnabled() const;
  // Test support: stops observing, forgets that reporting was disabled and empties the shared
  // product cache.
  void resetForTesting();

  // The store's callback: through the engine's filter to updatedFilteredTransactions.
  void paymentQueueUpdatedTransactions(const std::vector<VODAPaymentTransaction>& transactions);
  void paymentQueueUpdatedFilteredTransactions(const std::vector<VODAPaymentTransaction>& transactions);
  // One "_iap" per row whose product is known with a price and a currency.
  static void reportTransactionsFromArray(const std::vector<VODAPaymentTransaction>& rows);
  // Lowercase hex MD5 of a purchased transaction's identifier; nullopt otherwise (21014-21017).
  static std::optional<std::string> transactionFingerprint(const VODAPaymentTransaction* transaction);
  // The engine's purchase filter (see the file comment); `callback` runs on a global queue.
  static void filterPurchaseTransactions(VODAMeasurement& engine,
                                         std::vector<VODAPaymentTransaction> transactions,
                                         std::function<void(std::vector<VODAPaymentTransaction>)> callback);
  // price x 1,000,000 x `quantity`, truncated towards zero; nullopt for bad text or out of range.
  static std::optional<int64_t> microsOfDecimal(const std::string& decimalText, int64_t quantity);

 private:
  mutable std::mutex mutex_;
  bool reportingEnabled_ = false;     // guarded by mutex_
  bool reportingWasDisabled_ = false; // guarded by mutex_
  uint64_t observerToken_ = 0;        // guarded by mutex_
  std::shared_ptr<VODAStore> store_;  // guarded by mutex_
};

} // namespace vod
