/*
 * Sends values, dates, URLs and small custom objects through KeyedArchiver and KeyedUnarchiver,
 * and inspects the bytes in between with libplist. An object writes its entries in encodeWithCoder
 * and is rebuilt by the static initWithCoder of the class asked for. Entries are encoded first,
 * then finishEncoding yields the bytes that forReadingFromData opens. Opening reports an error
 * code, while the entry decoders answer a failure with an empty, null, zero or false value.
 */
#include "platform/text/KeyedArchiver.h"

#include "platform/text/Plist.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <plist/plist.h>

namespace vod {
namespace {

// A small object graph: a token holder nested in an account.
struct Token : KeyedArchivable {
  std::string value;
  double expiry = 0;
  // The constant can be read from the type alone, while the virtual function gives the same name
  // through a KeyedArchivable pointer. A subclass with its own name has to replace both, as
  // Impostor does, or the two would disagree.
  static constexpr const char* kArchiveClassName = "VODTestToken";
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeValue(Value(value), "value");
    coder.encodeDouble(expiry, "expiry");
  }
  // The value string is required, and without it no token is returned. The expiry is not checked
  // and takes whatever decodeDouble gives.
  static std::shared_ptr<Token> initWithCoder(KeyedUnarchiver& coder) {
    auto value = coder.decodeString("value");
    if (!value) return nullptr;
    auto token = std::make_shared<Token>();
    token->value = *value;
    token->expiry = coder.decodeDouble("expiry");
    return token;
  }
};

// Another class that happens to have the same entries.
struct Impostor : Token {
  // Only the name differs. The entries are written by the inherited encodeWithCoder, so a decoder
  // can tell this class from Token by the archived class name and by nothing else.
  static constexpr const char* kArchiveClassName = "VODTestImpostor";
  std::string archiveClassName() const override { return kArchiveClassName; }
};

struct Account : KeyedArchivable {
  std::string uid;
  bool anonymous = false;
  int64_t count = 0;
  Value profile;
  // Used for encoding only. The base type lets a test put an Impostor here, and initWithCoder
  // fills decodedToken and leaves this one null.
  std::shared_ptr<const KeyedArchivable> token;
  static constexpr const char* kArchiveClassName = "VODTestAccount";
  std::string archiveClassName() const override { return kArchiveClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeValue(Value(uid), "userID");
    coder.encodeBool(anonymous, "anonymous");
    // The leading $ gives this key the form of the archive's own members, such as $class, so it
    // has to be escaped on writing and restored on reading.
    coder.encodeInt64(count, "$count");
    coder.encodeValue(profile, "profile");
    coder.encodeObject(token, "tokenService");
  }
  std::shared_ptr<Token> decodedToken;
  static std::shared_ptr<Account> initWithCoder(KeyedUnarchiver& coder) {
    auto account = std::make_shared<Account>();
    account->uid = coder.decodeString("userID").value_or("");
    account->anonymous = coder.decodeBool("anonymous");
    account->count = coder.decodeInt64("$count");
    // decodeValue answers a nil entry with an empty optional, so value_or is what turns an
    // archived null profile back into a null Value.
    account->profile = coder.decodeValue("profile").value_or(Value());
    // A token of another class leaves this null, and the account is still returned with its other
    // entries.
    account->decodedToken = coder.decodeObjectOfClass<Token>("tokenService");
    return account;
  }
};

TEST(KeyedArchiverTest, TypedValuesAndNestedObjectsRoundTrip) {
  auto token = std::make_shared<Token>();
  token->value = "tok";
  token->expiry = 1.5e9;
  Account account;
  account.uid = "u1";
  account.anonymous = true;
  account.count = -42;
  // 1 << 40 does not fit in 32 bits, so a narrowed integer would show. 2.5 is exact in binary,
  // which lets the whole profile be compared with ==, and the null entry must survive inside the
  // dictionary.
  account.profile =
      Value(Dictionary{{"email", Value("a@b.c")},
                       {"flags", Value(Array{Value(true), Value(int64_t{1} << 40), Value(2.5)})},
                       {"photo", Value(Bytes{1, 2, 3})},
                       {"none", Value()}});
  account.token = token;

  KeyedArchiver archiver;
  // One archive holds several top-level entries, each under its own key, so an object and a plain
  // string can sit side by side.
  archiver.encodeObject(account, "rivudiza_user");
  archiver.encodeValue(Value("top-level text"), "note");
  Result<Bytes> data = archiver.finishEncoding();
  ASSERT_TRUE(data.ok()) << data.error().description();

  auto unarchiver = KeyedUnarchiver::forReadingFromData(data.value());
  ASSERT_TRUE(unarchiver.ok()) << unarchiver.error().description();
  KeyedUnarchiver& coder = *unarchiver.value();
  EXPECT_TRUE(coder.containsValueForKey("rivudiza_user"));
  EXPECT_FALSE(coder.containsValueForKey("absent"));
  EXPECT_EQ(coder.decodeString("note"), "top-level text");
  auto decoded = coder.decodeObjectOfClass<Account>("rivudiza_user");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->uid, "u1");
  EXPECT_TRUE(decoded->anonymous);
  EXPECT_EQ(decoded->count, -42);
  EXPECT_EQ(decoded->profile, account.profile);
  ASSERT_TRUE(decoded->decodedToken);
  EXPECT_EQ(decoded->decodedToken->value, "tok");
  EXPECT_EQ(decoded->decodedToken->expiry, 1.5e9);
}

