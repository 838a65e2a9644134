// The named record functions of a message type ("family"): <Class>InitMessageInfo,
// <Class>DeallocMessageField, <Class>FreeMessageInfo, <Class>CopyMessageInfo, <Class>Decode and
// <Class>Encode, each the generic function of NANOMessageType.h / NANOCodec.h bound to the
// class's type table.
#pragma once

#include "core/nano/NANOCodec.h"
#include "core/nano/NANOMessageType.h"

#include <cstddef>
#include <cstdint>

// Gives a message class its six record functions under fixed names and ties them to the class's
// field table. NANO_DECLARE_MESSAGE_FAMILY declares the functions, NANO_MESSAGE_TYPE puts the
// addresses of four of them into a NANOMessageType, and NANO_DEFINE_MESSAGE_FAMILY writes bodies
// that hand that type to the generic functions. The declarations have to come first, because the
// type refers to the functions and their bodies refer back to the type. Decode and Encode are not
// stored in the type, so they are reached by name.
#define NANO_DECLARE_MESSAGE_FAMILY(Class)                                                                   \
  bool Class##InitMessageInfo(::vod::NANOMessageInfo* info);                                                 \
  bool Class##DeallocMessageField(::vod::NANOMessageInfo* info, int32_t index);                              \
  bool Class##FreeMessageInfo(::vod::NANOMessageInfo* info);                                                 \
  bool Class##CopyMessageInfo(::vod::NANOMessageInfo** destination, const ::vod::NANOMessageInfo* source);   \
  bool Class##Decode(const uint8_t* buffer, size_t length, ::vod::NANOMessageInfo* info);                    \
  uint32_t Class##Encode(const ::vod::NANOMessageInfo* info, uint8_t** output);

// Class is a bare token pasted in front of each name, so Foo gives FooInitMessageInfo, while type
// is an expression naming the class's NANOMessageType, which must be declared before this point.
// The bodies are ordinary functions, not inline ones: expand the macro in one source file per
// class, or the linker sees duplicate definitions. Expand it in the same namespace as the
// declaration too, since otherwise it defines different functions and the declared ones stay
// undefined. The ::vod:: prefixes let both macros work from other namespaces.
#define NANO_DEFINE_MESSAGE_FAMILY(Class, type)                                                              \
  bool Class##InitMessageInfo(::vod::NANOMessageInfo* info) {                                                \
    return ::vod::NANOInitMessageInfo(type, info);                                                           \
  }                                                                                                          \
  bool Class##DeallocMessageField(::vod::NANOMessageInfo* info, int32_t index) {                             \
    return ::vod::NANODeallocMessageField(type, info, index);                                                \
  }                                                                                                          \
  bool Class##FreeMessageInfo(::vod::NANOMessageInfo* info) {                                                \
    return ::vod::NANOFreeMessageInfo(type, info);                                                           \
  }                                                                                                          \
  bool Class##CopyMessageInfo(::vod::NANOMessageInfo** destination, const ::vod::NANOMessageInfo* source) {  \
    return ::vod::NANOCopyMessageInfo(type, destination, source);                                            \
  }                                                                                                          \
  bool Class##Decode(const uint8_t* buffer, size_t length, ::vod::NANOMessageInfo* info) {                   \
    return ::vod::NANODecodeMessage(type, buffer, length, info);                                             \
  }                                                                                                          \
  uint32_t Class##Encode(const ::vod::NANOMessageInfo* info, uint8_t** output) {                             \
    return ::vod::NANOEncodeMessage(type, info, output);                                                     \
  }

// The NANOMessageType of a class whose family was declared with NANO_DECLARE_MESSAGE_FAMILY; an
// optional last argument is the type's NANODuplicateStrings rule.
#define NANO_MESSAGE_TYPE(Class, name, table, ...)                                                           \
  ::vod::NANOMakeMessageType(name, table, Class##InitMessageInfo, Class##DeallocMessageField,                \
                             Class##CopyMessageInfo, Class##FreeMessageInfo __VA_OPT__(, ) __VA_ARGS__)
