// The local backend in this process with the app's bundle beside it, for the suites that start the
// app (or a peer program of it) on that backend. Header-only; the including target defines
// APP_INFO_PLIST, the app's Info.plist.
#pragma once

#include "backend/Backend.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace vod::app::testing {

// Starts the backend on `root` / "backend" (accounts and the realtime database on, the app's access
// rules if `appRules`) into `backend`, and lays the app's bundle, "Tavorin_Quilo.app" in `root`,
// with its Info.plist and the backend's client configuration; `bundle` is its path.
inline void startBackendWithBundle(const std::filesystem::path& root, bool appRules,
                                   std::unique_ptr<backend::Backend>& backend,
                                   std::filesystem::path& bundle) {
  backend::BackendOptions options;
  options.dataDir = root / "backend";
  options.accounts = true;
  options.realtimeDatabase = true;
  options.appRules = appRules;
  options.passwordHashCost.log2N = 10;
  backend = std::make_unique<backend::Backend>(options);
  OptionalError error = backend->start();
  ASSERT_FALSE(error) << error->description();
  bundle = root / "Tavorin_Quilo.app";
  std::filesystem::create_directories(bundle);
  std::filesystem::copy_file(APP_INFO_PLIST, bundle / "Info.plist");
  std::filesystem::copy_file(backend->clientConfigFile(), bundle / "DuziveService-Info.plist");
}

} // namespace vod::app::testing