TEST(KeyedArchiverTest, TheArchiveHasThePlatformLayout) {
  // No token is set, so this also covers encoding a null object pointer.
  Account account;
  account.uid = "u";
  KeyedArchiver archiver;
  archiver.encodeObject(account, "root");
  Result<Bytes> data = archiver.finishEncoding();
  ASSERT_TRUE(data.ok());
  // Stops the test on short data, where begin() + 6 below could run past the end.
  ASSERT_GE(data.value().size(), 8u);
  EXPECT_EQ(std::string(data.value().begin(), data.value().begin() + 6), "bplist");
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data.value().data()),
                 static_cast<uint32_t>(data.value().size()), &root);
  ASSERT_TRUE(root);
  char* archiverName = nullptr;
  // libplist returns an allocated copy of the string, which the caller must free. The nodes from
  // plist_dict_get_item still belong to root and are released with it.
  plist_get_string_val(plist_dict_get_item(root, "$archiver"), &archiverName);
  EXPECT_STREQ(archiverName, "NSKeyedArchiver");
  free(archiverName);
  uint64_t version = 0;
  plist_get_uint_val(plist_dict_get_item(root, "$version"), &version);
  EXPECT_EQ(version, 100000u);
  // $top holds a reference into $objects and not the account's dictionary itself.
  EXPECT_EQ(plist_get_node_type(plist_dict_get_item(plist_dict_get_item(root, "$top"), "root")), PLIST_UID);
  // The account's "$count" entry is escaped as "$$count".
  plist_t objects = plist_dict_get_item(root, "$objects");
  bool escaped = false;
  for (uint32_t i = 0; i < plist_array_get_size(objects); ++i) {
    plist_t node = plist_array_get_item(objects, i);
    // The table also holds strings such as "$null", so the node type is checked before a key is
    // looked up.
    if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_item(node, "$$count")) escaped = true;
  }
  EXPECT_TRUE(escaped);
  plist_free(root);
}

