#include "app/Comments.h"
#include "app/DateText.h"
#include "app/Fotos.h"
#include "app/Levels.h"
#include "app/LiveRows.h"
#include "app/PathSegment.h"
#include "app/PictureRefusal.h"
#include "app/RecordReader.h"
#include "app/Usuars.h"
#include "platform/crypto/Uuid.h"
#include "platform/text/Json.h"
#include "tests/support/CoutCapture.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace vod::app {
namespace {

using vod::testing::CoutCapture;

Value record(std::string_view json) {
  return parseJson(json).value();
}

TEST(PathSegmentTest, AcceptsOnlyTheAppsOwnIdShapes) {
  struct Case {
    std::string segment;
    bool safe;
  };
  const Case cases[] = {
      {"-L7aBcDeFgHiJkLmNoPq", true},                  // push id
      {"Ab12Cd34Ef56Gh78Ij90Kl12Mn34", true},          // uid
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},  // upper-case UUID
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", false}, // lower-case UUID is none of them
      {"", false},
      {"a/b", false},
      {"..", false},
      {"a.b", false},
      {"a#b", false},
      {"a$b", false},
      {"a[b]", false},
      {"has space", false},
      {std::string(129, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafePathSegment(c.segment), c.safe) << c.segment;
  EXPECT_TRUE(isSafePathSegment(randomUuidString()));
}

TEST(RecordReaderTest, ABadFieldSkipsTheRecordWithOneLogLine) {
  CoutCapture captured;
  RecordReader reader("k1", record(R"({"Nombre": 5, "TypeID": "x"})"));
  EXPECT_EQ(reader.text("Nombre"), "");
  reader.integer("TypeID");
  EXPECT_FALSE(reader.valid());
  EXPECT_FALSE(reader.valid());
  std::string out = captured.text();
  EXPECT_EQ(out, "Skipping record k1: field \"Nombre\" is not a text\n");
}

TEST(RecordReaderTest, WholeNumbersMayArriveAsDoubles) {
  RecordReader reader("k", record(R"({"A": 10.0, "B": 10.5})"));
  EXPECT_EQ(reader.integer("A"), 10);
  EXPECT_TRUE(reader.valid());
  reader.integer("B");
  CoutCapture captured;
  EXPECT_FALSE(reader.valid());
}

TEST(LevelsTest, BuildsFromALevelRecord) {
  auto row = Levels::fromRecord("lvKey", record(R"({"Level": "Gerente", "LevelID": 10, "ID": "other"})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, "Gerente");
  EXPECT_EQ(row->levelID, "10");
  EXPECT_EQ(std::stoll(row->levelID), 10);
  EXPECT_EQ(row->id, "lvKey");

  auto noName = Levels::fromRecord("k2", record(R"({"LevelID": 3})"));
  ASSERT_TRUE(noName);
  EXPECT_EQ(noName->level, "");
  EXPECT_EQ(noName->levelID, "3");

  CoutCapture captured;
  EXPECT_FALSE(Levels::fromRecord("k3", record(R"({"Level": "X"})")));
  EXPECT_FALSE(Levels::fromRecord("k4", Value(std::string("text"))));
  EXPECT_EQ(captured.text(), "Skipping record k3: field \"LevelID\" is not a whole number\nSkipping record "
                             "k4: it is not a record\n");
}

TEST(UsuarsTest, BuildsFromAUserRecordAndSkipsAnIncompleteOne) {
  auto row = Usuars::fromRecord(
      "uid1", record(R"({"Nombre": "Ana", "Correo": "a@x.mx", "Type": "Vendedor", "TypeID": 10})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->nombre + "|" + row->correo + "|" + row->tipo + "|" + row->tipoid + "|" + row->id,
            "Ana|a@x.mx|Vendedor|10|uid1");
  CoutCapture captured;
  EXPECT_FALSE(Usuars::fromRecord("uid2", record(R"({"Nombre": "Ana", "TypeID": 10})")));
  EXPECT_EQ(captured.text(), "Skipping record uid2: field \"Correo\" is not a text\n");
  EXPECT_EQ(Comments{}.foto, 99);
  // The test bundle has no "ImageName": the placeholder is a plain grey picture.
  ASSERT_TRUE(Fotos{}.image);
  EXPECT_EQ(Fotos{}.image->width(), Fotos::kPlaceholderWidth);
  EXPECT_EQ(Fotos{}.image->height(), Fotos::kPlaceholderHeight);
}

// What the person is told of a picture file the app does not take, by why: a file that starts as a
// picture but cannot be read whole is told as damaged, not as no picture at all.
TEST(PictureRefusalTest, EachRefusalIsToldForWhatItIs) {
  using Refusal = uikit::Image::Refusal;
  const std::pair<Refusal, std::string> cases[] = {
      {Refusal::NotAPicture, "El archivo no es una imagen JPEG o PNG."},
      {Refusal::TooLarge, "La foto no se pudo leer porque es demasiado grande; elija una más pequeña"},
      {Refusal::Damaged, "La foto está dañada y no se pudo leer; elija otra"},
      {Refusal::Unreadable, "La foto no se pudo leer; intente de nuevo"},
  };
  for (const auto& [refusal, text] : cases) EXPECT_EQ(pictureRefusalText(refusal), text) << int(refusal);
}

std::chrono::system_clock::time_point march5() {
  // 2018-03-05 09:07 UTC.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1520240820));
}

// Rows follow the query's order as the events' previous keys tell it, whatever order the children
// come in: here the device's store brings "c" first, then the backend "a", "b" and "d"; a changed
// record moves; one the screen does not show keeps its place in the order without a row.
TEST(LiveRowsTest, RowsStandInTheQuerysOrderWhateverOrderTheyCome) {
  struct Row {
    std::string id;
  };
  struct Event {
    const char* key;
    std::optional<std::string> previous; // none: first
    bool listed;                         // else the screen does not show it
    bool removed;
    std::vector<std::string> expected;
  };
  const std::vector<Event> events = {
      {"c", std::nullopt, true, false, {"c"}},
      {"a", std::nullopt, true, false, {"a", "c"}},
      {"b", "a", false, false, {"a", "c"}}, // not shown, but "d" may come after it
      {"d", "c", true, false, {"a", "c", "d"}},
      {"e", "b", true, false, {"a", "e", "c", "d"}},
      {"a", "d", true, false, {"e", "c", "d", "a"}}, // changed: it moves where its value puts it
      {"c", std::nullopt, false, false, {"e", "d", "a"}},
      {"e", std::nullopt, false, true, {"d", "a"}},
  };
  std::vector<std::shared_ptr<Row>> rows;
  std::vector<std::string> order;
  for (const Event& event : events) {
    SCOPED_TRACE(event.key);
    if (event.removed)
      dropRow(rows, order, event.key);
    else
      putRow(rows, order, event.key, event.previous,
             event.listed ? std::make_shared<Row>(Row{event.key}) : nullptr);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row->id);
    EXPECT_EQ(ids, event.expected);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "d", "a"}));
}

TEST(DateTextTest, PatternPerLocaleInAPinnedZone) {
  EXPECT_EQ(DateTextFormatter("en_US", "UTC").format(march5()), "Mon Mar 05 2018 09:07");
  EXPECT_EQ(DateTextFormatter("es_ES", "UTC").format(march5()), "lun mar 05 2018 09:07");
  EXPECT_EQ(DateTextFormatter("en_US", "America/Mexico_City").format(march5()), "Mon Mar 05 2018 03:07");
}

TEST(DateTextTest, FollowsTheCurrentLocaleAndZone) {
  const icu::Locale saved = icu::Locale::getDefault();
  auto setDefaults = [](const char* locale, const char* zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    ASSERT_TRUE(U_SUCCESS(status));
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
  };
  setDefaults("en_US", "UTC");
  EXPECT_EQ(dateText(march5()), "Mon Mar 05 2018 09:07");
  setDefaults("es_ES", "UTC");
  EXPECT_EQ(dateText(march5()), "lun mar 05 2018 09:07");
  setDefaults("en_US", "Europe/Madrid");
  EXPECT_EQ(dateText(march5()), "Mon Mar 05 2018 10:07");
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(saved, status);
}

} // namespace
} // namespace vod::app
