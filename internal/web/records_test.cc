#include "internal/web/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/store/testutil/temp_archive.h"
#include "internal/web/testutil/fixture.h"

namespace pel::web {
namespace {

using base::OrderedJson;
using testutil::Built;
using testutil::FxMsg;
using testutil::Msg;
using testutil::Table;

// Every key of want is in got with an equal value (objects compared the same
// way, key by key); a key whose wanted value is null must be absent.
void ExpectFragment(const OrderedJson& got, const OrderedJson& want, const std::string& path = "") {
  if (!want.is_object() || want.empty()) {
    EXPECT_EQ(got, want) << "at " << path;
    return;
  }
  ASSERT_TRUE(got.is_object()) << "at " << path << ": " << got.dump();
  for (const auto& [k, v] : want.items()) {
    if (v.is_null()) {
      EXPECT_FALSE(got.contains(k)) << "at " << path << "/" << k << ": " << got.dump();
    } else if (!got.contains(k)) {
      ADD_FAILURE() << "missing " << path << "/" << k << " in " << got.dump();
    } else {
      ExpectFragment(got[k], v, path + "/" + k);
    }
  }
}

const std::string kGroup = "120363000000000001@g.us";
const std::string kLatest = "120363000000000002@g.us";
const std::string kKarimChat = "8801711000001@s.whatsapp.net";

// The people and chats every row starts from.
Table Base() {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"},
               {"rina", "8801711000002", "Rina", "contact_name"},
               {"numbered", "8801711000003", "+880 1711-000003"},
               {"nameless", "8801711000004", ""}};
  fx.chats = {{kGroup, "Service team"}, {kLatest, "", "group", "latest"}, {kKarimChat, "", "individual"}};
  return fx;
}

store::Media Photo(std::string status = "") {
  store::Media m;
  m.MediaType = "image";
  m.Mime = "image/jpeg";
  m.FileName = "20240101-fridge.jpg";
  m.FetchStatus = std::move(status);
  return m;
}

struct Row {
  const char* label;
  std::function<void(Table&)> add;
  const char* key;   // the message looked at
  const char* want;  // the fragment its record must hold
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.label; }

class RecordTable : public ::testing::TestWithParam<Row> {};

TEST_P(RecordTable, Fragment) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.label);
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  ASSERT_TRUE(db);
  Table fx = Base();
  row.add(fx);
  Built b;
  auto s = testutil::Build(*db, fx, b);
  ASSERT_TRUE(s) << s.error().Message();
  reader rd(db, base::Context());
  people pp(rd);
  auto list = loadMsgs(rd, pp, {b.msg.at(row.key)});
  ASSERT_EQ(list.size(), 1u);
  OrderedJson got = toJSON(list[0]);
  OrderedJson want = OrderedJson::parse(row.want);
  ExpectFragment(got, want);
}

