/*
 * Carries store purchases from the payment-queue observer to logged "_iap" events. A batch goes
 * from the store's callback through the engine's filter to a global queue; if one of its products
 * is not cached, it waits there for a store request before it is priced and logged. Product data
 * reaches the pricing step through the shared cache, not as arguments, so an answer must be merged
 * before its completion runs. Reporter state sits behind a mutex, cache state on a serial queue,
 * and a store must be set before reporting is enabled.
 */
#include "analytics/reporters/VODAInAppPurchaseTransactionReporter.h"

#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/model/VODAValue.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODADatabase.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {
namespace {

constexpr size_t kProductCacheLimit = 100;

struct StoreSlot {
  std::mutex mutex;
  std::shared_ptr<VODAStore> store; // guarded by mutex
};

StoreSlot& storeSlot() {
  static StoreSlot* slot = new StoreSlot; // used until the process ends
  return *slot;
}

} // namespace

void VODAStore::setShared(std::shared_ptr<VODAStore> store) {
  std::lock_guard lock(storeSlot().mutex);
  storeSlot().store = std::move(store);
}

std::shared_ptr<VODAStore> VODAStore::shared() {
  std::lock_guard lock(storeSlot().mutex);
  return storeSlot().store;
}

// ---- Product cache.

std::shared_ptr<VODAInAppPurchaseProductCache> VODAInAppPurchaseProductCache::sharedInstance() {
  static const auto shared = std::make_shared<VODAInAppPurchaseProductCache>();
  return shared;
}

VODAInAppPurchaseProductCache::VODAInAppPurchaseProductCache()
    : lockQueue_(DispatchQueue::serial("com.duzive.dmp.measurement.iap-cache")) {}

std::optional<VODAStoreProduct>
VODAInAppPurchaseProductCache::cachedProductForProductIdentifier(const std::string& identifier) {
  std::optional<VODAStoreProduct> product;
  // The lookup shares the serial queue with merge, so it sees an answer either whole or not at
  // all. The product is copied out because a later merge may erase the entry.
  lockQueue_->sync([&] {
    auto it = validProducts_.find(identifier);
    if (it != validProducts_.end()) product = it->second;
  });
  return product;
}

// Must run on lockQueue_, as it takes no lock itself. The newest answer wins: a product returned
// now leaves the invalid set, and an identifier refused now leaves the product map.
void VODAInAppPurchaseProductCache::merge(const std::vector<VODAStoreProduct>& products,
                                          const std::set<std::string>& invalid) {
  for (const auto& product : products) validProducts_[product.productIdentifier] = product;
  for (const auto& identifier : invalid) validProducts_.erase(identifier);
  invalidProductIdentifiers_.insert(invalid.begin(), invalid.end());
  for (const auto& product : products) invalidProductIdentifiers_.erase(product.productIdentifier);
  // Both collections count towards the limit, and going over it drops all but the current answer:
  // 98 entries plus 3 new ones make 101, so only those 3 remain.
  if (validProducts_.size() + invalidProductIdentifiers_.size() > kProductCacheLimit) {
    validProducts_.clear();
    for (const auto& product : products) validProducts_[product.productIdentifier] = product;
    invalidProductIdentifiers_ = invalid;
  }
}

void VODAInAppPurchaseProductCache::resetForTesting() {
  lockQueue_->sync([&] {
    validProducts_.clear();
    invalidProductIdentifiers_.clear();
  });
}

void VODAInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    const std::set<std::string>& identifiers, std::shared_ptr<DispatchQueue> queue,
    VODAStore::ProductsCompletion completion) {
  if (!queue || !completion) return;
  std::shared_ptr<VODAStore> store = VODAStore::shared();
  auto answer = [this, queue, completion](std::vector<VODAStoreProduct> products,
                                          std::set<std::string> invalid, OptionalError error) {
    // Products without an identifier are left out of the answer.
    std::erase_if(products, [](const VODAStoreProduct& p) { return p.productIdentifier.empty(); });
    // merge copies from the lists before they are moved on to the caller's queue, so a completion
    // that reads the cache sees the merged state. An error does not stop the merge.
    lockQueue_->async([this, queue, completion, products = std::move(products), invalid = std::move(invalid),
                       error = std::move(error)]() mutable {
      merge(products, invalid);
      queue->async([completion, products = std::move(products), invalid = std::move(invalid),
                    error = std::move(error)]() mutable {
        completion(std::move(products), std::move(invalid), error);
      });
    });
  };
  // No store and a refused request end alike: the completion still runs, on the caller's queue,
  // with empty lists and error 1.
  if (!store || !store->requestProducts(identifiers, answer)) {
    queue->async([completion] { completion({}, {}, voda_errorWithCode(1, "Invalid product identifiers.")); });
  }
}

// ---- Reporter.

std::shared_ptr<VODAInAppPurchaseTransactionReporter> VODAInAppPurchaseTransactionReporter::sharedInstance() {
  static const auto shared = std::make_shared<VODAInAppPurchaseTransactionReporter>();
  return shared;
}

VODAInAppPurchaseTransactionReporter::~VODAInAppPurchaseTransactionReporter() {
  disableReporting();
}

void VODAInAppPurchaseTransactionReporter::enableReporting() {
  std::shared_ptr<VODAStore> store = VODAStore::shared();
  if (!store) return;
  std::lock_guard lock(mutex_);
  if (reportingEnabled_) return;
  // The reporter holds the store through store_, so a strong reference in the store's callback
  // could keep both alive and the destructor from unregistering. weak_from_this needs an object
  // owned by a shared_ptr, as sharedInstance makes it.
  std::weak_ptr<VODAInAppPurchaseTransactionReporter> weak = weak_from_this();
  observerToken_ =
      store->addTransactionObserver([weak](const std::vector<VODAPaymentTransaction>& transactions) {
        if (auto self = weak.lock()) self->paymentQueueUpdatedTransactions(transactions);
      });
  store_ = std::move(store);
  reportingEnabled_ = true;
}

void VODAInAppPurchaseTransactionReporter::disableReporting() {
  std::shared_ptr<VODAStore> store;
  uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    // Recorded even when reporting is not running, so that a call before the engine starts keeps
    // the start-up code from enabling it. enableReporting does not clear this flag.
    reportingWasDisabled_ = true;
    if (!reportingEnabled_) return;
    reportingEnabled_ = false;
    // Takes the store that issued the token, which may no longer be the shared one. It is called
    // after the lock is released, so a store that calls back into the reporter cannot block on
    // mutex_.
    store = std::move(store_);
    token = std::exchange(observerToken_, 0);
  }
  if (store) store->removeTransactionObserver(token);
}

void VODAInAppPurchaseTransactionReporter::resetForTesting() {
  // disableReporting locks mutex_ itself and sets the flag cleared below, so it must come first
  // and outside the lock.
  disableReporting();
  VODAInAppPurchaseProductCache::sharedInstance()->resetForTesting();
  std::lock_guard lock(mutex_);
  reportingWasDisabled_ = false;
}

bool VODAInAppPurchaseTransactionReporter::reportingWasDisabled() const {
  std::lock_guard lock(mutex_);
  return reportingWasDisabled_;
}

bool VODAInAppPurchaseTransactionReporter::isReportingEnabled() const {
  std::lock_guard lock(mutex_);
  return reportingEnabled_;
}

void VODAInAppPurchaseTransactionReporter::paymentQueueUpdatedTransactions(
    const std::vector<VODAPaymentTransaction>& transactions) {
  std::shared_ptr<VODAMeasurement> engine =
      VODAMeasurement::hasSharedInstance() ? VODAMeasurement::sharedInstance() : nullptr;
  if (!engine) return;
  std::weak_ptr<VODAInAppPurchaseTransactionReporter> weak = weak_from_this();
  filterPurchaseTransactions(*engine, transactions, [weak](std::vector<VODAPaymentTransaction> passed) {
    if (auto self = weak.lock()) self->paymentQueueUpdatedFilteredTransactions(passed);
  });
}

void VODAInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    const std::vector<VODAPaymentTransaction>& transactions) {
  std::vector<VODAPaymentTransaction> rows;
  std::set<std::string> missing;
  auto cache = VODAInAppPurchaseProductCache::sharedInstance();
  for (const auto& transaction : transactions) {
    // Repeats the state check because the filter passes transactions of every state when
    // de-duplication is off.
    if (transaction.state != VODAPaymentTransactionState::kPurchased || transaction.productIdentifier.empty())
      continue;
    if (!cache->cachedProductForProductIdentifier(transaction.productIdentifier))
      missing.insert(transaction.productIdentifier);
    rows.push_back(transaction);
  }
  if (rows.empty()) return;
  // One missing product holds back the whole batch: with A cached and B not, only B is requested,
  // but both rows are reported after the answer. The completion also runs on an error; rows whose
  // product is still unknown are then skipped by reportTransactionsFromArray.
  if (!missing.empty()) {
    cache->requestProductsWithProductIdentifiers(
        missing, DispatchQueue::global(),
        [rows](std::vector<VODAStoreProduct>, std::set<std::string>, OptionalError) {
          reportTransactionsFromArray(rows);
        });
    return;
  }
  DispatchQueue::global()->async([rows] { reportTransactionsFromArray(rows); });
}

// Works on integers, since binary floating point cannot hold a price such as 1.99 exactly. For
// "1.99" and quantity 2, digits is 199 and scale is 2; 199 x 2 x 1,000,000 / 100 gives 3,980,000.
std::optional<int64_t> VODAInAppPurchaseTransactionReporter::microsOfDecimal(const std::string& decimalText,
                                                                             int64_t quantity) {
  // Exact: the digits as a 128-bit integer with their scale, times the quantity and a million.
  std::string_view text = decimalText;
  bool negative = !text.empty() && text.front() == '-';
  if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
  __int128 digits = 0;
  int scale = 0;
  bool point = false, any = false;
  for (char c : text) {
    // Accepts one point at any position, so ".5" and "1." both parse; a second point falls through
    // to the digit test and fails.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    any = true;
    if (digits > (static_cast<__int128>(1) << 100)) return std::nullopt;
    digits = digits * 10 + (c - '0');
    if (point) ++scale;
  }
  if (!any) return std::nullopt;
  __int128 value = digits * quantity;
  if (quantity != 0 && value / quantity != digits) return std::nullopt;
  value *= 1'000'000;
  // Scaling up before dividing keeps the six decimals a micro amount can express: "0.0000019"
  // becomes 19,000,000, and seven divisions leave 1.
  for (int i = 0; i < scale; ++i) value /= 10; // truncation towards zero
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(value);
}

void VODAInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<VODAPaymentTransaction>& rows) {
  auto cache = VODAInAppPurchaseProductCache::sharedInstance();
  for (const auto& row : rows) {
    std::optional<VODAStoreProduct> product = cache->cachedProductForProductIdentifier(row.productIdentifier);
    if (!product || !product->price || !product->currencyCode) continue; // an unknown product: no event
    std::optional<int64_t> price = microsOfDecimal(*product->price, 1);
    // price is for one unit and value for the whole quantity: "0.99" bought three times gives
    // 990,000 and 2,970,000. If either fails to convert, the row gives no event.
    std::optional<int64_t> value = microsOfDecimal(*product->price, row.quantity);
    if (!price || !value) continue;
    VODAObjectParameters parameters{{"product_id", VODAObject(VODAValue(row.productIdentifier))},
                                    {"quantity", VODAObject(VODAValue(row.quantity))},
                                    {"price", VODAObject(VODAValue(*price))},
                                    {"value", VODAObject(VODAValue(*value))},
                                    {"currency", VODAObject(VODAValue(*product->currencyCode))}};
    if (product->localizedTitle)
      parameters.emplace_back("product_name", VODAObject(VODAValue(*product->localizedTitle)));
    VODAInterfaceHooks::logInternalEventWithOrigin("auto", "_iap", parameters);
  }
}

