/*
 * Checks the exact JSON text that record::Marshal writes and what record::Unmarshal and
 * record::Read accept. The structs describe themselves through JsonFields(), a tuple binding JSON
 * names to member pointers, with options such as kOmitEmpty. Full() supplies a filled value that
 * tests write, read back or overlay with partial input. Unmarshal starts from text and can keep
 * raw members byte for byte, while Read starts from a parsed tree and can only dump them again.
 */
#include "base/record.hpp"

#include <gtest/gtest.h>

namespace glowdeck {
namespace {

using record::F;
using record::kNullIfEmpty;
using record::kOmitEmpty;

struct Item {
  std::string id;
  int count = 0;
  RawJson spec;
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &Item::id), F("count", &Item::count, kOmitEmpty), F("spec", &Item::spec, kOmitEmpty)};
  }
  bool operator==(const Item&) const = default;
};

// Several kinds appear twice, once plain and once with kOmitEmpty or kNullIfEmpty, so one value
// shows both treatments of empty. Reordering the tuple changes the expected texts.
struct Everything {
  std::string name;
  std::string note;
  bool on = false;
  bool flag = false;
  int64_t big = 0;
  int64_t zero = 0;
  uint32_t small = 0;
  uint8_t tiny = 0;
  double ratio = 0;
  double nothing = 0;
  Time at{};
  Time never{};
  RawJson raw;
  RawJson noRaw;
  Json any;
  Json noAny;
  Item item;
  std::vector<Item> items;
  std::vector<std::string> tags;
  std::vector<int64_t> nums;
  std::optional<std::string> maybe;
  std::optional<int> noMaybe;
  std::shared_ptr<Item> shared;
  std::map<std::string, int64_t> counts;
  std::map<std::string, Item> noCounts;

  // Names the record in errors about the top-level value: reading [] fails with "value of type
  // Everything", whereas Item has no such name and is reported as object.
  static constexpr std::string_view kJsonTypeName = "Everything";
  static constexpr auto JsonFields() {
    using E = Everything;
    return std::tuple{
        F("name", &E::name),           F("note", &E::note, kOmitEmpty),       F("on", &E::on),
        F("flag", &E::flag, kOmitEmpty), F("big", &E::big),                   F("zero", &E::zero, kOmitEmpty),
        F("small", &E::small),         F("tiny", &E::tiny, kOmitEmpty),       F("ratio", &E::ratio),
        F("nothing", &E::nothing, kOmitEmpty), F("at", &E::at),               F("never", &E::never),
        F("raw", &E::raw),             F("noRaw", &E::noRaw, kOmitEmpty),     F("any", &E::any),
        F("noAny", &E::noAny, kOmitEmpty), F("item", &E::item),               F("items", &E::items, kNullIfEmpty),
        F("tags", &E::tags, kOmitEmpty), F("nums", &E::nums),                 F("maybe", &E::maybe),
        F("noMaybe", &E::noMaybe, kOmitEmpty), F("shared", &E::shared),       F("counts", &E::counts),
        F("noCounts", &E::noCounts, kNullIfEmpty),
    };
  }
};

Everything Full() {
  Everything e;
  e.name = "a<b";
  e.note = "n";
  e.on = true;
  e.flag = true;
  // This is -(2^53 + 1), which a double cannot hold: a detour through floating point would change
  // the last digit.
  e.big = -9007199254740993;
  e.zero = 7;
  e.small = 4000000000u;
  e.tiny = 255;
  e.ratio = 0.5;
  e.nothing = 1e21;
  e.at = FromUnix(1765920244, 500000000);
  // Loose whitespace, and z before a: the writer compacts this to {"z":1,"a":[true,null]} without
  // sorting the keys.
  e.raw.text = "{ \"z\" : 1 ,\n \"a\" : [ true , null ] }";
  e.noRaw.text = "[]";
  e.any = Json{{"k", 1}};
  e.noAny = Json::array();
  e.item = {"i", 2, {}};
  e.items = {{"x", 0, {"7"}}, {"y", 3, {}}};
  e.tags = {"t"};
  e.nums = {1, 2};
  e.maybe = "m";
  // An optional holding 0 is not empty: kOmitEmpty looks at presence here, so "noMaybe":0 is still
  // written.
  e.noMaybe = 0;
  e.shared = std::make_shared<Item>(Item{"s", 0, {}});
  e.counts = {{"b", 2}, {"a", 1}, {"C", 3}};
  e.noCounts = {{"k", {"v", 0, {}}}};
  return e;
}