const Row kRows[] = {
    {"an own message is the owner's, whatever its sender",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "me", 1000, "hi").SenderAddr("8801711000001@s.whatsapp.net")}; }, "a",
     R"({"me": true, "who": {"id": "me", "name": "You", "color": -1, "phone": null}, "chatName": "Service team"})"},
    {"a sender known by nothing is Unknown with colour 1",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "", 1000, "hi")}; }, "a",
     R"({"me": null, "who": {"id": "", "name": "Unknown", "color": 1, "phone": null}})"},
    {"a person with a push name shows the phone", [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "hi")}; },
     "a", R"({"who": {"name": "Karim", "phone": "+880 1711-000001"}})"},
    {"a person named by their number shows no phone",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "numbered", 1000, "hi")}; }, "a",
     R"({"who": {"name": "+880 1711-000003", "phone": null}})"},
    {"text is tidied", [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "a  \r\n\r\n\r\n\r\nb ")}; }, "a",
     R"({"text": "a\n\nb"})"},
    {"a one-to-one chat without a name is titled by its person",
     [](Table& fx) { fx.msgs = {Msg("a", kKarimChat, "karim", 1000, "hi")}; }, "a", R"({"chatName": "Karim"})"},
    {"a file name loses eight digits and a hyphen",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "").Kind("image").Media(Photo())}; }, "a",
     R"({"media": {"name": "fridge.jpg", "mime": "image/jpeg", "status": "pending", "url": null}})"},
    {"seven digits and a hyphen stay",
     [](Table& fx) {
       auto m = Photo();
       m.FileName = "2024010-x.jpg";
       fx.msgs = {Msg("a", kGroup, "karim", 1000, "").Kind("image").Media(m)};
     },
     "a", R"({"media": {"name": "2024010-x.jpg"}})"},
    {"a letter before the digits keeps the name whole",
     [](Table& fx) {
       auto m = Photo();
       m.FileName = "x20240101-y.jpg";
       fx.msgs = {Msg("a", kGroup, "karim", 1000, "").Kind("image").Media(m)};
     },
     "a", R"({"media": {"name": "x20240101-y.jpg"}})"},
    {"a pending photo of a chat kept latest is not kept",
     [](Table& fx) { fx.msgs = {Msg("a", kLatest, "karim", 1000, "").Kind("image").Media(Photo())}; }, "a",
     R"({"media": {"status": "not_kept"}})"},
    {"a stored photo has its addresses and is never not kept",
     [](Table& fx) {
       fx.objects = {{"jpg", "jpeg bytes", "image/jpeg"}};
       fx.msgs = {Msg("a", kLatest, "karim", 1000, "").Kind("image").Media(Photo()).File("jpg")};
     },
     "a", R"({"media": {"status": "stored", "size": 10}})"},
    {"a stored PDF has an address and no thumbnail",
     [](Table& fx) {
       fx.objects = {{"pdf", "%PDF-1.4 bytes", "application/pdf"}};
       store::Media m;
       m.MediaType = "document";
       m.Mime = "application/pdf";
       m.FileName = "bill.pdf";
       fx.msgs = {Msg("a", kGroup, "karim", 1000, "").Kind("document").Media(m).File("pdf")};
     },
     "a", R"({"media": {"status": "stored", "thumb": null}})"},
    {"precision ms has no approx", [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "x").Precision("ms")}; },
     "a", R"({"approx": null})"},
    {"precision min is approx min",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 60000, "x").Precision("min")}; }, "a",
     R"({"approx": "min"})"},
    {"deleted for everyone later keeps its text",
     [](Table& fx) {
       fx.msgs = {Msg("a", kGroup, "karim", 1000, "still here")};
       fx.revokes = {{"a", 5000}};
     },
     "a", R"({"deleted": 5000, "text": "still here", "gone": null})"},
    {"arrived deleted with nothing left is gone",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "").Kind("revoked").DeletedMarker()}; }, "a",
     R"({"deleted": 1000, "gone": true})"},
    {"a quote without text, sender or link is an empty object",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "reply").Quote("")}; }, "a",
     R"({"quote": {}, "replyTo": null})"},
    {"a quote line of an export names its sender as written",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "yes").Quote("is it cold?", "Rina B")}; }, "a",
     R"({"quote": {"text": "is it cold?", "who": "Rina B"}})"},
    {"a quoted address is named",
     [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "yes").Quote("q", "8801711000002@s.whatsapp.net")}; },
     "a", R"({"quote": {"text": "q", "who": "Rina"}})"},
    {"an explicit reply links both ways",
     [](Table& fx) {
       fx.msgs = {Msg("p", kGroup, "karim", 1000, "cold?"), Msg("a", kGroup, "rina", 2000, "yes").ReplyTo("p")};
     },
     "a", R"({"quote": {"guess": null}, "replyTo": 1})"},
    {"an export-quote reply below 1 is a guess",
     [](Table& fx) {
       fx.msgs = {Msg("p", kGroup, "karim", 1000, "cold?"), Msg("a", kGroup, "rina", 2000, "yes")};
       fx.links = {{"p", "a", "reply", "export_quote", 0.8}};
     },
     "a", R"({"quote": {"id": 1, "guess": true}})"},
    {"an export-quote reply of 1 is no guess",
     [](Table& fx) {
       fx.msgs = {Msg("p", kGroup, "karim", 1000, "cold?"), Msg("a", kGroup, "rina", 2000, "yes")};
       fx.links = {{"p", "a", "reply", "export_quote", 1}};
     },
     "a", R"({"quote": {"id": 1, "guess": null}})"},
    {"inferred captions: 0.9 unsure, 0.95 sure, manual sure",
     [](Table& fx) {
       fx.msgs = {Msg("p", kGroup, "karim", 1000, "").Kind("image").Media(Photo()),
                  Msg("t1", kGroup, "karim", 2000, "cold"), Msg("t2", kGroup, "karim", 3000, "warm"),
                  Msg("t3", kGroup, "karim", 4000, "hot")};
       fx.links = {{"p", "t1", "describes", "inferred", 0.9},
                   {"p", "t2", "describes", "inferred", 0.95},
                   {"p", "t3", "describes", "manual", 0.5}};
     },
     "p", R"({"described": [{"id": 2, "sure": false}, {"id": 3, "sure": true}, {"id": 4, "sure": true}]})"},
    {"an album lists its members",
     [](Table& fx) {
       fx.msgs = {Msg("h", kGroup, "karim", 1000, "").Kind("image").Media(Photo()),
                  Msg("m1", kGroup, "karim", 1001, "").Kind("image").Media(Photo()),
                  Msg("m2", kGroup, "karim", 1002, "").Kind("image").Media(Photo())};
       fx.links = {{"h", "m1", "album_member"}, {"h", "m2", "album_member"}};
     },
     "h", R"({"album": [2, 3], "inAlbum": null})"},
    {"reactions: changed once, taken back, shared",
     [](Table& fx) {
       fx.msgs = {Msg("a", kGroup, "karim", 1000, "done")};
       fx.reactions = {{"a", "karim", 2000, "👍"},
                       {"a", "karim", 3000, "❤"},
                       {"a", "rina", 2500, "🙏"},
                       {"a", "rina", 4000, ""},
                       {"a", "me", 5000, "❤"}};
     },
     "a", R"({"reactions": [{"emoji": "❤", "n": 2, "who": ["Karim", "You"]}]})"},
    {"mentions: a named person, the owner, and a number named by itself",
     [](Table& fx) {
       fx.people.push_back({"self-number", "8801711000009", "8801711000009"});
       fx.msgs = {Msg("a", kGroup, "karim", 1000, "@8801711000002 @8801711000003 @8801711000009 @123")};
     },
     "a", R"({"mentions": {"8801711000002": {"name": "Rina"}, "8801711000003": null, "8801711000009": null}})"},
    {"codes of the text", [](Table& fx) { fx.msgs = {Msg("a", kGroup, "karim", 1000, "label 1234567AB1234 here")}; },
     "a", R"({"codes": ["1234567AB1234"]})"},
    {"forwarded and edited",
     [](Table& fx) {
       fx.msgs = {Msg("a", kGroup, "karim", 1000, "first").Forwarded()};
       fx.edits = {{"a", "karim", 2000, "second"}};
     },
     "a", R"({"forwarded": true, "edits": 1, "text": "second"})"},
};

