/*
 * Tests the record decoders against JSON text: zero values left by missing or null members,
 * optional members, nested and list answers, and the exact messages for wrong types. Parse feeds
 * each text through DecodeFirstValue and marks the test failed when it does not parse. The
 * decoders therefore see the same values an answer body produces. The last two tests check
 * DecodeFirstValue and EncodeJSON on their own.
 */
#include "remoteapi/records.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "remoteapi/json_decode.h"

namespace tarvel::remoteapi {
namespace {

using nlohmann::json;

json Parse(std::string_view text) {
  auto v = DecodeFirstValue(text);
  EXPECT_TRUE(v) << v.error().Message();
  // Returning null after a failed parse lets the test go on, so later assertions run on an empty
  // record instead of an unset result.
  return v ? *v : json();
}

TEST(RecordsTest, DeviceWithAndWithoutRevocation) {
  // The extra array member is ignored. The fractional second survives the round trip through the
  // time parser and the trimmed formatter.
  auto d = DecodeDevice(Parse(R"({"id":"01HX","user_id":42,"name":"host","platform":"linux",
      "app_version":"0.1.2","revoked_at":"2024-05-01T08:30:00.5Z","extra":[1,2]})"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, "01HX");
  EXPECT_EQ(d->UserID, 42);
  EXPECT_EQ(d->Name, "host");
  EXPECT_EQ(d->Platform, "linux");
  EXPECT_EQ(d->AppVersion, "0.1.2");
  ASSERT_TRUE(d->RevokedAt.has_value());
  EXPECT_EQ(base::FormatTrimmedUTC(*d->RevokedAt), "2024-05-01T08:30:00.5Z");

  // A null revoked_at means not revoked, and members absent from the object keep their zero
  // values.
  auto live = DecodeDevice(Parse(R"({"id":"01HX","revoked_at":null})"));
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_FALSE(live->RevokedAt.has_value());
  EXPECT_EQ(live->UserID, 0);
  EXPECT_EQ(live->Name, "");
}

TEST(RecordsTest, FolderParentAbsentNullOrPresent) {
  // The three folders cover parent_id absent, null and set, and only the last one engages the
  // optionals.
  auto page = DecodeFolderPage(Parse(R"({"items":[
      {"id":1,"name":"Top","can_create_subfolders":true,"accepts_documents":false},
      {"id":2,"name":"Null parent","parent_id":null,"document_type_name":null},
      {"id":3,"name":"Child","parent_id":1,"document_type_name":"Invoice",
       "accepts_documents":true}],"has_more":true})"));
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 3u);
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->Items[0].ID, 1);
  EXPECT_FALSE(page->Items[0].ParentID.has_value());
  EXPECT_TRUE(page->Items[0].CanCreateSubfolders);
  EXPECT_FALSE(page->Items[0].AcceptsDocuments);
  EXPECT_FALSE(page->Items[1].ParentID.has_value());
  EXPECT_FALSE(page->Items[1].DocumentTypeName.has_value());
  EXPECT_EQ(page->Items[2].ParentID, std::optional<int64_t>(1));
  EXPECT_EQ(page->Items[2].DocumentTypeName, std::optional<std::string>("Invoice"));
  EXPECT_TRUE(page->Items[2].AcceptsDocuments);
}

TEST(RecordsTest, EmptyAnswersDecodeToZeroRecords) {
  auto page = DecodeFolderPage(Parse(R"({"items":null})"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Items.empty());
  EXPECT_FALSE(page->HasMore);

  auto mappings = DecodeMappings(json());
  ASSERT_TRUE(mappings);
  EXPECT_TRUE(mappings->empty());

  // A default json is null, which decodes to an all-zero record rather than an error.
  auto mapping = DecodeMapping(json());  // what a 204 leaves behind
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->ID, 0);

  // An answer without user still succeeds, since Nested passes null to DecodeIdentity.
  auto me = DecodeIdentityAnswer(Parse(R"({"other":1})"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->FullName, "");
}

TEST(RecordsTest, IdentityIsTheUserMember) {
  auto me = DecodeIdentityAnswer(
      Parse(R"({"user":{"full_name":"Somchai Jaidee","email":"s@example.test","id":9}})"));
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->FullName, "Somchai Jaidee");
  EXPECT_EQ(me->Email, "s@example.test");
}

