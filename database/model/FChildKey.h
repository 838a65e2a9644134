// FChildKey: the key of a child in a snapshot node, held in 24 bytes.
//
// Keys of up to 23 bytes (every push id, and the field names of what the app writes) are held in
// place, without a block of their own; longer keys are copied to the heap. A key reads as the
// std::string_view of its text, and converts to a std::string where one is needed (a copy).
//
// An immutable value once made (assignment replaces it whole); may be read from any thread.
#pragma once

#include "platform/text/Strings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vod {

class FChildKey {
 public:
  // The longest text held in place.
  static constexpr size_t kInlineCapacity = 23;

  FChildKey() noexcept { bytes_[kInlineCapacity] = 0; }
  explicit FChildKey(std::string_view text) { assign(text.data(), text.size()); }
  // Implicit, so that lookups and updates by a std::string key read as before.
  FChildKey(const std::string& text) { assign(text.data(), text.size()); }
  FChildKey(const char* text) { assign(text, std::strlen(text)); }
  FChildKey(const char* text, size_t size) { assign(text, size); }
  FChildKey(const FChildKey& other) {
    if (other.isInline()) {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    } else {
      assign(other.data(), other.size());
    }
  }
  FChildKey(FChildKey&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[kInlineCapacity] = 0; // the heap block, if any, moves along
  }
  FChildKey& operator=(const FChildKey& other) {
    if (this != &other) FChildKey(other).swap(*this);
    return *this;
  }
  FChildKey& operator=(FChildKey&& other) noexcept {
    FChildKey(std::move(other)).swap(*this);
    return *this;
  }
  ~FChildKey() {
    if (!isInline()) delete[] heapData();
  }
  void swap(FChildKey& other) noexcept {
    char spare[sizeof bytes_];
    std::memcpy(spare, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, spare, sizeof bytes_);
  }

  const char* data() const noexcept { return isInline() ? bytes_ : heapData(); }
  size_t size() const noexcept { return isInline() ? bytes_[kInlineCapacity] : heapSize(); }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  char operator[](size_t i) const noexcept { return data()[i]; }

  std::string_view view() const noexcept { return std::string_view(data(), size()); }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(data(), size()); }
  operator std::string() const { return str(); }

  // The text itself, for "%@".
  std::string description() const { return str(); }
  // The hash std::hash gives the same text as a std::string.
  uint64_t hash() const noexcept { return std::hash<std::string_view>{}(view()); }

  friend bool operator==(const FChildKey& a, const FChildKey& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const FChildKey& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const FChildKey& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const FChildKey& a, const char* b) noexcept { return a.view() == b; }
  // Writes the text to a stream (test messages, logs).
  template <typename Stream>
  friend auto operator<<(Stream& out, const FChildKey& key) -> decltype(out << std::string_view()) {
    return out << key.view();
  }
  // Byte order (not the key order of children: see FUtilities::compareKey).
  friend bool operator<(const FChildKey& a, const FChildKey& b) noexcept { return a.view() < b.view(); }

 private:
  // In place: bytes_[0, 23) the text and bytes_[23] its size. On the heap: the block's address and
  // the size in the first 16 bytes, and bytes_[23] == kOnHeap.
  static constexpr unsigned char kOnHeap = 0xFF;

  bool isInline() const noexcept { return static_cast<unsigned char>(bytes_[kInlineCapacity]) != kOnHeap; }
  char* heapData() const noexcept {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  size_t heapSize() const noexcept {
    size_t n;
    std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
    return n;
  }
  void assign(const char* text, size_t size) {
    if (size <= kInlineCapacity) {
      copyShortBytes(bytes_, text, size); // no call for the keys copied by the thousand
      bytes_[kInlineCapacity] = static_cast<char>(size);
      return;
    }
    char* block = new char[size];
    std::memcpy(block, text, size);
    std::memcpy(bytes_, &block, sizeof block);
    std::memcpy(bytes_ + sizeof block, &size, sizeof size);
    bytes_[kInlineCapacity] = static_cast<char>(kOnHeap);
  }

  alignas(8) char bytes_[kInlineCapacity + 1];
};

inline void swap(FChildKey& a, FChildKey& b) noexcept {
  a.swap(b);
}

} // namespace vod

template <> struct std::hash<vod::FChildKey> {
  size_t operator()(const vod::FChildKey& key) const noexcept { return static_cast<size_t>(key.hash()); }
};
