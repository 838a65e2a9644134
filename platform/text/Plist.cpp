/*
 * Converts between property-list bytes and Value trees, with libplist doing the parsing and
 * serialising. Reading runs the bytes through a size limit and the checks of plist_check, lets the
 * library build a node tree, and copies that tree into a Value with PlistReader. Writing goes the
 * other way: PlistWriter builds the node tree and the library turns it into XML or binary. Both
 * converters keep the first reason for a failure in `detail`, which the entry points put into the
 * returned Error. A converter lives for a single call, so calls share no state here.
 */
#include "platform/text/Plist.h"

#include "platform/text/PlistCheck.h"
#include "platform/text/Strings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <plist/plist.h>

namespace vod {
namespace {

constexpr int kPlistMaxDepth = 512;

// Meant for the root of a tree: plist_free releases the children too, so a node that was handed to
// a parent must no longer have an owner of this kind.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct CFree {
  void operator()(void* p) const { std::free(p); }
};

Error plistError(int64_t code, std::string detail) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey,
           Value(code == kCorruptDataErrorCode
                     ? "The data couldn't be read because it isn't in the correct format."
                     : "The data couldn't be written because it isn't in the correct format."));
  info.set(kDebugDescriptionKey, Value(std::move(detail)));
  return Error(kCocoaErrorDomain, code, std::move(info));
}

// libplist keeps one integer type; whether a value with the top bit set was written signed or
// unsigned shows only in its XML form.
bool isNegativeInteger(plist_t node) {
  // The copy stands apart from the node's parent and siblings, so the first "<integer>" in the
  // text belongs to this value.
  PlistPtr copy(plist_copy(node));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(copy.get()), &xml, &length);
  // With no text to look at, the value counts as negative and the caller keeps the signed reading.
  if (!xml) return true;
  std::unique_ptr<char, CFree> owned(xml);
  std::string_view text(xml, length);
  size_t at = text.find("<integer>");
  // The tag is 9 characters long, so `at + 9` is the first character of the number: "<integer>-5"
  // has its '-' there.
  return at != std::string_view::npos && at + 9 < text.size() && text[at + 9] == '-';
}

// Copies nodes into `out` and takes no ownership of them. When a nested convert returns false,
// each level above returns false at once, so the caller must drop the whole result and read
// `detail`.
class PlistReader {
 public:
  std::string detail;

  bool convert(plist_t node, Value& out, int depth) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = Value(b != 0);
      return true;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // Only a value with the top bit set needs the costly XML look. The bits of
      // 18446744073709551615 become Int -1 when the list meant a negative number, and stay that
      // large UInt otherwise.
      if (u > static_cast<uint64_t>(INT64_MAX) && !isNegativeInteger(node)) {
        out = Value(u);
      } else {
        out = Value(static_cast<int64_t>(u));
      }
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out = Value(d);
      return true;
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      if (!s) s = "";
      std::string_view text(s, length);
      if (!isValidUtf8(text)) return fail("string is not UTF-8");
      out = Value(text);
      return true;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      out = Value(p ? Bytes(p, p + length) : Bytes());
      return true;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // The library counts from 2001 and Value from 1970: sec 10 with usec 500000 gives
      // 978307210.5. The result is an ordinary Double, so writing it back yields a real, not a
      // date.
      out = Value(kPlistDateEpochOffset + sec + usec / 1e6);
      return true;
    }
    case PLIST_ARRAY: {
      // The root has depth 0, so containers may sit at depths 0 to 511, while a scalar may still
      // sit at 512. The limit bounds the recursion and with it the stack used.
      if (depth >= kPlistMaxDepth) return fail("nesting too deep");
      uint32_t n = plist_array_get_size(node);
      Array items;
      items.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        plist_t child = plist_array_get_item(node, i);
        if (!child) return fail("missing array item");
        // The slot is made first and filled in place. The reference stays valid during the
        // recursion because nested calls grow only their own arrays.
        items.emplace_back();
        if (!convert(child, items.back(), depth + 1)) return false;
      }
      out = Value(std::move(items));
      return true;
    }
    case PLIST_DICT: {
      if (depth >= kPlistMaxDepth) return fail("nesting too deep");
      Dictionary dict;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      // The iterator is a separate allocation that freeing the tree does not cover; the owner
      // releases it on the early returns as well.
      std::unique_ptr<void, CFree> ownedIter(iter);
      for (;;) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, iter, &key, &child);
        // Each key is a fresh allocation too, freed at the end of its round, which is why the
        // dictionary gets a std::string copy below.
        std::unique_ptr<char, CFree> ownedKey(key);
        // A null child marks the end of the dictionary. It has to be tested before the key, or the
        // normal end would be reported as a missing key.
        if (!child) break;
        if (!key) return fail("dictionary key missing");
        if (!isValidUtf8(key)) return fail("dictionary key is not UTF-8");
        Value item;
        if (!convert(child, item, depth + 1)) return false;
        dict.set(std::string(key), std::move(item));
      }
      out = Value(std::move(dict));
      return true;
    }
    case PLIST_UID:
      return fail("keyed-archive references are not supported");
    default:
      return fail("unknown node type");
    }
  }

 private:
  bool fail(std::string message) {
    if (detail.empty()) detail = std::move(message);
    return false;
  }
};

