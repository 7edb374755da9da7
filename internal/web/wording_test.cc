#include "internal/web/wording.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/store/people.h"
#include "internal/web/tables.h"
#include "internal/web/testutil.h"

namespace pel::web {
namespace {

TEST(Tables, LikeEscapeMaskActionsAndWhen) {
  EXPECT_EQ(likeEscape("50%_off"), "50\\%\\_off");
  EXPECT_EQ(likeEscape("a\\b"), "a\\\\b");
  EXPECT_EQ(likeEscape("plain"), "plain");

  EXPECT_EQ(maskAddresses("from 8801712345678@s.whatsapp.net ok"), "from \u20265678@s.whatsapp.net ok");
  EXPECT_EQ(maskAddresses("123456@s.whatsapp.net"), "123456@s.whatsapp.net") << "6 digits are left alone";
  EXPECT_EQ(maskAddresses("9876543210@lid, 5551234567@c.us"), "\u20263210@lid, \u20264567@c.us");

  EXPECT_TRUE(gapActionAllowed("same_name_chat", "join"));
  EXPECT_FALSE(gapActionAllowed("export_unread", "join"));
  for (const char* kind : {"date_order_guessed", "date_order_conflict", "export_kept_as_text", "export_times_backwards",
                           "export_unread", "same_name_chat", "export_link_ambiguous", "export_link_suggested"})
    EXPECT_TRUE(gapActionAllowed(kind, "seen")) << kind;
  EXPECT_TRUE(gapActions("dangling_ref").empty());
  ASSERT_EQ(gapActions("export_link_suggested").size(), 2u);
  EXPECT_EQ(gapActions("export_link_suggested")[0], "link");

  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Dhaka", 1);
  ::tzset();
  EXPECT_EQ(when(0), "1 Jan 1970, 06:00");
  EXPECT_EQ(when(1709629620000), "5 Mar 2024, 15:07");
  EXPECT_NE(zoneName().find("UTC+6"), std::string::npos);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  EXPECT_TRUE(RE2::FullMatch("7012345AB1234", patterns().codeLike));
  EXPECT_TRUE(RE2::FullMatch("-12.50", patterns().plainNumber));
  EXPECT_FALSE(RE2::FullMatch("=1+2", patterns().plainNumber));
}

TEST(Wording, CountsAddressesAndLists) {
  EXPECT_EQ(plural(1, "file", "files"), "1 file");
  EXPECT_EQ(plural(0, "file", "files"), "0 files");
  const std::pair<const char*, const char*> addrs[] = {
      {"", "Unknown"},
      {"plain", "plain"},
      {"@odd", "@odd"},
      {"8801712345678@s.whatsapp.net", "+880 1712-345678"},
      {"+8801712345678@s.whatsapp.net", "+880 1712-345678"},
      {"880171234567@s.whatsapp.net", "+880171234567"},
      {"4915112345678@s.whatsapp.net", "+4915112345678"},
      {"123456789012345@lid", "Someone in a group"},
      {"120363041234567890@g.us", "120363041234567890"},
  };
  for (const auto& [in, want] : addrs) EXPECT_EQ(prettyAddr(in), want) << in;
  EXPECT_EQ(digits("+880 ১২ 17-12"), "8801712");
  EXPECT_EQ(unknownKinds("[a], b, a, , [c]"), " (a, b, c)");
  EXPECT_EQ(unknownKinds("a,b,c,d,e,f,g"), " (a, b, c, d, e)");
  EXPECT_EQ(unknownKinds(" , []"), "");
}

TEST(Wording, GapSentencesAndLinkReasons) {
  EXPECT_EQ(gapText("deleted_before_capture", 1, "{\"count\": 12}"),
            "12 messages were deleted before the archive saw them. Who sent them and when is kept; what they said is "
            "gone.");
  // One message is "it", in every sentence of the gap.
  EXPECT_EQ(gapText("deleted_before_capture", 1, "{}"),
            "1 message was deleted before the archive saw it. Who sent it and when is kept; what it said is gone.");
  EXPECT_EQ(gapText("deleted_before_capture", 5, "{\"count\": 1}"),
            "1 message was deleted before the archive saw it. Who sent it and when is kept; what it said is gone.");
  EXPECT_EQ(gapText("undecryptable", 2, ""),
            "2 messages arrived scrambled; your phone has been asked to send them again.");
  EXPECT_EQ(gapText("undecryptable", 1, ""),
            "1 message arrived scrambled; your phone has been asked to send it again.");
  EXPECT_EQ(gapText("mystery", 3, ""), "mystery (3)");

  EXPECT_EQ(oneLine("  a\n b\tc  ", 5), "a b c");
  EXPECT_EQ(oneLine("ab cd", 4), "ab c\u2026");
  EXPECT_EQ(oneLine("অআই", 3), "অআই");
  EXPECT_EQ(oneLine("অআইঈ", 3), "অআই\u2026");

  const std::pair<double, const char*> secs[] = {{1.49, "1 second"}, {1.5, "2 seconds"}, {89.4, "89 seconds"},
                                                 {90, "2 min"},      {3599, "60 min"},   {3600, "1.0 hours"}};
  for (const auto& [x, want] : secs) EXPECT_EQ(humanSeconds(x), want) << x;

  auto f = base::Json::parse(
      R"({"seconds": 12, "same_sender": true, "others_in_between": 2, "deleted_in_between": 1,
          "text_has_barcode": true, "text_before_media": false, "media_kind": "image"})");
  EXPECT_EQ(describeFeatures(f),
            (std::vector<std::string>{"Sent 12 seconds apart", "Same person", "2 messages from others in between",
                                      "A deleted message in between", "The text has a barcode"}));
  EXPECT_EQ(describeFeatures(base::Json::parse(R"({"others_in_between": 0, "seconds": "12"})")),
            (std::vector<std::string>{"Nobody else wrote in between"}));
  EXPECT_TRUE(describeFeatures(base::Json::object()).empty());

  EXPECT_EQ(zoneNameOf("", 6 * 3600), "UTC+6");
  EXPECT_EQ(zoneNameOf("+06", 6 * 3600), "UTC+6");
  EXPECT_EQ(zoneNameOf("IST", 5 * 3600 + 1800), "IST (UTC+5:30)");
  EXPECT_EQ(zoneNameOf("", -(3 * 3600 + 1800)), "UTC-3:30");
  EXPECT_EQ(zoneNameOf("UTC", 0), "UTC (UTC+0)");
}

TEST(Wording, NamesFromTheArchive) {
  testutil::Fixture f;
  std::string id;
  store::testutil::MustWrite(*f.srv.DB, [&](store::Tx& tx) -> base::Status {
    auto r = store::ResolveIdentity(tx, "pn", "8801712345678@s.whatsapp.net", "test", 0);
    if (!r) return std::unexpected(r.error());
    id = *r;
    if (auto s = store::AddName(tx, id, "push_name", "Rafi P", "", 10); !s) return s;
    return store::AddName(tx, id, "contact_name", "Rafi Contact", "", 5);
  });
  names n(f.srv.DB);
  EXPECT_EQ(n.get(base::Context(), id, "x"), "Rafi Contact") << "a contact name before a push name";
  EXPECT_EQ(n.get(base::Context(), "", ""), "Unknown");
  EXPECT_EQ(n.get(base::Context(), "", "8801712345678@s.whatsapp.net"), "+880 1712-345678");
  EXPECT_EQ(n.cached(), 3u);

  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  auto t = mediaSummary(**c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Stored + t->Pending + t->Bytes, 0);
}

}  // namespace
}  // namespace pel::web