TEST(KeyedArchiverTest, ADisallowedNestedClassDecodesToNothing) {
  auto impostor = std::make_shared<Impostor>();
  impostor->value = "evil";
  Account account;
  account.uid = "u";
  account.token = impostor;
  KeyedArchiver archiver;
  archiver.encodeObject(account, "root");
  archiver.encodeObject(*impostor, "plain");
  Result<Bytes> data = archiver.finishEncoding();
  ASSERT_TRUE(data.ok());
  auto coder = KeyedUnarchiver::forReadingFromData(data.value());
  ASSERT_TRUE(coder.ok());
  // The refusal stays local: the account keeps its own entries, and only the nested token is lost
  // because its archived name is not Token's.
  auto decoded = coder.value()->decodeObjectOfClass<Account>("root");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->uid, "u");
  EXPECT_FALSE(decoded->decodedToken);
  EXPECT_FALSE(coder.value()->decodeObjectOfClass<Account>("plain"));
  // A custom object is no plain value.
  EXPECT_FALSE(coder.value()->decodeValue("plain"));
}

TEST(KeyedArchiverTest, BadInputDecodesToNothing) {
  Result<Bytes> plainList = writePlistBinary(Value(Dictionary{{"a", Value(1)}}));
  ASSERT_TRUE(plainList.ok());
  // The three inputs are no bytes at all, a binary header followed by a single byte, and a
  // well-formed property list that lacks the archive's members. Each must be refused on opening,
  // with the same code.
  for (const Bytes& bad : {Bytes{}, Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1}, plainList.value()}) {
    auto coder = KeyedUnarchiver::forReadingFromData(bad);
    ASSERT_FALSE(coder.ok());
    EXPECT_EQ(coder.error().code, kCorruptDataErrorCode);
  }
  KeyedArchiver archiver;
  archiver.encodeValue(Value("text"), "s");
  archiver.encodeInt64(5, "n");
  auto coder = KeyedUnarchiver::forReadingFromData(archiver.finishEncoding().value()).value();
  // A mismatch is answered with the type's default, so a 0 from here looks the same as a stored 0.
  // The integer 5 is likewise not converted to true below.
  EXPECT_EQ(coder->decodeInt64("s"), 0);  // wrong type
  EXPECT_FALSE(coder->decodeBool("n"));   // wrong type
  EXPECT_FALSE(coder->decodeString("n")); // a scalar is no object
  EXPECT_FALSE(coder->decodeObjectOfClass<Token>("s"));

  KeyedArchiver finished;
  finished.encodeInt64(1, "n");
  EXPECT_TRUE(finished.finishEncoding().ok());
  // An entry added after a successful finish must not pass unnoticed. The test looks for the
  // failure in the second finishEncoding and does not say which of the two late calls brings it
  // about.
  finished.encodeInt64(2, "late");
  EXPECT_FALSE(finished.finishEncoding().ok());

  KeyedArchiver badText;
  // The bytes FF FE are not valid UTF-8. The failure is looked for in finishEncoding, the one call
  // here whose result is checked.
  badText.encodeValue(Value(std::string("\xff\xfe")), "s");
  EXPECT_FALSE(badText.finishEncoding().ok());

  // A stored dictionary key changed to hold U+0000 (the platform library would assert on it when
  // the dictionary is read): the archive is refused as a whole.
  KeyedArchiver withKey;
  withKey.encodeValue(Value(Dictionary{{"zq", Value(1)}}), "d");
  Bytes damaged = withKey.finishEncoding().value();
  // In a binary property list 0x52 marks an ASCII string of length 2, so the search finds the
  // stored key together with its marker.
  const Bytes key{0x52, 'z', 'q'};
  auto at = std::search(damaged.begin(), damaged.end(), key.begin(), key.end());
  ASSERT_NE(at, damaged.end());
  // Overwrites the q with a zero byte. The marker and length stay as they were, so the offsets in
  // the archive remain valid and only the key's text is bad.
  at[2] = 0;
  auto refused = KeyedUnarchiver::forReadingFromData(damaged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kCorruptDataErrorCode);
}