INSTANTIATE_TEST_SUITE_P(Records, RecordTable, ::testing::ValuesIn(kRows));

TEST(Records, ColorOfAndTidy) {
  EXPECT_EQ(colorOf(""), 1);
  EXPECT_EQ(colorOf("abc"), 11);
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"", ""},       {"a \t\n b", "a\n b"}, {"a\u00a0\u00a0\nb", "a\nb"}, {"a\n\n\n\n\nb", "a\n\nb"},
               {"  x  ", "x"}, {"a\r\nb", "a\nb"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tidyText(c.in), c.want);
  }
}

TEST(Records, WithNamesNamesOnlyKnownMentions) {
  std::map<std::string, apiPerson> m{{"8801711000002", {"x", "Rina", 3, ""}}};
  EXPECT_EQ(withNames("hi @8801711000002 and @8801711000003", m), "hi @Rina and @8801711000003");
  EXPECT_EQ(withNames("hi @8801711000002", {}), "hi @8801711000002");
}

TEST(Records, EnrichReadsEachPieceOnceForTheList) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  Table fx = Base();
  for (int i = 0; i < 50; ++i)
    fx.msgs.push_back(
        testutil::Msg("m" + std::to_string(i), kGroup, i % 2 ? "karim" : "rina", 1000 + i, "hello @8801711000002"));
  Built b;
  ASSERT_TRUE(testutil::Build(*db, fx, b));
  reader rd(db, base::Context());
  people pp(rd);
  std::vector<int64_t> ids;
  for (const auto& [k, id] : b.msg) ids.push_back(id);
  auto list = loadMsgs(rd, pp, ids);
  ASSERT_EQ(list.size(), 50u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].TS, list[i].TS);
  EXPECT_EQ(list[0].Mentions.at("8801711000002").Name, "Rina");
  EXPECT_EQ(&pp.get(b.person["karim"], b.addr["karim"]), &pp.get(b.person["karim"], b.addr["karim"]));
}

