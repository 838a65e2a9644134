// Writing and reading back a 2 KiB value through the authentication keychain (file store: flock,
// property-list encoding, private-file checks, atomic replace) against the raw system calls that
// make the same durable replace: a temporary file written, fsynced and renamed, then read back.
#include "auth/VODAuthKeychain.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace vod;

const Bytes& value() {
  static const Bytes* bytes = [] {
    auto* b = new Bytes(2048);
    for (size_t i = 0; i < b->size(); ++i) (*b)[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
  }();
  return *bytes;
}

struct Folder {
  Folder() : path(Sandbox::makeTemporaryRoot()) {}
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

void BM_AuthKeychainWriteRead(benchmark::State& state) {
  Folder folder;
  VODAuthKeychain keychain("rivudiza_auth_bench", std::make_shared<FileKeychain>(folder.path / "keychain"));
  for (auto _ : state) {
    if (keychain.setData(value(), "user")) state.SkipWithError("write failed");
    auto read = keychain.dataForKey("user");
    if (!read.ok() || !read.value() || read.value()->size() != value().size())
      state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
}
BENCHMARK(BM_AuthKeychainWriteRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same bytes made durable with mkstemp + write + fsync + rename + folder fsync, then
// read back with open + read.
void BM_RawTempFileFsyncRenameRead(benchmark::State& state) {
  Folder folder;
  std::string target = (folder.path / "item").string();
  std::string pattern = (folder.path / ".item.XXXXXX").string();
  std::vector<uint8_t> buffer(4096);
  for (auto _ : state) {
    std::string temp = pattern;
    int fd = ::mkstemp(temp.data());
    if (fd < 0 || ::write(fd, value().data(), value().size()) != static_cast<ssize_t>(value().size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("write failed");
    }
    int dir = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir);
    ::close(dir);
    int in = ::open(target.c_str(), O_RDONLY);
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    ::close(in);
    if (n != 2048) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
}
BENCHMARK(BM_RawTempFileFsyncRenameRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
