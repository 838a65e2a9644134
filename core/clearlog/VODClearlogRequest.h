// VODClearlogRequest: one stored log file waiting to be sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vod {

struct VODClearlogRequest {
  int32_t logSource = 0;
  std::string account; // the account name (folder name with its escapes removed)
  std::filesystem::path path;

  VODClearlogRequest(int32_t logSource, std::string account, std::filesystem::path path)
      : logSource(logSource), account(std::move(account)), path(std::move(path)) {}
};

} // namespace vod