TEST(Records, VisibleIDFollowsMergesAndLoadHidesMergedCopies) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  Table fx = Base();
  fx.msgs = {Msg("a", kGroup, "me", 60000, "the fridge is fixed"),
             Msg("x", kGroup, "me", 60000, "the fridge is fixed").Source("export_txt").Precision("min")};
  Built b;
  ASSERT_TRUE(testutil::Build(*db, fx, b));
  reader rd(db, base::Context());
  auto c = rd.conn();
  ASSERT_TRUE(c);
  auto exportRow = (*c)->QueryInt("SELECT message_id FROM message WHERE merged_into IS NOT NULL");
  ASSERT_TRUE(exportRow) << "the export copy was not merged";
  EXPECT_EQ(visibleID(rd, *exportRow), b.msg["a"]);
  EXPECT_EQ(visibleID(rd, 999999), 999999);
  people pp(rd);
  EXPECT_TRUE(loadMsgs(rd, pp, {*exportRow}).empty());
  auto shown = loadMsgs(rd, pp, {b.msg["a"]});
  ASSERT_EQ(shown.size(), 1u);
  auto sources = shown[0].Sources;
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"export", "live"}));
}

// People read all at once answer every lookup as one by one: names of every
// kind with ties on rank and time, names of merged identities both ways,
// phones of merged ones, addresses no longer held, the owner, and ids and
// addresses nobody has.
void seedPeople(store::DB& db) {
  ASSERT_TRUE(db.Write(base::Context(), [](store::Tx& tx) {
    return tx.Conn().ExecScript(R"sql(
      INSERT INTO identity(identity_id, kind, created_at, merged_into) VALUES
        ('me', 'self', 1, NULL), ('b', 'user', 1, NULL), ('c', 'user', 1, 'b'), ('d', 'user', 1, 'b'),
        ('e', 'user', 1, NULL), ('f', 'unknown', 1, NULL), ('g', 'user', 1, 'f');
      INSERT INTO identity_name(identity_id, name_type, name, chat_id, first_seen, last_seen) VALUES
        ('b', 'push_name', 'Bee', '', 1, 50), ('c', 'contact_name', 'Cee', '', 1, 10),
        ('d', 'contact_name', 'Dee', '', 1, 10), ('d', 'push_name', 'Dee push', '', 1, 90),
        ('f', 'export_name', 'Eff', 'x@g.us', 1, 30), ('f', 'export_name', 'Aff', 'y@g.us', 1, 30),
        ('f', 'other', 'Zed', '', 1, 99), ('g', 'export_name', 'Eff', '', 1, 30), ('me', 'push_name', 'Me', '', 1, 1),
        ('e', 'push_name', 'Anna then', '', 1, 5), ('e', 'push_name', 'Zoe now', '', 1, 60);
      INSERT INTO identity_address(identity_id, addr_type, address, valid_from, valid_to, source) VALUES
        ('me', 'pn', '8801711000000@s.whatsapp.net', 1, NULL, 't'),
        ('b', 'pn', '8801711000009@s.whatsapp.net', 5, NULL, 't'),
        ('c', 'pn', '8801711000002@s.whatsapp.net', 1, NULL, 't'),
        ('d', 'lid', '555@lid', 1, NULL, 't'),
        ('d', 'pn', '8801711000003@s.whatsapp.net', 1, 7, 't'),
        ('e', 'pn', '8801711000003@s.whatsapp.net', 8, NULL, 't'),
        ('g', 'pn', '8801711000004@s.whatsapp.net', 1, NULL, 't');
    )sql");
  }));
}

