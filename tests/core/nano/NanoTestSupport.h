// Helpers shared by the nano runtime suites: capture of failure lines, filling every field of a
// message, and field-by-field comparison with the full protocol-buffer library's view.
#pragma once

#include "core/nano/NANOAccessors.h"
#include "core/nano/NANOLog.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vod::nanotest {

// Collects the runtime's failure lines while alive.
class FailureCapture {
 public:
  // The sink captures a bare `this`, so the object must stay at one address until its destructor
  // runs. The sink it displaces is kept in previous_ and is not passed the lines meanwhile.
  FailureCapture() {
    previous_ = NANOSetFailureSink([this](NANOFailureChannel channel, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      (channel == NANOFailureChannel::kLog ? logged_ : printed_).emplace_back(line);
    });
  }
  // Puts back the sink that was there before. Nested captures therefore have to end in reverse
  // order of creation; otherwise the sink of an ended capture could be installed again with a
  // dangling `this`.
  ~FailureCapture() { NANOSetFailureSink(std::move(previous_)); }

  std::vector<std::string> logged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logged_;
  }
  std::vector<std::string> printed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return printed_;
  }
  // Matches a whole line, not a part of one, and looks at the printed channel alone. The search
  // runs on the copy from printed(), with the lock already released.
  bool printedLine(const std::string& line) const {
    auto lines = printed();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logged_.empty() && printed_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> logged_;
  std::vector<std::string> printed_;
  NANOFailureSink previous_;
};

inline std::vector<uint8_t> bytesOf(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline bool isRepeatedFlags(int32_t flags) {
  return (flags & kNANOFlagRepeated) != 0;
}

// The descriptor type of the full library's messages, named through a message type so that these
// helpers need only the generated headers.
template <typename Message>
using FieldDescriptorOf = std::remove_cv_t<
    std::remove_pointer_t<decltype(std::declval<const Message&>().GetDescriptor()->field(0))>>;

// Compares a runtime record with a message of the full library, field by field through its tags.
template <typename Message>
void expectSameAsReflection(const NANOMessageType& type, const NANOMessageInfo* info, const Message& message,
                            const std::string& path = "") {
  using FieldDescriptor = FieldDescriptorOf<Message>;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  // With equal counts and a match for each tag below, a field missing on either side is noticed.
  // An ASSERT leaves just the current call, so after a fatal mismatch in a nested message the
  // outer fields are still compared.
  ASSERT_EQ(descriptor->field_count(), type.fieldCount) << path << type.name;
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    const NANOFieldInfo& field = type.fields[i];
    // Fields are paired by tag, not by position, so the runtime table and the descriptor may list
    // them in different orders.
    const FieldDescriptor* fd = descriptor->FindFieldByNumber(static_cast<int>(field.tag));
    ASSERT_NE(fd, nullptr) << path << field.name;
    std::string where = path + type.name + "." + field.name;
    EXPECT_EQ(fd->name(), field.name) << where;
    EXPECT_EQ(fd->is_repeated(), isRepeatedFlags(field.flags)) << where;

    // Takes a pointer to one value. An index of -1 stands for a singular field, and 0 or more
    // picks an element of a repeated one.
    auto compareValue = [&](const void* value, int index) {
      // Both getters come in as lambdas so that just the fitting one runs: the library's
      // reflection aborts when a singular getter is used on a repeated field, or the reverse.
      auto get = [&](auto single, auto repeated) { return index < 0 ? single() : repeated(); };
      if (field.flags & kNANOFlagMessage) {
        const auto& sub = index < 0 ? reflection->GetMessage(message, fd)
                                    : reflection->GetRepeatedMessage(message, fd, index);
        expectSameAsReflection(*field.messageType, static_cast<const NANOMessageInfo*>(value), sub,
                               where + ">");
        return;
      }
      if (field.flags & (kNANOFlagString | kNANOFlagBytes)) {
        // The length comes from count, not from a terminator, so bytes such as 00 FF 10 from
        // fillReflection compare in full.
        const auto* array = static_cast<const NANOArray*>(value);
        std::string ours(static_cast<const char*>(array->data), array->count);
        std::string theirs = get([&] { return reflection->GetString(message, fd); },
                                 [&] { return reflection->GetRepeatedString(message, fd, index); });
        EXPECT_EQ(ours, theirs) << where;
        return;
      }
      // Has to come before the 8-byte copy below, which would read past the end of a float's
      // value.
      if (field.flags & kNANOFlagFloat) { // a 4-byte slot
        float ours;
        std::memcpy(&ours, value, sizeof ours);
        EXPECT_EQ(ours, get([&] { return reflection->GetFloat(message, fd); },
                            [&] { return reflection->GetRepeatedFloat(message, fd, index); }))
            << where;
        return;
      }
      uint64_t slot;
      std::memcpy(&slot, value, sizeof slot);
      switch (fd->cpp_type()) {
      case FieldDescriptor::CPPTYPE_UINT64:
        EXPECT_EQ(slot, get([&] { return reflection->GetUInt64(message, fd); },
                            [&] { return reflection->GetRepeatedUInt64(message, fd, index); }))
            << where;
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double ours;
        std::memcpy(&ours, &slot, sizeof ours);
        EXPECT_EQ(ours, get([&] { return reflection->GetDouble(message, fd); },
                            [&] { return reflection->GetRepeatedDouble(message, fd, index); }))
            << where;
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        // Looks at the low byte alone, so the value of the other seven bytes does not matter.
        EXPECT_EQ((slot & 0xFF) != 0, get([&] { return reflection->GetBool(message, fd); },
                                          [&] { return reflection->GetRepeatedBool(message, fd, index); }))
            << where;
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        // Keeps the low 32 bits, so -5 compares equal whether the slot holds 0xFFFFFFFFFFFFFFFB or
        // 0x00000000FFFFFFFB.
        EXPECT_EQ(static_cast<int32_t>(slot),
                  get([&] { return reflection->GetInt32(message, fd); },
                      [&] { return reflection->GetRepeatedInt32(message, fd, index); }))
            << where;
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        EXPECT_EQ(static_cast<uint32_t>(slot),
                  get([&] { return reflection->GetUInt32(message, fd); },
                      [&] { return reflection->GetRepeatedUInt32(message, fd, index); }))
            << where;
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        EXPECT_EQ(static_cast<int64_t>(slot),
                  get([&] { return reflection->GetInt64(message, fd); },
                      [&] { return reflection->GetRepeatedInt64(message, fd, index); }))
            << where;
        break;
      default:
        ADD_FAILURE() << "unexpected field type at " << where;
      }
    };

    if (fd->is_repeated()) {
      const auto* array = static_cast<const NANOArray*>(info->fields[i]);
      // A repeated field needs its array even when it has no elements; a null pointer does not
      // count as empty.
      ASSERT_NE(array, nullptr) << where;
      ASSERT_EQ(static_cast<int>(array->count), reflection->FieldSize(message, fd)) << where;
      // data holds pointers to the elements, not the elements in a row, so compareValue gets the
      // same kind of pointer as for a singular field.
      for (uint32_t e = 0; e < array->count; ++e)
        compareValue(static_cast<void**>(array->data)[e], static_cast<int>(e));
    } else {
      // Null means absent, so presence is compared first and a value is read just when both sides
      // have one.
      ASSERT_EQ(info->fields[i] != nullptr, reflection->HasField(message, fd)) << where;
      if (info->fields[i] != nullptr) compareValue(info->fields[i], -1);
    }
  }
}

