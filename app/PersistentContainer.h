// PersistentContainer: the app's local data store, by name ("Tavorin_Quilo"). The app keeps
// nothing in it: it has no model and opens no file, so loading succeeds and its view context never
// has changes; saving such a context writes nothing.
//
// Thread safety: main queue only, like the delegate that owns it.
#pragma once

#include "platform/text/Error.h"

#include <functional>
#include <memory>
#include <string>

namespace vod::app {

inline constexpr char kPersistentContainerName[] = "Tavorin_Quilo";

class ManagedObjectContext {
 public:
  bool hasChanges() const { return false; }
  // Writes the changes; nothing to write here.
  OptionalError save() { return std::nullopt; }
};

class PersistentContainer {
 public:
  explicit PersistentContainer(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Opens the stores and calls `handler` once per store with its outcome: the one in-memory store
  // always opens.
  void loadPersistentStores(const std::function<void(OptionalError)>& handler);
  bool storesLoaded() const { return loaded_; }
  ManagedObjectContext& viewContext() { return viewContext_; }

 private:
  std::string name_;
  bool loaded_ = false;
  ManagedObjectContext viewContext_;
};

} // namespace vod::app