// Builds the tree from the leaves up. The caller owns the returned node, and null means failure. A
// null child makes each container above it return null as well, so a single unwritable value
// refuses the whole list.
class PlistWriter {
 public:
  std::string detail;

  plist_t convert(const Value& v, int depth) {
    using T = Value::Type;
    switch (v.type()) {
    case T::Null:
      return fail("null cannot be written to a property list");
    case T::Bool:
      return plist_new_bool(v.asBool() ? 1 : 0);
    case T::Int:
      // The cast keeps the bit pattern: -1 is passed as 18446744073709551615, which the library
      // writes as a signed number again.
      return plist_new_uint(static_cast<uint64_t>(v.asInt64()));
    case T::UInt: {
      uint64_t u = v.asUInt64();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return plist_new_uint(u);
      // A new node would be written as signed; the XML reader marks large values as unsigned.
      std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>" +
                        std::to_string(u) + "</integer></plist>";
      plist_t node = nullptr;
      plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
      // A null node from the XML reader becomes an ordinary failure here, so that it does not
      // reach a parent container.
      return node ? node : fail("integer could not be written");
    }
    case T::Double:
      return plist_new_real(v.asDouble());
    case T::String: {
      const std::string& s = v.asString();
      // plist_new_string takes a C string and would cut the text at its first NUL, so such text is
      // refused before the call.
      if (!checkText(s)) return nullptr;
      return plist_new_string(s.c_str());
    }
    case T::Data: {
      const Bytes& b = v.asData();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case T::Array: {
      if (depth >= kPlistMaxDepth) return fail("nesting too deep");
      // The holder frees the half-built array, with the children already appended, when a later
      // item fails.
      PlistPtr array(plist_new_array());
      for (const Value& item : v.asArray()) {
        plist_t child = convert(item, depth + 1);
        if (!child) return nullptr;
        // From here the array owns the child; it is kept as a raw pointer so that it is not freed
        // twice.
        plist_array_append_item(static_cast<plist_t>(array.get()), child);
      }
      return static_cast<plist_t>(array.release());
    }
    case T::Dictionary: {
      if (depth >= kPlistMaxDepth) return fail("nesting too deep");
      PlistPtr dict(plist_new_dict());
      for (const auto& [key, item] : v.asDictionary()) {
        // Keys are also passed as C strings, so two keys that differ only after a NUL would
        // collide without this check.
        if (!checkText(key)) return nullptr;
        plist_t child = convert(item, depth + 1);
        if (!child) return nullptr;
        plist_dict_set_item(static_cast<plist_t>(dict.get()), key.c_str(), child);
      }
      return static_cast<plist_t>(dict.release());
    }
    }
    return fail("unknown value type");
  }

 private:
  bool checkText(const std::string& s) {
    // fail returns a null node for convert's sake; the comma drops that and makes the result
    // false.
    if (s.find('\0') != std::string::npos) return fail("text holds NUL"), false;
    if (!isValidUtf8(s)) return fail("text is not UTF-8"), false;
    return true;
  }
  plist_t fail(std::string message) {
    if (detail.empty()) detail = std::move(message);
    return nullptr;
  }
};

// The errno value serves both as the error's code and as the source of its text, so callers can
// compare the code with constants such as ENOENT.
Error fileError(const std::filesystem::path& path, int err, const char* what) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey,
           Value(std::string(what) + " " + path.string() + ": " + std::strerror(err)));
  info.set("NSFilePath", Value(path.string()));
  return Error("NSPOSIXErrorDomain", err, std::move(info));
}