TEST(KeyedArchiverTest, ANilEntryIsToldFromOneThatDoesNotDecode) {
  KeyedArchiver archiver;
  archiver.encodeValue(Value(), "nil");
  archiver.encodeValue(Value("text"), "text");
  archiver.encodeInt64(5, "scalar");
  auto coder = KeyedUnarchiver::forReadingFromData(archiver.finishEncoding().value()).value();
  // decodeValue is empty for a nil entry and for one it cannot decode. decodesNil answers true
  // only for the first, and an absent key does not count as nil.
  EXPECT_FALSE(coder->decodeValue("nil"));
  EXPECT_TRUE(coder->decodesNil("nil"));
  for (const char* key : {"text", "scalar", "absent"}) EXPECT_FALSE(coder->decodesNil(key)) << key;
}

TEST(KeyedArchiverTest, AReferenceCycleDecodesToNothing) {
  // $objects: [$null, {self: UID(1), $class: UID(2)}, class description]
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root, "$top", top);
  plist_t objects = plist_new_array();
  // The order of the appends fixes the indexes used in the references: "$null" is 0, the array
  // object 1 and its class description 2.
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t loop = plist_new_dict();
  // The only element refers to index 1, which is this same object, so following it leads straight
  // back here.
  plist_dict_set_item(loop, "NS.objects", [] {
    plist_t a = plist_new_array();
    plist_array_append_item(a, plist_new_uid(1));
    return a;
  }());
  plist_dict_set_item(loop, "$class", plist_new_uid(2));
  plist_array_append_item(objects, loop);
  plist_t description = plist_new_dict();
  plist_dict_set_item(description, "$classname", plist_new_string("NSArray"));
  plist_array_append_item(objects, description);
  plist_dict_set_item(root, "$objects", objects);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bin, &length);
  // The bytes are copied before the library's buffer is freed. Freeing root then releases the
  // nested nodes too, since each was handed over to its parent.
  Bytes data(bin, bin + length);
  plist_to_bin_free(bin);
  plist_free(root);
  auto coder = KeyedUnarchiver::forReadingFromData(data);
  // Opening succeeds although the cycle is present. It has to be noticed during decoding, where
  // following object 1 into itself would otherwise never end.
  ASSERT_TRUE(coder.ok());
  EXPECT_FALSE(coder.value()->decodeValue("root"));
}

} // namespace
} // namespace vod

