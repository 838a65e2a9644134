/*
 * Decides whether the process counts as a store install, using the build setting, the machine
 * name, entries under the main bundle and the load commands of the running executable.
 * isFromAppStore ties these checks together, and the order of its tests settles the answer. The
 * machine name and the encryption result are worked out once per process, while the folder and
 * receipt checks look at the file system on each call.
 */
#include "core/VODAppEnvironmentUtil.h"

#include "platform/application/Application.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Strings.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace vod {

namespace {

// -1: no override; 0 or 1: the override.
std::atomic<int> gStoreBuildOverride{-1};

// A read that would pass the end yields 0 instead of failing, so a truncated image ends up with a
// zero magic, file type or crypt id, which the parser treats as not encrypted.
uint32_t readU32(std::span<const uint8_t> b, size_t at, bool bigEndian) {
  if (at + 4 > b.size()) return 0;
  if (bigEndian)
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
  return (uint32_t{b[at + 3]} << 24) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at];
}

constexpr uint32_t kMagic64 = 0xfeedfacf;
constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kFileTypeExecute = 2;
constexpr uint32_t kEncryptionInfo64 = 0x2C;
constexpr uint32_t kEncryptionInfo32 = 0x21;

// The static initialiser runs once, even when several threads ask at the same time. A link that
// cannot be resolved gives false for the rest of the process.
bool executableEncrypted() {
  static const bool encrypted = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    std::ifstream in(exe, std::ios::binary);
    // The header and load commands sit at the front of the image; 64 KiB is far more than they take.
    std::vector<uint8_t> head(64 * 1024);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // Keeps only the bytes really read. A file that cannot be opened leaves the buffer empty, its
    // magic reads as 0 and the answer is false.
    head.resize(static_cast<size_t>(in.gcount()));
    return VODAppEnvironmentUtil::isExecutableImageEncrypted(head);
  }();
  return encrypted;
}

} // namespace

bool VODAppEnvironmentUtil::isExecutableImageEncrypted(std::span<const uint8_t> image) {
  uint32_t magic = readU32(image, 0, false);
  bool swapped = false;
  // The byte order in which the magic matches is the one used for every later field.
  if (magic != kMagic64 && magic != kMagic32) {
    magic = readU32(image, 0, true);
    swapped = true;
    if (magic != kMagic64 && magic != kMagic32) return false;
  }
  bool is64 = magic == kMagic64;
  uint32_t fileType = readU32(image, 12, swapped);
  if (fileType != kFileTypeExecute) return false;
  uint32_t commandCount = readU32(image, 16, swapped);
  // Load commands start right after the header, which takes 32 bytes in a 64-bit image and 28 in a
  // 32-bit one.
  size_t offset = is64 ? 32 : 28;
  uint32_t wanted = is64 ? kEncryptionInfo64 : kEncryptionInfo32;
  for (uint32_t i = 0; i < commandCount; ++i) {
    // Ends the walk at the end of the data, however large the command count claims to be. With a
    // first command of 72 bytes in a 64-bit image, the second is looked for at offset 104.
    if (offset + 8 > image.size()) return false;
    uint32_t cmd = readU32(image, offset, swapped);
    uint32_t size = readU32(image, offset + 4, swapped);
    // The crypt id follows four 4-byte fields: command, size, crypt offset and crypt size.
    if (cmd == wanted) return readU32(image, offset + 16, swapped) != 0;
    if (size < 8) return false; // a malformed command would loop for ever
    offset += size;
  }
  return false;
}

std::optional<std::string> VODAppEnvironmentUtil::deviceModel() {
  // Never destroyed: logging threads may still ask while the process exits.
  static const auto* model = new std::optional<std::string>([]() -> std::optional<std::string> {
    std::string machine = ProcessInfo::machine(); // empty when the system cannot say
    if (machine.empty()) return std::nullopt;
    return machine;
  }());
  return *model;
}

// Goes by the machine name alone, so any x86 machine counts as a simulator; an unknown model does
// not.
bool VODAppEnvironmentUtil::isSimulator() {
  auto model = deviceModel();
  return model && (*model == "x86_64" || *model == "i386");
}

std::string VODAppEnvironmentUtil::systemVersion() {
  return ProcessInfo::systemVersion();
}

bool VODAppEnvironmentUtil::isAppExtension() {
  return endsWith(Bundle::main()->bundlePath().string(), ".appex");
}

std::shared_ptr<Application> VODAppEnvironmentUtil::sharedApplication() {
  if (isAppExtension()) return nullptr;
  return Application::shared();
}

bool VODAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  // A store receipt lives at <bundle>/StoreKit/receipt, or sandboxReceipt in development.
  std::error_code ec;
  return std::filesystem::exists(Bundle::main()->bundlePath() / "StoreKit" / "sandboxReceipt", ec);
}

bool VODAppEnvironmentUtil::hasEmbeddedMobileProvision() {
  return !Bundle::main()->pathForResource("embedded", "mobileprovision").empty();
}

bool VODAppEnvironmentUtil::hasSCInfoFolder() {
  std::error_code ec;
  return std::filesystem::exists(Bundle::main()->bundlePath() / "SC_Info", ec);
}

bool VODAppEnvironmentUtil::isStoreBuild() {
  int override = gStoreBuildOverride.load();
  // An override of 0 also wins, so a test can get false while VOD_STORE_BUILD is defined.
  if (override >= 0) return override == 1;
#ifdef VOD_STORE_BUILD
  return true;
#else
  return false;
#endif
}

void VODAppEnvironmentUtil::setStoreBuildForTesting(std::optional<bool> storeBuild) {
  gStoreBuildOverride.store(storeBuild ? (*storeBuild ? 1 : 0) : -1);
}

// A store build is accepted before the simulator test can refuse it. An encrypted executable
// counts only when neither a sandbox receipt nor an embedded profile is found.
bool VODAppEnvironmentUtil::isFromAppStore() {
  if (isStoreBuild()) return true;
  if (isSimulator()) return false;
  if (hasSCInfoFolder()) return true;
  if (!executableEncrypted()) return false;
  if (isAppStoreReceiptSandbox()) return false;
  return !hasEmbeddedMobileProvision();
}

} // namespace vod
