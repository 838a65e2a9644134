// Message objects of the nano runtime.
//
// `NANOMessageBase` is the interface every message class implements: its type's name
// (`messageID`, the same pointer as the record's `messageName`), the record it owns, and the type's
// record functions. Callers read and write fields through the accessors of NANOAccessors.h, by
// field index.
//
// `NANOMessageOf<Derived>` implements the interface for a message class from its type table; a
// message class only names its table:
//
//   class CLRPBLogRequest final : public NANOMessageOf<CLRPBLogRequest> {
//    public:
//     static const NANOMessageType& staticMessageType();
//     ...
//   };
//
// Objects are created by the static factories `initWithMessageInfo` (an empty message, or a deep
// copy of a record of the same type) and `initWithBuffer` (decoded bytes); both return nullptr on
// failure. An object owns its record and frees it when destroyed; it cannot be copied (make a copy
// with `initWithMessageInfo(other->messageInfo())`).
//
// Thread safety: none; a message is used by one thread at a time.
#pragma once

#include "core/nano/NANOMessageType.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vod {

class NANOMessageBase {
 public:
  virtual ~NANOMessageBase() = default;

  // The message type's name; the same pointer as the record's `messageName`.
  virtual const char* messageID() const = 0;
  // The record this object owns; never NULL for an object made by the factories.
  virtual NANOMessageInfo* messageInfo() const = 0;
  virtual NANOInitMessageInfoFn initMessageInfoFn() const = 0;
  virtual NANODeallocMessageFieldFn deallocMessageFieldFn() const = 0;
  virtual NANOCopyMessageInfoFn copyMessageInfoFn() const = 0;
  // The type table the accessors check field indexes and sub-message types against.
  virtual const NANOMessageType& messageType() const = 0;

  // The encoded message. nullopt when encoding failed (the failure was reported); an empty vector
  // for a message with no field present.
  virtual std::optional<std::vector<uint8_t>> protoBuffer() const = 0;
};

class NANOMessage : public NANOMessageBase {
 public:
  NANOMessage(const NANOMessage&) = delete;
  NANOMessage& operator=(const NANOMessage&) = delete;
  ~NANOMessage() override;

  const char* messageID() const override { return type_.name; }
  NANOMessageInfo* messageInfo() const override { return info_; }
  NANOInitMessageInfoFn initMessageInfoFn() const override { return type_.initMessageInfo; }
  NANODeallocMessageFieldFn deallocMessageFieldFn() const override { return type_.deallocMessageField; }
  NANOCopyMessageInfoFn copyMessageInfoFn() const override { return type_.copyMessageInfo; }
  const NANOMessageType& messageType() const override { return type_; }
  std::optional<std::vector<uint8_t>> protoBuffer() const override;

 protected:
  // Adopts `info`, an initialised record of `type`.
  NANOMessage(const NANOMessageType& type, NANOMessageInfo* info) : type_(type), info_(info) {}

  // A new record of `type`: empty for NULL `info`, else a deep copy of it. NULL when `info` is of
  // another type or memory runs out.
  static NANOMessageInfo* recordFromMessageInfo(const NANOMessageType& type, const NANOMessageInfo* info);
  // A new record of `type` decoded from `data`; NULL (after reporting) when decoding fails.
  static NANOMessageInfo* recordFromBuffer(const NANOMessageType& type, std::span<const uint8_t> data);

 private:
  const NANOMessageType& type_;
  NANOMessageInfo* info_;
};

template <class Derived> class NANOMessageOf : public NANOMessage {
 public:
  // An empty message for NULL; else a deep copy of `info`, which must be a record of this type.
  static std::shared_ptr<Derived> initWithMessageInfo(const NANOMessageInfo* info = nullptr) {
    return adopt(recordFromMessageInfo(Derived::staticMessageType(), info));
  }
  // The message decoded from `data`, or nullptr when it does not decode.
  static std::shared_ptr<Derived> initWithBuffer(std::span<const uint8_t> data) {
    return adopt(recordFromBuffer(Derived::staticMessageType(), data));
  }

 protected:
  explicit NANOMessageOf(NANOMessageInfo* info) : NANOMessage(Derived::staticMessageType(), info) {}

 private:
  static std::shared_ptr<Derived> adopt(NANOMessageInfo* info) {
    if (info == nullptr) return nullptr;
    return std::shared_ptr<Derived>(new Derived(info));
  }
};

} // namespace vod
