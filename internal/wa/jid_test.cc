#include <gtest/gtest.h>

#include "internal/wa/wa.h"

namespace pel::wa {
namespace {

TEST(JID, ParseAndPrint) {
  struct Case {
    std::string in;
    bool ok;
    JID want;
    std::string printed;  // empty: same as in
  };
  const Case cases[] = {
      {"15551234567@s.whatsapp.net", true, {"15551234567", 0, 0, 0, "s.whatsapp.net"}, ""},
      {"15551234567:3@s.whatsapp.net", true, {"15551234567", 0, 3, 0, "s.whatsapp.net"}, ""},
      {"15551234567.1:12@s.whatsapp.net", true, {"15551234567", 1, 12, 0, "s.whatsapp.net"}, ""},
      {"8123456789:7@lid", true, {"8123456789", 0, 7, 0, "lid"}, ""},
      {"120363000000000000@g.us", true, {"120363000000000000", 0, 0, 0, "g.us"}, ""},
      {"15551234567-1600000000@g.us", true, {"15551234567-1600000000", 0, 0, 0, "g.us"}, ""},
      {"status@broadcast", true, {"status", 0, 0, 0, "broadcast"}, ""},
      {"120363111111111111@newsletter", true, {"120363111111111111", 0, 0, 0, "newsletter"}, ""},
      {"s.whatsapp.net", true, {"", 0, 0, 0, "s.whatsapp.net"}, ""},
      {"", true, {}, ""},
      {"1555.0:0@s.whatsapp.net", true, {"1555", 0, 0, 0, "s.whatsapp.net"}, "1555@s.whatsapp.net"},
      {"1555:007@c.us", true, {"1555", 0, 7, 0, "c.us"}, "1555:7@c.us"},
      {"1555:65535@s.whatsapp.net", true, {"1555", 0, 65535, 0, "s.whatsapp.net"}, ""},
      // Hostile and broken forms.
      {"1555:65536@s.whatsapp.net", false, {}, ""},
      {"1555.256@s.whatsapp.net", false, {}, ""},
      {"1555:-1@s.whatsapp.net", false, {}, ""},
      {"1555:+1@s.whatsapp.net", false, {}, ""},
      {"1555:@s.whatsapp.net", false, {}, ""},
      {"1555.x:1@s.whatsapp.net", false, {}, ""},
      {"1555:1:2@s.whatsapp.net", false, {}, ""},
      {"a@b@c", false, {}, ""},
      {"@s.whatsapp.net", false, {}, ""},
      {"1555@", false, {}, ""},
      {"@", false, {}, ""},
      {":1@lid", false, {}, ""},
      {"15 55@s.whatsapp.net", false, {}, ""},
      {"1555@s.whatsapp.net ", false, {}, ""},
      {std::string("1555\0@lid", 9), false, {}, ""},
      {"1555@s.whatsapp.net\n", false, {}, ""},
      {"1555@evil/../x", false, {}, ""},
      {"'; DROP TABLE chat;--@g.us", false, {}, ""},
      {"1555@s.whatsapp.net\xc3\xa9", false, {}, ""},
      {std::string(5000, '9') + "@s.whatsapp.net", true, {std::string(5000, '9'), 0, 0, 0, "s.whatsapp.net"}, ""},
      {"1555:99999999999999999999@lid", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    auto j = ParseJID(c.in);
    ASSERT_EQ(j.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(j.error().Is(kBadJID));
      continue;
    }
    EXPECT_EQ(*j, c.want);
    EXPECT_EQ(j->String(), c.printed.empty() ? c.in : c.printed);
    auto again = ParseJID(j->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *j);
  }
}

TEST(JID, NonADDropsAgentAndDeviceOnly) {
  JID j{"1555", 2, 9, 4, "s.whatsapp.net"};
  EXPECT_EQ(j.ToNonAD(), (JID{"1555", 0, 0, 4, "s.whatsapp.net"}));
  EXPECT_EQ(j.ToNonAD().String(), "1555@s.whatsapp.net");
  EXPECT_EQ(StatusBroadcastJID().String(), "status@broadcast");
  EXPECT_TRUE(JID{}.Empty());
}

TEST(WAVersion, ParseAndCompare) {
  struct Case {
    std::string in;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"2.3000.10", true},
                                         {"0.0.0", true},
                                         {"4294967295.1.1", true},
                                         {"4294967296.1.1", false},
                                         {"2.3000", false},
                                         {"2.3000.10.1", false},
                                         {"2..10", false},
                                         {"2.3000.-1", false},
                                         {"2.3000.1x", false},
                                         {" 2.3000.1", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.in);
    auto v = ParseWAVersion(c.in);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->String(), c.in);
    }
  }
  EXPECT_LT(*ParseWAVersion("2.3000.9"), *ParseWAVersion("2.3000.10"));
  EXPECT_LT(*ParseWAVersion("2.2999.99"), *ParseWAVersion("2.3000.0"));
}

TEST(WAVersion, LookupFailsCleanlyWithoutOne) {
  SetVersionLookup(nullptr);
  auto v = FetchLatestWAVersion(base::Context::Background());
  ASSERT_FALSE(v.has_value());
  SetVersionLookup([](const base::Context&) -> base::Result<WAVersion> { return WAVersion{2, 3000, 11}; });
  EXPECT_EQ(FetchLatestWAVersion(base::Context::Background())->String(), "2.3000.11");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(FetchLatestWAVersion(ctx).has_value());
  SetVersionLookup(nullptr);
}

}  // namespace
}  // namespace pel::wa