const std::vector<std::string> kSeededIDs = {"", "me", "b", "c", "d", "e", "f", "g", "h", "nobody"};
const std::vector<std::string> kSeededAddrs = {"",
                                               "8801711000000@s.whatsapp.net",
                                               "8801711000002@s.whatsapp.net",
                                               "8801711000003@s.whatsapp.net",
                                               "8801711000004@s.whatsapp.net",
                                               "8801711000005@s.whatsapp.net",
                                               "8801711000009@s.whatsapp.net",
                                               "555@lid",
                                               "8801799999999@s.whatsapp.net",
                                               "120363000000000009@g.us"};

// Every lookup of got answers as want's.
void expectSamePeople(people& got, people& want) {
  for (const auto& id : kSeededIDs) {
    for (const auto& addr : kSeededAddrs) {
      SCOPED_TRACE("identity '" + id + "', address '" + addr + "'");
      const apiPerson& w = want.get(id, addr);
      const apiPerson& g = got.get(id, addr);
      EXPECT_EQ(g.ID, w.ID);
      EXPECT_EQ(g.Name, w.Name);
      EXPECT_EQ(g.Color, w.Color);
      EXPECT_EQ(g.Phone, w.Phone);
    }
  }
  for (const auto& addr : kSeededAddrs) {
    SCOPED_TRACE("address '" + addr + "'");
    EXPECT_EQ(got.byAddr(addr), want.byAddr(addr));
    EXPECT_EQ(got.chatTitle(addr, ""), want.chatTitle(addr, ""));
  }
}

TEST(Records, PreloadedPeopleAreThoseReadOneByOne) {
  // Two people caches read side by side on this thread, each through a reader.
  sqlite::NestedLeasesForTests sideBySide;
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  seedPeople(*db);
  reader one(db, base::Context()), all(db, base::Context());
  people byOne(one), byAll(all);
  byAll.preload();
  expectSamePeople(byAll, byOne);
  // Spot checks that the table means what it says.
  EXPECT_EQ(byAll.get("b", "").Name, "Cee") << "a contact name of a merged identity wins over a push name";
  EXPECT_EQ(byAll.get("f", "").Name, "Aff") << "equal kind and time: the first name";
  EXPECT_EQ(byAll.get("e", "").Name, "Zoe now") << "of one kind, the newest";
  EXPECT_EQ(byAll.get("b", "").Phone, "+880 1711-000002") << "the smallest phone among the merged";
  EXPECT_EQ(byAll.byAddr("8801711000000@s.whatsapp.net"), "You");
}