Result<std::string> readFile(const std::filesystem::path& path) {
  // The size comes from the file that was opened: a file replaced by name between a look at its
  // size and the opening (another writer's atomic rename) would otherwise be read short or cut.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A stream need not set errno when it fails to open; EIO stands in for 0, which would read as
  // success.
  if (!in) return Result<std::string>(fileError(path, errno ? errno : EIO, "Cannot open"));
  // The stream was opened at its end, so the position is the file's size. The seek back to 0 below
  // is needed before reading.
  std::streamoff end = in.tellg();
  if (end < 0) return Result<std::string>(fileError(path, EIO, "Cannot read"));
  uintmax_t size = static_cast<uintmax_t>(end);
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxPlistFileSize)
    return Result<std::string>(plistError(kCorruptDataErrorCode, "file too large"));
  in.seekg(0);
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken gives fewer bytes than asked for; that is an error
  // rather than a list padded with zeros.
  if (in.gcount() != static_cast<std::streamsize>(size)) {
    return Result<std::string>(fileError(path, EIO, "Short read from"));
  }
  return Result<std::string>(std::move(bytes));
}

} // namespace

Result<Value> readPlist(std::string_view bytes) {
  // The limit of 67108864 bytes also keeps the size within the 32-bit length that the library
  // takes below.
  if (bytes.size() > kMaxPlistFileSize)
    return Result<Value>(plistError(kCorruptDataErrorCode, "property list too large"));
  if (bytes.size() < 8) return Result<Value>(plistError(kCorruptDataErrorCode, "not a property list"));
  // The library asserts on some malformed lists instead of refusing them: check first.
  std::string refused = bytes.substr(0, 8) == "bplist00" ? plist_check::checkBinary(bytes, kPlistMaxDepth)
                                                         : plist_check::checkXml(bytes);
  if (!refused.empty()) return Result<Value>(plistError(kCorruptDataErrorCode, std::move(refused)));
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return Result<Value>(plistError(kCorruptDataErrorCode, "not a property list"));
  // The tree is freed on both returns below. The Value holds copies of its text and data, so it
  // outlives the nodes.
  PlistPtr owned(root);
  PlistReader reader;
  Value out;
  if (!reader.convert(root, out, 0)) return Result<Value>(plistError(kCorruptDataErrorCode, reader.detail));
  return Result<Value>(std::move(out));
}

Result<Value> readPlist(const Bytes& bytes) {
  return readPlist(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Value> readPlistFile(const std::filesystem::path& path) {
  auto bytes = readFile(path);
  if (!bytes.ok()) return Result<Value>(bytes.error());
  return readPlist(bytes.value());
}

namespace {
// An error passes through unchanged, so a file that could not be opened keeps its POSIX domain and
// errno; only a list that was read but has another top-level type gets the corrupt-data error.
Result<Dictionary> asDictionary(Result<Value> value) {
  if (!value.ok()) return Result<Dictionary>(value.error());
  if (!value.value().isDictionary()) {
    return Result<Dictionary>(plistError(kCorruptDataErrorCode, "property list is not a dictionary"));
  }
  return Result<Dictionary>(value.value().asDictionary());
}
} // namespace

Result<Dictionary> readPlistDictionary(std::string_view bytes) {
  return asDictionary(readPlist(bytes));
}

Result<Dictionary> readPlistDictionaryFile(const std::filesystem::path& path) {
  return asDictionary(readPlistFile(path));
}

Result<std::string> writePlistXml(const Value& value) {
  PlistWriter writer;
  // Conversion starts at depth 0, as in reading, so both directions share the same nesting limit.
  PlistPtr root(writer.convert(value, 0));
  if (!root) return Result<std::string>(plistError(kWriteInvalidErrorCode, writer.detail));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
  if (!xml)
    return Result<std::string>(plistError(kWriteInvalidErrorCode, "property list could not be written"));
  // The text is copied by its length and the library's buffer goes back through the library's own
  // release function.
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return Result<std::string>(std::move(out));
}

// Follows the same steps as the XML form, and so refuses the same values; only the serialiser and
// its matching release call differ.
Result<Bytes> writePlistBinary(const Value& value) {
  PlistWriter writer;
  PlistPtr root(writer.convert(value, 0));
  if (!root) return Result<Bytes>(plistError(kWriteInvalidErrorCode, writer.detail));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(static_cast<plist_t>(root.get()), &bin, &length);
  if (!bin) return Result<Bytes>(plistError(kWriteInvalidErrorCode, "property list could not be written"));
  Bytes out(bin, bin + length);
  plist_to_bin_free(bin);
  return Result<Bytes>(std::move(out));
}

} // namespace vod
