// Helpers shared by the UI kit's suites: a controller that records its life cycle, a temporary
// folder and captured log lines.
#pragma once

#include "platform/stores/Sandbox.h"
#include "platform/threads/LogSink.h"
#include "platform/uikit/testing/Driver.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vod::uikit {

// Every recording controller writes "<name>.<event>" into one shared journal.
class Recorder : public ViewController {
 public:
  Recorder(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {
    setTitle(name_);
  }
  void viewDidLoad() override { journal_.push_back(name_ + ".load"); }
  void viewDidAppear(bool) override { journal_.push_back(name_ + ".appear"); }
  void viewDidDisappear(bool) override { journal_.push_back(name_ + ".disappear"); }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
};

// Only the "<name>.appear" entries of a journal, in order.
inline std::vector<std::string> appearances(const std::vector<std::string>& journal) {
  std::vector<std::string> out;
  for (auto& entry : journal)
    if (entry.size() > 7 && entry.compare(entry.size() - 7, 7, ".appear") == 0)
      out.push_back(entry.substr(0, entry.size() - 7));
  return out;
}

class TempFolder {
 public:
  TempFolder() : path_(Sandbox::makeTemporaryRoot()) {}
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Captures log lines while alive.
class LogCapture {
 public:
  LogCapture() { LogSink::startCapture(); }
  ~LogCapture() { LogSink::stopCapture(); }
  // Lines that contain `fragment`.
  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (auto& line : LogSink::captured())
      if (line.text.find(fragment) != std::string::npos) ++n;
    return n;
  }
};

} // namespace vod::uikit