namespace vod {
namespace {

// Returns the base type so that tokens and an Impostor can stand in the same list or dictionary.
std::shared_ptr<const KeyedArchivable> makeToken(const std::string& value, double expiry = 0) {
  auto token = std::make_shared<Token>();
  token->value = value;
  token->expiry = expiry;
  return token;
}

TEST(KeyedArchiverTest, ArraysAndDictionariesOfOurObjectsRoundTripInOrder) {
  KeyedArchiver archiver;
  archiver.encodeObjectArray({makeToken("a", 1), makeToken("b", 2)}, "list");
  // The keys are deliberately out of alphabetical order: a container that sorted them would bring
  // alpha back first and fail the checks below.
  archiver.encodeObjectDictionary({{"zeta", makeToken("z")}, {"alpha", makeToken("x")}}, "byName");
  archiver.encodeObjectArray({}, "empty");
  auto coder = KeyedUnarchiver::forReadingFromData(archiver.finishEncoding().value()).value();

  auto list = coder->decodeObjectArrayOfClass<Token>("list");
  ASSERT_TRUE(list);
  // Asserted and not just expected, because the lines below index the elements directly.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->value, "a");
  EXPECT_EQ((*list)[1]->expiry, 2);
  auto byName = coder->decodeObjectDictionaryOfClass<Token>("byName");
  ASSERT_TRUE(byName);
  ASSERT_EQ(byName->size(), 2u);
  EXPECT_EQ((*byName)[0].first, "zeta");
  EXPECT_EQ((*byName)[0].second->value, "z");
  EXPECT_EQ((*byName)[1].first, "alpha");
  auto empty = coder->decodeObjectArrayOfClass<Token>("empty");
  // An empty array decodes to a present result with no elements, unlike an absent key, which gives
  // no result at all.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The containers are the standard ones, but they hold objects of ours: no plain value.
  EXPECT_FALSE(coder->decodeValue("list"));
  // The wrong container kind, or an absent key, decodes to nothing.
  EXPECT_FALSE(coder->decodeObjectDictionaryOfClass<Token>("list"));
  EXPECT_FALSE(coder->decodeObjectArrayOfClass<Token>("byName"));
  EXPECT_FALSE(coder->decodeObjectArrayOfClass<Token>("absent"));
}

TEST(KeyedArchiverTest, AContainerWithOneElementOfAnotherClassDecodesToNothing) {
  auto impostor = std::make_shared<Impostor>();
  impostor->value = "evil";
  KeyedArchiver archiver;
  // One wrong element is enough to refuse the whole container. A shortened list holding just the
  // good token would hide the loss from the caller.
  archiver.encodeObjectArray({makeToken("good"), impostor}, "list");
  archiver.encodeObjectDictionary({{"good", makeToken("good")}, {"bad", impostor}}, "byName");
  archiver.encodeValue(Value(Dictionary{{"plain", Value("text")}}), "plainDictionary");
  auto coder = KeyedUnarchiver::forReadingFromData(archiver.finishEncoding().value()).value();
  EXPECT_FALSE(coder->decodeObjectArrayOfClass<Token>("list"));
  EXPECT_FALSE(coder->decodeObjectDictionaryOfClass<Token>("byName"));
  // A dictionary of plain strings is not one of our objects either.
  EXPECT_FALSE(coder->decodeObjectDictionaryOfClass<Token>("plainDictionary"));
}

TEST(KeyedArchiverTest, DatesAndURLsUseTheStandardObjects) {
  KeyedArchiver archiver;
  // The quarter second is exact in binary at this size, so the date can be compared with == even
  // after its epoch is shifted and shifted back.
  archiver.encodeDate(1'500'000'123.25, "expiry");
  archiver.encodeURL("https://example.localhost/photo.png", "photoURL");
  archiver.encodeValue(Value("https://example.localhost/"), "text");
  Bytes data = archiver.finishEncoding().value();
  auto coder = KeyedUnarchiver::forReadingFromData(data).value();
  EXPECT_EQ(coder->decodeDate("expiry"), 1'500'000'123.25);
  EXPECT_EQ(coder->decodeURL("photoURL"), "https://example.localhost/photo.png");
  // Neither is a plain value, and a plain string is neither a date nor a URL.
  EXPECT_FALSE(coder->decodeValue("expiry"));
  EXPECT_FALSE(coder->decodeURL("text"));
  EXPECT_FALSE(coder->decodeDate("photoURL"));

  // The date counts from 2001-01-01 under "NS.time" in an "NSDate"; the URL has a nil "NS.base".
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), &root);
  ASSERT_TRUE(root);
  plist_t objects = plist_dict_get_item(root, "$objects");
  // The checks in the loop run only for nodes that are found, so without these flags an archive
  // holding neither object would pass.
  bool sawDate = false, sawURL = false;
  for (uint32_t i = 0; i < plist_array_get_size(objects); ++i) {
    plist_t node = plist_array_get_item(objects, i);
    if (plist_get_node_type(node) != PLIST_DICT) continue;
    if (plist_t time = plist_dict_get_item(node, "NS.time")) {
      double seconds = 0;
      plist_get_real_val(time, &seconds);
      // The encoder takes seconds since 1970, and 978,307,200 seconds lie between that epoch and
      // 2001. The stored number is therefore 521,692,923.25.
      EXPECT_EQ(seconds, 1'500'000'123.25 - 978'307'200.0);
      sawDate = true;
    }
    if (plist_t base = plist_dict_get_item(node, "NS.base")) {
      // Starts at 1 so that a call that leaves it untouched fails the check. The expected 0 is the
      // index of "$null", which is how nil is stored.
      uint64_t ref = 1;
      plist_get_uid_val(base, &ref);
      EXPECT_EQ(ref, 0u);
      sawURL = true;
    }
  }
  EXPECT_TRUE(sawDate);
  EXPECT_TRUE(sawURL);
  plist_free(root);
}

} // namespace
} // namespace vod