std::optional<std::string>
VODAInAppPurchaseTransactionReporter::transactionFingerprint(const VODAPaymentTransaction* transaction) {
  if (!transaction) {
    VODALog(2, 21014, "Transaction is nil");
    return std::nullopt;
  }
  if (transaction->state != VODAPaymentTransactionState::kPurchased) return std::nullopt;
  if (!transaction->transactionIdentifier) {
    VODALog(2, 21015, "Transaction identifier is nil. Code", transaction->errorCode);
    return std::nullopt;
  }
  const std::string& identifier = *transaction->transactionIdentifier;
  if (identifier.empty()) {
    VODALog(2, 21016, "Transaction identifier is empty. Code", transaction->errorCode);
    return std::nullopt;
  }
  // Matches identifiers made only of zeroes and dashes, such as "0000-0000". With a fingerprint,
  // separate purchases carrying the same blank identifier would look like duplicates.
  if (identifier.find_first_not_of("0-") == std::string::npos) {
    VODALog(2, 21017, "Transaction identifier is only zeroes. Code", transaction->errorCode);
    return std::nullopt;
  }
  return voda_MD5String(identifier);
}

// Calls back asynchronously on both paths, even when nothing passed. A purchase that cannot be
// checked goes on, so a failure here can cause a double report but not a lost purchase.
void VODAInAppPurchaseTransactionReporter::filterPurchaseTransactions(
    VODAMeasurement& engine, std::vector<VODAPaymentTransaction> transactions,
    std::function<void(std::vector<VODAPaymentTransaction>)> callback) {
  std::shared_ptr<VODARemoteConfig> settings = engine.engineRemoteConfig();
  if (!settings || !settings->dedupePurchasesEnabled()) {
    DispatchQueue::global()->async(
        [transactions = std::move(transactions), callback = std::move(callback)] { callback(transactions); });
    return;
  }
  engine.scheduleOnWorkerQueue([&engine, transactions = std::move(transactions),
                                callback = std::move(callback)] {
    std::vector<VODAPaymentTransaction> passed;
    std::shared_ptr<VODADatabase> database = engine.database();
    for (const auto& transaction : transactions) {
      if (transaction.state != VODAPaymentTransactionState::kPurchased) continue;
      std::optional<std::string> fingerprint = transactionFingerprint(&transaction);
      if (!fingerprint || fingerprint->empty() || !database) {
        VODALog(
            1, 23139,
            "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. Product ID",
            transaction.productIdentifier);
        passed.push_back(transaction);
        continue;
      }
      Error error;
      // Tests and stores in one call: nullopt means the check failed, true that the fingerprint
      // was new, false that it was already there. Of two rows with the same identifier in one
      // batch, the first passes and the second is dropped.
      std::optional<bool> inserted = database->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error);
      if (!inserted) {
        VODALog(1, 23140,
                "Failed to save purchase fingerprint. Purchase will not be checked for "
                "duplicates. Product ID, error",
                transaction.productIdentifier, error);
        passed.push_back(transaction);
      } else if (*inserted) {
        passed.push_back(transaction);
      } else {
        VODALog(4, 23141, "Purchase is a duplicate and will not be reported. Product ID",
                transaction.productIdentifier);
      }
    }
    // Leaves the worker queue before calling back, so the engine's queue is not held up by the
    // cache lookups and event logging that follow.
    DispatchQueue::global()->async([passed = std::move(passed), callback] { callback(passed); });
  });
}

} // namespace vod