// Sets every field of a full-library message (two elements per repeated field), with values that
// exercise sign extension, zigzag, the top bit of unsigned values, empty and binary strings.
template <typename Message> void fillReflection(Message* message, int seed) {
  using FieldDescriptor = FieldDescriptorOf<Message>;
  const auto* descriptor = message->GetDescriptor();
  const auto* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* fd = descriptor->field(i);
    int count = fd->is_repeated() ? 2 : 1;
    for (int e = 0; e < count; ++e) {
      // Seed, field number and element all enter the value: seed 1, field 2, element 1 gives 100 +
      // 6 + 1 = 107. The factor 3 leaves room for the element index, so two fields of one message
      // do not share a number.
      int n = seed * 100 + fd->number() * 3 + e;
      bool add = fd->is_repeated();
      switch (fd->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL:
        add ? reflection->AddBool(message, fd, e == 0) : reflection->SetBool(message, fd, true);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        add ? reflection->AddInt32(message, fd, -n) : reflection->SetInt32(message, fd, -n);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        // The remainder stays below 200, so the sum ends at 0xFFFFFFC7 at most and cannot wrap to
        // a small number.
        add ? reflection->AddUInt32(message, fd, 0xFFFFFF00u + n % 200)
            : reflection->SetUInt32(message, fd, n);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        add ? reflection->AddInt64(message, fd, -(int64_t{1} << 40) - n)
            : reflection->SetInt64(message, fd, (n % 2 ? -1 : 1) * ((int64_t{1} << 50) + n));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        add ? reflection->AddUInt64(message, fd, (uint64_t{1} << 63) + n)
            : reflection->SetUInt64(message, fd, n);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // Eighths and quarters are exact in binary, so the comparison can use plain equality.
        add ? reflection->AddDouble(message, fd, -n / 8.0) : reflection->SetDouble(message, fd, n + 0.25);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        add ? reflection->AddFloat(message, fd, -n / 4.0f) : reflection->SetFloat(message, fd, n + 0.5f);
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // The explicit length 3 keeps the leading zero byte, at which a plain C string would end.
        // The other variant contains a two-byte UTF-8 character, as string fields must hold valid
        // UTF-8.
        std::string text = fd->type() == FieldDescriptor::TYPE_BYTES
                               ? std::string("\x00\xFF\x10", 3) + std::to_string(n)
                               : "t\xC3\xA9xt " + std::to_string(n);
        if (e == 1) text.clear();
        add ? reflection->AddString(message, fd, text) : reflection->SetString(message, fd, text);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The next seed gives a nested message other numbers than its parent. Each message field
        // is filled, so a type that contains itself would recurse without end.
        fillReflection(add ? reflection->AddMessage(message, fd) : reflection->MutableMessage(message, fd),
                       seed + 1);
        break;
      default:
        ADD_FAILURE() << "unexpected field type " << fd->full_name();
      }
    }
  }
}

} // namespace vod::nanotest
