// VODAStore: the platform's store as the purchase reporter sees it: a payment queue that reports
// transactions to its observers, and product requests. Linux has no store: nothing registers one
// (setShared), so purchases give no "_iap"; tests register a scripted store.
//
// Thread safety: implementations may call back on any thread; setShared/shared from any thread.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vod {

enum class VODAPaymentTransactionState {
  kPurchasing = 0,
  kPurchased = 1,
  kFailed = 2,
  kRestored = 3,
  kDeferred = 4
};

struct VODAPaymentTransaction {
  VODAPaymentTransactionState state = VODAPaymentTransactionState::kPurchasing;
  std::optional<std::string> transactionIdentifier;
  std::string productIdentifier; // the payment's
  int64_t quantity = 1;          // the payment's
  int64_t errorCode = 0;
};

struct VODAStoreProduct {
  std::string productIdentifier;
  std::optional<std::string> price;        // decimal text, "0.99"
  std::optional<std::string> currencyCode; // of the price locale
  std::optional<std::string> localizedTitle;
};

class VODAStore {
 public:
  virtual ~VODAStore() = default;
  using TransactionsObserver = std::function<void(const std::vector<VODAPaymentTransaction>& transactions)>;
  // Returns a token for removeTransactionObserver (never 0).
  virtual uint64_t addTransactionObserver(TransactionsObserver observer) = 0;
  virtual void removeTransactionObserver(uint64_t token) = 0;
  using ProductsCompletion = std::function<void(
      std::vector<VODAStoreProduct> products, std::set<std::string> invalidIdentifiers, OptionalError error)>;
  // Asks for the products; false when no request can be made (the completion is then not called).
  virtual bool requestProducts(const std::set<std::string>& identifiers, ProductsCompletion completion) = 0;

  static void setShared(std::shared_ptr<VODAStore> store);
  static std::shared_ptr<VODAStore> shared();
};

} // namespace vod