TEST(Record, WritesEveryKindInDeclaredOrder) {
  EXPECT_EQ(
      R"({"name":"a\u003cb","note":"n","on":true,"flag":true,"big":-9007199254740993,"zero":7,)"
      R"("small":4000000000,"tiny":255,"ratio":0.5,"nothing":1e+21,"at":"2025-12-16T21:24:04.5Z",)"
      R"("never":"0001-01-01T00:00:00Z","raw":{"z":1,"a":[true,null]},"noRaw":[],"any":{"k":1},"noAny":[],)"
      R"("item":{"id":"i","count":2},"items":[{"id":"x","spec":7},{"id":"y","count":3}],"tags":["t"],)"
      R"("nums":[1,2],"maybe":"m","noMaybe":0,"shared":{"id":"s"},"counts":{"C":3,"a":1,"b":2},)"
      R"("noCounts":{"k":{"id":"v"}}})",
      *record::Marshal(Full()));
}

TEST(Record, EmptyValuesAreOmittedOrNullAsDeclared) {
  // Every kOmitEmpty member goes; times and nested records never do; empty
  // lists are [] unless declared null-if-empty; nullopt and null pointers are null.
  EXPECT_EQ(
      R"({"name":"","on":false,"big":0,"small":0,"ratio":0,"at":"0001-01-01T00:00:00Z",)"
      R"("never":"0001-01-01T00:00:00Z","raw":null,"any":null,"item":{"id":""},"items":null,)"
      R"("nums":[],"maybe":null,"shared":null,"counts":{},"noCounts":null})",
      *record::Marshal(Everything{}));
}

TEST(Record, InvalidRawFailsTheWrite) {
  Everything e;
  e.raw.text = "{nope";
  auto out = record::Marshal(e);
  ASSERT_FALSE(out);
  EXPECT_EQ("json: invalid raw JSON value", out.error().Message());
  JsonWriter w;
  record::Write(w, e);
  EXPECT_FALSE(w.Finish());
}

TEST(Record, ReadsBackWhatItWrites) {
  Everything full = Full();
  auto text = record::Marshal(full);
  ASSERT_TRUE(text);
  auto back = record::Unmarshal<Everything>(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // Everything has no operator==, so equality is judged by writing both values out.
  EXPECT_EQ(*text, *record::Marshal(*back));
  EXPECT_EQ("{\"z\":1,\"a\":[true,null]}", back->raw.text);  // as it stands in the text
  EXPECT_EQ((std::map<std::string, int64_t>{{"C", 3}, {"a", 1}, {"b", 2}}), back->counts);
}

TEST(Record, RawMembersKeepTheirBytesAtAnyDepth) {
  const std::string text =
      "{\"raw\" :  { \"z\":1 ,\"a\" :\"\\u00e9\\/\" } , \"item\":{\"spec\": [ 1,2 ]},"
      "\"items\":[null,{\"spec\":1234567890123456789012345},{\"spec\" : {\"b\":1, \"a\":2}}],"
      "\"noCounts\":{\"x\":{\"spec\":\"s\\n\"}},\"shared\":{\"spec\":true}}";
  auto e = record::Unmarshal<Everything>(text);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ("{ \"z\":1 ,\"a\" :\"\\u00e9\\/\" }", e->raw.text);
  EXPECT_EQ("[ 1,2 ]", e->item.spec.text);
  ASSERT_EQ(3u, e->items.size());
  EXPECT_EQ(Item{}, e->items[0]);  // a null element reads as the zero value
  // 25 digits exceed int64 and double precision, so this holds only if the number is copied as
  // text, not parsed and printed.
  EXPECT_EQ("1234567890123456789012345", e->items[1].spec.text);
  EXPECT_EQ("{\"b\":1, \"a\":2}", e->items[2].spec.text);
  EXPECT_EQ("\"s\\n\"", e->noCounts.at("x").spec.text);
  EXPECT_EQ("true", e->shared->spec.text);

  // Without the text, a raw member is the value's own dump.
  Everything tree;
  ASSERT_TRUE(record::Read(*ParseJSON(text), tree));
  EXPECT_EQ("{\"a\":\"é/\",\"z\":1}", tree.raw.text);
}

TEST(Record, NamesMatchExactlyElseWithoutCase) {
  auto e = record::Unmarshal<Everything>(R"({"NAME":"upper","Name":"title","ON":true,"Item":{"ID":"q"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ("upper", e->name);  // the first member equal without regard to case
  EXPECT_TRUE(e->on);
  EXPECT_EQ("q", e->item.id);
  // The exact name wins even though NAME comes first in the text.
  e = record::Unmarshal<Everything>(R"({"NAME":"upper","name":"exact"})");
  EXPECT_EQ("exact", e->name);
}

TEST(Record, MissingAndNullMembersLeaveTheValueAlone) {
  // Starting from a filled value makes untouched members visible; with a default one, ignoring
  // null and resetting to empty could look alike.
  Everything e = Full();
  // Nested records merge too: count is null and keeps its 2, while id becomes "new".
  ASSERT_TRUE(record::Read(*ParseJSON(R"({"name":null,"items":null,"maybe":null,"shared":null,"at":null,
                                          "item":{"count":null,"id":"new"},"zero":1})"),
                           e));
  Everything want = Full();
  want.item.id = "new";
  want.zero = 1;
  EXPECT_EQ(*record::Marshal(want), *record::Marshal(e));
  ASSERT_TRUE(record::Read(*ParseJSON(R"({"raw":null})"), e));
  EXPECT_EQ(Full().raw, e.raw);
}

// Messages are matched whole. Lists and maps report their own field with the element's type, as
// for tags, whereas a bad member inside a listed record is named itself: {"items":[{"id":2}]}
// blames id. Integers just out of range, such as 256 for uint8_t or 2^63 for int64_t, fail like a
// wrong type instead of wrapping.
TEST(Record, WrongTypesFailWithTheDecodersText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into field on of type bool"},
      {R"({"big":1.5})", "json: cannot unmarshal number into field big of type int64"},
      {R"({"big":9223372036854775808})", "json: cannot unmarshal number into field big of type int64"},
      {R"({"small":-1})", "json: cannot unmarshal number into field small of type uint32"},
      {R"({"small":4294967296})", "json: cannot unmarshal number into field small of type uint32"},
      {R"({"tiny":256})", "json: cannot unmarshal number into field tiny of type uint8"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"at":5})", "json: cannot unmarshal number into field at of type time.Time"},
      {R"({"at":"yesterday"})", "parsing time \"yesterday\" as RFC 3339"},
      {R"({"item":[]})", "json: cannot unmarshal array into field item of type object"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type []object"},
      {R"({"items":[{"id":2}]})", "json: cannot unmarshal number into field id of type string"},
      {R"({"tags":["a",false]})", "json: cannot unmarshal bool into field tags of type string"},
      {R"({"nums":[1,"2"]})", "json: cannot unmarshal string into field nums of type int64"},
      {R"({"counts":{"a":"1"}})", "json: cannot unmarshal string into field counts of type int64"},
      {R"({"counts":[]})", "json: cannot unmarshal array into field counts of type map[string]int64"},
      {R"({"maybe":true})", "json: cannot unmarshal bool into field maybe of type string"},
      {R"([])", "json: cannot unmarshal array into value of type Everything"},
  };
  for (const auto& [text, want] : cases) {
    auto e = record::Unmarshal<Everything>(text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(want, e.error().Message()) << text;
  }
}

// The limits themselves are accepted, -2^63 and 2^63 - 1 for int64_t and 2^32 - 1 for uint32_t;
// the failing cases above include one past each upper limit.
TEST(Record, RangesOfIntegersAreChecked) {
  auto e = record::Unmarshal<Everything>(
      R"({"big":-9223372036854775808,"small":4294967295,"tiny":0,"zero":9223372036854775807})");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), e->big);
  EXPECT_EQ(4294967295u, e->small);
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), e->zero);
}