// Everyone as kept from request to request answers as read one by one after
// every change of people, each in a write of its own; the kept copy is read
// again exactly when the people version rises, and it rises for every change
// that can show, not for a sighting that can't change which name wins.
TEST(Records, KeptPeopleFollowEveryChangeOfPeople) {
  // Two people caches read side by side on this thread, each through a reader.
  sqlite::NestedLeasesForTests sideBySide;
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  seedPeople(*db);
  struct change {
    std::string label, sql;
    bool rises;
  };
  const std::vector<change> changes = {
      {"the only name of one not merged, seen again", "UPDATE identity_name SET last_seen=80 WHERE identity_id='me'",
       false},
      {"a name's first sighting moved", "UPDATE identity_name SET first_seen=0 WHERE identity_id='b'", false},
      {"of two names of a kind, the older seen again",
       "UPDATE identity_name SET last_seen=100 WHERE identity_id='e' AND name='Anna then'", true},
      {"the name of one merged into another, seen again",
       "UPDATE identity_name SET last_seen=200 WHERE identity_id='g'", true},
      {"the name of one others are merged into, seen again",
       "UPDATE identity_name SET last_seen=300 WHERE identity_id='b'", true},
      {"a new name", "INSERT INTO identity_name VALUES('e', 'contact_name', 'Eve', '', 1, 1)", true},
      {"a name taken away", "DELETE FROM identity_name WHERE identity_id='d' AND name_type='contact_name'", true},
      {"a name's chat", "UPDATE identity_name SET chat_id='z@g.us' WHERE identity_id='f' AND name='Aff'", true},
      {"an address no longer held",
       "UPDATE identity_address SET valid_to=9 WHERE address='8801711000004@s.whatsapp.net'", true},
      {"a new address", "INSERT INTO identity_address VALUES('e', 'pn', '8801711000001@s.whatsapp.net', 9, NULL, 't')",
       true},
      {"a merge", "UPDATE identity SET merged_into='b' WHERE identity_id='e'", true},
      {"a merge undone", "UPDATE identity SET merged_into=NULL WHERE identity_id='c'", true},
      {"a new person",
       "INSERT INTO identity VALUES('h', 'user', 1, NULL, NULL); INSERT INTO identity_address VALUES('h', 'pn', "
       "'8801711000005@s.whatsapp.net', 1, NULL, 't'); INSERT INTO identity_name VALUES('h', 'push_name', 'Aitch', "
       "'', 1, 1)",
       true},
  };
  peopleKept kept;
  auto version = [&] {
    auto c = db->Read(base::Context());
    return c ? (*c)->QueryInt("SELECT v FROM people_version").value_or(-1) : -1;
  };
  {
    reader rd(db, base::Context());
    ASSERT_TRUE(rd.snapshot());
    people pp(rd);
    EXPECT_EQ(pp.preload(&kept), version());
  }
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.label);
    const int64_t before = version();
    std::shared_ptr<const people::everyone> held = kept.all;
    ASSERT_TRUE(db->Write(base::Context(), [&](store::Tx& tx) { return tx.Conn().ExecScript(ch.sql); }));
    EXPECT_EQ(version() > before, ch.rises);
    reader one(db, base::Context()), rd(db, base::Context());
    ASSERT_TRUE(rd.snapshot());
    people byOne(one), byKept(rd);
    EXPECT_EQ(byKept.preload(&kept), version());
    EXPECT_EQ(kept.all != held, ch.rises) << "read again";
    expectSamePeople(byKept, byOne);
  }
}

TEST(Records, AReaderPastItsDeadlineReadsNothing) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  reader rd(db, base::Context(), std::chrono::seconds(-1));
  people pp(rd);
  auto got = queryMsgs(rd, pp, " WHERE 1=1", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kDeadline)) << got.error().Message();
}

TEST(Records, AStatementStopsWhenTheRequestEnds) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  auto [ctx, cancel] = base::Context().WithCancel();
  reader rd(db, ctx);
  auto c = rd.conn();
  ASSERT_TRUE(c);
  std::atomic<bool> started = false;
  base::Status got;
  std::thread t([&] {
    auto st = (*c)->Prepare("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n) SELECT count(*) FROM n");
    ASSERT_TRUE(st);
    started = true;
    started.notify_all();
    auto r = st->Step();  // never ends by itself
    got = r ? base::Status{} : base::Status(std::unexpected(r.error()));
  });
  started.wait(false);
  cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(sqlite::kInterrupted) || got.error().Is(base::kCancelled)) << got.error().Message();
}

}  // namespace
}  // namespace pel::web
