// FServerDataPush reads a data push straight into nodes only when the usual way (parseJson of the
// whole text, the push checks of the connection, nodeFrom) would take it and give the same nodes;
// everything else is left to the usual way.
#include "database/transport/FServerDataPush.h"

#include "database/model/FSnapshotUtilities.h"
#include "tests/database/transport/ServerDataPushReference.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace f_server_data_push_test {

std::string push(const std::string& action, const std::string& body) {
  return R"({"t":"d","d":{"a":")" + action + R"(","b":)" + body + "}}";
}

std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

TEST(FServerDataPushTest, PushesAreReadAsTheUsualWayReadsThem) {
  const std::string cases[] = {
      push("d", R"({"p":"tasks","d":{"b":{"x":1,"y":"two"},"a":[true,null,2.5,-7]}})"),
      push("d", R"({"p":"a","d":5})"),
      push("d", R"({"p":"a","d":"text with spaces  "  ,"t":3})"),
      push("d", R"({"p":"a","d":null})"),
      push("d", R"({"d":{"x":{".value":1,".priority":"p"},".priority":4},"p":"a"})"),
      push("d", R"({"p":"a","d":{"k\u0065y":"\u00e9\ud83d\ude00","-0":-0,"big":18446744073709551615}})"),
      R"( { "d" : { "a" : "d" , "b" : { "p" : "a" , "d" : [ 1 , { "z" : 2 } ] , "t" : 7 } } , "t" : "d" } )",
      push("m", R"({"p":"a","d":{"x/y":1,"z":{"q":true},"w":null,"v/.priority":3}})"),
      push("m", R"({"p":"a","d":{}})"),
      push("d", R"({"p":"a","d":)" + nested(400) + "}"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::optional<FServerDataPush> usual = usualDataPush(text);
    ASSERT_TRUE(usual);
    std::string input = text;
    std::optional<FServerDataPush> read = FServerDataPush::read(input);
    ASSERT_TRUE(read);
    EXPECT_TRUE(sameDataPush(*read, *usual));
  }
}

TEST(FServerDataPushTest, EverythingElseIsLeftToTheUsualWay) {
  const std::string cases[] = {
      // Not JSON, inside the data, outside it, after it.
      push("d", R"({"p":"a","d":{"x":1,}})"),
      push("d", R"({"p":"a","d":{"x":01}})"),
      push("d", R"({"p":"a","d":{"x":1e400}})"),
      push("d", R"({"p":"a","d":"\ud800"})"),
      push("d", R"({"p":"a","d":{"x":1},})"),
      push("d", R"({"p":"a","d":{"x":1}})") + " x",
      push("d", R"({"p":"a" "d":{"x":1}})"),
      push("m", R"({"p":"tasks","d":{"k":"v":}})") + "}",
      push("m", R"({"p":"tasks","d":{"k":"v":}})"),
      push("d", R"({"p":"tasks","d":{"k":"v":}})"),
      push("d", R"({"p":"tasks","d":{"k":"v" "j":1}})"),
      push("m", R"({"p":"tasks","d":{"k":"v","j":}})"),
      push("m", R"({"p":"tasks","d":{"k":"v"]})"),
      push("d", R"({"p":"tasks","d":{"k":["v":1]}})"),
      push("d", R"({"p":"tasks","d":{"k":"v"})"),
      // Keys a caller could not write, also spelled with escapes or hidden behind ".value".
      push("d", R"({"p":"a","d":{"a.b":1}})"),
      push("d", R"({"p":"a","d":[{"$x":1}]})"),
      push("d", R"({"p":"a","d":{"x":{".sv":"timestamp"}}})"),
      push("d", R"({"p":"a","d":{".foo":1}})"),
      push("d", R"({"p":"a","d":{"\u002esv":1}})"),
      push("d", R"({"p":"a","d":{".value":1,"a/b":2}})"),
      push("d", R"({"p":"a","d":{"":1}})"),
      push("m", R"({"p":"a","d":{"a.b":1}})"),
      push("m", R"({"p":"a","d":{"":1}})"),
      push("m", R"({"p":"a","d":{"x":{"[y]":1}}})"),
      push("m", R"({"p":"a","d":[1]})"),
      // Repeats: the whole parse keeps the last one.
      push("m", R"({"p":"a","d":{"x":1,"x":2}})"),
      push("m", R"({"p":"a","d":{"x":{"b":1},"x/b":2,"x":{"c":3}}})"),
      push("d", R"({"p":"a","d":1,"d":2})"),
      R"({"t":"d","d":{"a":"d","b":{"p":"a","d":1},"b":{"p":"a","d":2}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"a","d":1}},"d":{"a":"d","b":{"p":"a","d":2}}})",
      R"({"t":"d","d":{"a":"d","a":"m","b":{"p":"a","d":1}}})",
      // Other messages, and pushes in an unusual order.
      push("rm", R"({"p":"a","d":[{"m":1}]})"),
      push("c", R"({"p":"a"})"),
      R"({"t":"d","d":{"r":1,"b":{"s":"ok","d":"x"}}})",
      R"({"t":"d","d":{"r":1,"a":"d","b":{"p":"a","d":1}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"a","d":1},"error":"x"}})",
      R"({"t":"c","d":{"a":"d","b":{"p":"a","d":1}}})",
      R"({"t":"d","d":{"b":{"p":"a","d":1},"a":"d"}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"a"}}})",
      R"([{"t":"d"}])",
      // Data nested deeper than the reader follows.
      push("d", R"({"p":"a","d":)" + nested(FServerDataPush::kMaxDataDepth + 1) + "}"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string input = text;
    EXPECT_FALSE(FServerDataPush::read(input));
    EXPECT_EQ(input, text); // as it came, for the usual way
  }
}

TEST(FServerDataPushTest, DataBackAsValuesConvertsToTheSameNodes) {
  std::string text = push("m", R"({"p":"a","d":{"x":{".value":"v",".priority":1},"y/z":[1,2],"w":null}})");
  std::optional<FServerDataPush> read = FServerDataPush::read(text);
  ASSERT_TRUE(read);
  Value values = read->data.toValue();
  ASSERT_TRUE(values.isDictionary());
  ASSERT_EQ(values.size(), 3u);
  for (const auto& [path, child] : read->data.children) {
    ASSERT_TRUE(values.find(path)) << path;
    EXPECT_TRUE(sameNode(FSnapshotUtilities::nodeFrom(*values.find(path)), child));
  }
}

} // namespace f_server_data_push_test
} // namespace vod::testing