TEST(RecordsTest, MappingsAndUploadResult) {
  auto list = DecodeMappings(Parse(R"([{"id":7,"device_id":"D","directory_id":12,"name":"Docs",
      "enabled":true},{"id":8,"enabled":false}])"));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, 7);
  EXPECT_EQ((*list)[0].DeviceID, "D");
  EXPECT_EQ((*list)[0].DirectoryID, 12);
  EXPECT_EQ((*list)[0].Name, "Docs");
  EXPECT_TRUE((*list)[0].Enabled);
  EXPECT_EQ((*list)[1].ID, 8);
  EXPECT_FALSE((*list)[1].Enabled);

  // 9007199254740993 is one above 2^53, beyond exact double precision, so this checks that size is
  // read as an exact integer.
  auto up = DecodeUploadResult(Parse(R"({"document_id":100,"file_id":200,"sha256":"ab",
      "size":9007199254740993,"created":true,"deduplicated":false,"flattened":true,
      "directory_id":12})"));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->DocumentID, 100);
  EXPECT_EQ(up->FileID, 200);
  EXPECT_EQ(up->SHA256, "ab");
  EXPECT_EQ(up->Size, 9007199254740993);
  EXPECT_TRUE(up->Created);
  EXPECT_FALSE(up->Deduplicated);
  EXPECT_TRUE(up->Flattened);
  EXPECT_EQ(up->DirectoryID, 12);
}

TEST(RecordsTest, WrongTypesAreDecodingErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Each case breaks one member. 1.5 is a float, and 18446744073709551615 is the largest uint64,
  // which exceeds int64 and is rejected rather than wrapped.
  const Case cases[] = {
      {R"({"id":"7"})", "json: cannot unmarshal string into Mapping.id of type int64"},
      {R"({"id":1.5})", "json: cannot unmarshal number into Mapping.id of type int64"},
      {R"({"id":18446744073709551615})",
       "json: cannot unmarshal number into Mapping.id of type int64"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into Mapping.enabled of type bool"},
      {R"([1])", "json: cannot unmarshal array into Mapping"},
  };
  for (const Case& c : cases) {
    auto m = DecodeMapping(Parse(c.json));
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().Message(), c.error) << c.json;
  }
  // An object where a list is expected names the list type []Mapping in the error.
  auto list = DecodeMappings(Parse(R"({"id":1})"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "json: cannot unmarshal object into []Mapping");

  auto bad_time = DecodeDevice(Parse(R"({"revoked_at":"yesterday"})"));
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error().Message(), "json: parse time \"yesterday\": not RFC 3339");
}

TEST(DecodeFirstValueTest, FirstValueOnlyAndErrorsForNonJson) {
  // Text after the first value is ignored. Empty, blank, non-JSON or truncated input fails with
  // the json: prefix.
  auto v = DecodeFirstValue(R"({"a":1} {"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":1})");

  for (std::string_view bad : {"", "   ", "<html>", "{\"a\":"}) {
    auto r = DecodeFirstValue(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
  }
  // The exact message shows the parser's bracketed exception tag stripped off.
  EXPECT_EQ(DecodeFirstValue("").error().Message(),
            "json: parse error at line 1, column 1: syntax error while parsing value - unexpected "
            "end of input; expected '[', '{', or a literal");
}

TEST(EncodeJSONTest, CompactInMemberOrderAndInvalidUtf8Replaced) {
  // The order z, a, m is not alphabetical, so it checks that ordered_json keeps insertion order.
  // The invalid byte after x must come out as U+FFFD.
  nlohmann::ordered_json v{{"z", 1}, {"a", "x\xff"}, {"m", false}};
  EXPECT_EQ(EncodeJSON(v), "{\"z\":1,\"a\":\"x\xEF\xBF\xBD\",\"m\":false}");
}

}  // namespace
}  // namespace tarvel::remoteapi