// A string can hold JSON text for a record whose member type is fixed.
TEST(Record, StringMembersDeclaredRawHoldJsonText) {
  struct Reply {
    std::string error;
    static constexpr auto JsonFields() { return std::tuple{F("error", &Reply::error, record::kRaw)}; }
  };
  // An empty string is no JSON text, so null is written in its place.
  EXPECT_EQ(R"({"error":null})", *record::Marshal(Reply{}));
  EXPECT_EQ(R"({"error":{"b":1,"a":2}})", *record::Marshal(Reply{"{ \"b\":1, \"a\":2 }"}));
  auto back = record::Unmarshal<Reply>(R"({"error" : { "b":1,  "a":[2] } })");
  ASSERT_TRUE(back);
  // Copied from the source text with its inner spacing, unlike the tree read below, which gives a
  // compact dump with sorted keys.
  EXPECT_EQ(R"({ "b":1,  "a":[2] })", back->error);
  Reply tree;
  ASSERT_TRUE(record::Read(*ParseJSON(R"({"error":{"b":1,"a":2}})"), tree));
  EXPECT_EQ(R"({"a":2,"b":1})", tree.error);
  ASSERT_TRUE(record::Read(*ParseJSON(R"({"error":null})"), tree));
  // Null leaves the string from the previous read in place, which is why tree is reused here.
  EXPECT_EQ(R"({"a":2,"b":1})", tree.error);
}

// A second JSON form of the same struct, passed explicitly.
TEST(Record, ExplicitFieldListsGiveASecondForm) {
  // Used in place of Item's own JsonFields(): spec is left out, and count has no kOmitEmpty here.
  // Reading still matches without case, so "id" and "n" below reach ID and N.
  constexpr auto kShort = std::tuple{F("ID", &Item::id), F("N", &Item::count)};
  Item item{"a", 3, {}};
  EXPECT_EQ(R"({"ID":"a","N":3})", *record::Marshal(item, kShort));
  Item back;
  ASSERT_TRUE(record::Read(*ParseJSON(R"({"id":"b","n":4})"), back, kShort));
  EXPECT_EQ((Item{"b", 4, {}}), back);
}

}  // namespace
}  // namespace glowdeck
