/*
 * Tests the identifier types. An OrgId is rejected when its text is empty or made only of Unicode
 * White_Space; otherwise it is kept exactly as given, and a "user:" prefix marks a personal
 * account. A DaemonId is parsed from several UUID spellings and always written in lower-case
 * hyphenated form. Both are checked through the JSON record reader and writer, including where
 * their errors are placed.
 */
#include "wsproto/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wsproto {
namespace {

TEST(OrgId, BlankMeansUnicodeWhiteSpaceOnly) {
  // The multi-byte entries are UTF-8 space characters, so blank detection works on code points and
  // not only on ASCII.
  for (std::string blank : {"", " ", "\t\n", "\xe3\x80\x80", "\xc2\xa0\xe2\x80\xa8\x0b"}) {
    auto o = OrgId::parse(blank);
    ASSERT_FALSE(o) << blank;
    EXPECT_EQ(o.error().message(), "invalid identifier: empty org id");
  }
  // U+200B is not White_Space; untrimmed texts stay as given.
  for (std::string ok : {"acme", " acme ", "\xe2\x80\x8b", "user:"}) {
    auto o = OrgId::parse(ok);
    ASSERT_TRUE(o) << ok;
    EXPECT_EQ(o->as_str(), ok);
  }
}

TEST(OrgId, PersonalAccounts) {
  EXPECT_EQ(OrgId::parse("user:42")->personal_user_id(), "42");
  // Only the exact lower-case prefix "user:" followed by at least one character gives a personal
  // user id.
  for (const char* org : {"user:", "users:42", "User:42", "acme"}) {
    EXPECT_FALSE(OrgId::parse(org)->personal_user_id().has_value()) << org;
  }
}

TEST(OrgId, DebugForms) {
  EXPECT_EQ(OrgId::parse("a\"b\\c\td")->debug(), R"(OrgId("a\"b\\c\td"))");
  // The pretty form puts the quoted value on its own line, indented four spaces, with a trailing
  // comma.
  EXPECT_EQ(OrgId::parse("acme")->debug_pretty(), "OrgId(\n    \"acme\",\n)");
}

TEST(DaemonId, TextDebugAndJsonForms) {
  auto id = DaemonId::parse("0B6F1C2E5D0A4C419A432F1E5B7D9C10");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10");
  EXPECT_EQ(id->debug(), "DaemonId(0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10)");
  EXPECT_EQ(id->debug_pretty(), "DaemonId(\n    0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10,\n)");
  std::string out;
  json::Writer w(out);
  write_daemon_id(w, *id);
  EXPECT_EQ(out, "\"0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10\"");
  // Two random ids are expected to differ.
  EXPECT_NE(DaemonId::random(), DaemonId::random());
}

// An assignment record as the relay sends it: the ids read straight from the text.
constexpr json::FieldSpec kFields[] = {{"daemon_id"}, {"org_id"}};
// Field index 0 is daemon_id and index 1 is org_id; the callback below gets that index.
constexpr json::RecordSpec kAssigned{"struct Assigned", kFields};

// Returns either the error message or the two ids written back as a JSON array.
std::string read_assigned(std::string_view in) {
  std::optional<DaemonId> d;
  std::optional<OrgId> o;
  auto r = json::decode(in, [&](json::Value& v) {
    return v.read_record(kAssigned, [&](std::size_t f, json::Value& x) -> json::Result<void> {
      // Each field index sends the value to its own reader, and a reader's error is passed back
      // unchanged.
      if (f == 0) {
        auto id = read_daemon_id(x);
        if (!id) return std::unexpected(id.error());
        d = *id;
        return {};
      }
      auto org = read_org_id(x);
      if (!org) return std::unexpected(org.error());
      o = std::move(*org);
      return {};
    });
  });
  if (!r) return r.error().message();
  std::string out;
  json::Writer w(out);
  w.begin_array();
  write_daemon_id(w, *d);
  write_org_id(w, *o);
  w.end_array();
  return out;
}

TEST(Identifiers, JsonReadAndWriteBack) {
  // A braced, upper-case UUID is accepted and written lower-case; the org id keeps its surrounding
  // blanks.
  EXPECT_EQ(read_assigned(R"({"daemon_id":"{00000000-0000-0000-0000-00000000000A}","org_id":" acme "})"),
            R"(["00000000-0000-0000-0000-00000000000a"," acme "])");
  // A type error is placed at the value itself (column 62 here, 14 below), while a blank org id is
  // reported at column 67, the brace that closes the record.
  EXPECT_EQ(read_assigned(R"({"daemon_id":"00000000-0000-0000-0000-000000000001","org_id":" \t"})"),
            "invalid identifier: empty org id at line 1 column 67");
  EXPECT_EQ(read_assigned(R"({"daemon_id":"00000000-0000-0000-0000-000000000001","org_id":7})"),
            "invalid type: integer `7`, expected a string at line 1 column 62");
  EXPECT_EQ(read_assigned(R"({"daemon_id":1})"),
            "invalid type: integer `1`, expected a formatted UUID string at line 1 column 14");
}

}  // namespace
}  // namespace wsproto
