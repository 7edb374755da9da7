#include "internal/store/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/store/message.h"
#include "internal/store/relations.h"
#include "internal/store/synthetic.h"
#include "internal/store/testutil/message_archive.h"
#include "internal/store/text.h"

namespace pel::store {
namespace {

// 2024-03-05 10:15:00.000 UTC.
constexpr int64_t kMinute = 1'709'633'700'000;

PairRow exportRow(int64_t id, std::string text, int64_t ts = kMinute, std::string prec = "min") {
  PairRow r;
  r.id = id;
  r.kind = "text";
  r.text = NormText(text);
  r.ts = ts;
  r.prec = std::move(prec);
  r.exportChat = "export:team";
  return r;
}

PairRow liveRow(int64_t id, std::string text, int64_t ts = kMinute + 300) {
  PairRow r;
  r.id = id;
  r.kind = "text";
  r.text = NormText(text);
  r.ts = ts;
  r.prec = "ms";
  return r;
}

// A sender known by a phone number.
void byPerson(PairRow& r, const std::string& id) {
  r.sender = id;
  r.kinds.pn = true;
  r.resolved = true;
}

TEST(PairLevel, TimeGateByPrecision) {
  const int64_t t = kMinute + 42'000;  // 10:15:42
  struct Case {
    const char* label;
    std::string prec;
    int64_t xts, rts;
    bool pairs;
  } cases[] = {
      {"s: same second, last ms", "s", t, t + 999, true},
      {"s: next second", "s", t, t + 1000, false},
      {"s: second before", "s", t, t - 1, false},
      {"min: first ms of the minute", "min", kMinute, kMinute, true},
      {"min: last ms of the minute", "min", kMinute, kMinute + 59'999, true},
      {"min: neighbouring minute", "min", kMinute, kMinute + 60'000, false},
      {"ms: 999 later", "ms", t, t + 999, true},
      {"ms: 999 earlier", "ms", t, t - 999, true},
      {"ms: 1000 later", "ms", t, t + 1000, false},
      {"ms: 1000 earlier", "ms", t, t - 1000, false},
      {"empty precision is ms", "", t, t + 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PairRow x = exportRow(1, "same words", c.xts, c.prec);
    PairRow r = liveRow(2, "same words", c.rts);
    EXPECT_EQ(pairLevel(x, r, false, false), c.pairs ? 4 : 0);
  }
}

TEST(PairLevel, Levels) {
  const std::string h1(32, '\x01'), h2(32, '\x02');
  struct Case {
    const char* label;
    PairRow x, r;
    int strict, loose;
  };
  std::vector<Case> cases;
  auto add = [&](const char* label, PairRow x, PairRow r, int strict, int loose = -1) {
    cases.push_back({label, std::move(x), std::move(r), strict, loose < 0 ? strict : loose});
  };

  add("same normalised text", exportRow(1, "  Hello\u200E   WORLD "), liveRow(2, "hello world"), 4);
  {
    PairRow x = exportRow(1, "photo of the unit"), r = liveRow(2, "something else entirely");
    x.kind = "image", r.kind = "image";
    x.sha = h1, r.wa = h1, r.sha = h2;
    add("stored file equals declared hash, texts ignored", x, r, 5);
    r.wa.clear(), r.sha = h1;
    add("stored file equals stored hash", x, r, 5);
    r.wa = h2, r.sha = h1;
    add("declared hash differs but stored hash equal", x, r, 5);
    x.text = r.text = "same";
    r.wa.clear(), r.sha = h2;
    add("stored hashes differ, equal texts", x, r, 0);
    r.sha.clear();
    add("live has no file: texts decide", x, r, 4);
  }
  {
    PairRow x = exportRow(1, ""), r = liveRow(2, "");
    x.kind = "media", r.kind = "unknown";
    add("export media never pairs with live unknown", x, r, 0);
    x.kind = "image", r.kind = "sticker";
    add("image and sticker, empty texts: one family", x, r, 2);
    x.kind = "media", r.kind = "video";
    add("media and video, empty texts: compatible families", x, r, 1);
    x.kind = "image", r.kind = "video";
    add("image and video never pair", x, r, 0);
    x.kind = "text", r.kind = "unknown";
    add("an export text may stand for a live unknown", x, r, 1);
  }
  {
    // As read from the archive: a row of the "deleted" family is deleted.
    PairRow x = exportRow(1, ""), r = liveRow(2, "");
    x.kind = "deleted", r.kind = "revoked";
    x.deleted = r.deleted = true;
    add("deleted export against deleted live", x, r, 2);
    r.kind = "text", r.deleted = false;
    add("deleted export against live text", x, r, 0);
    r.text = x.text = "same words";
    add("deleted export against live text, equal texts", x, r, 0);
    PairRow xt = exportRow(1, "some words"), rt = liveRow(2, "some words");
    rt.deleted = true;
    add("export text against a live row deleted since", xt, rt, 1);
  }
  add("mention: name against thirteen digits", exportRow(1, "please call @Rahim Uddin today"),
      liveRow(2, "please call @8801712345678 today"), 4);
  add("mention: four digits are no mention", exportRow(1, "please call @Rahim today"),
      liveRow(2, "please call @1234 today"), 0);
  {
    const std::string longText = "the compressor makes a loud noise at night";
    add("live text a 20-character beginning of the export", exportRow(1, longText), liveRow(2, longText.substr(0, 20)),
        3);
    add("live text a 19-character beginning of the export", exportRow(1, longText), liveRow(2, longText.substr(0, 19)),
        0);
    add("export text the beginning of the live text", exportRow(1, longText.substr(0, 25)), liveRow(2, longText), 3);
    // Twenty Bengali letters are sixty bytes: characters are counted, not bytes.
    std::string bn;
    for (int i = 0; i < 20; ++i) bn += "\u0995";
    add("twenty Bengali characters", exportRow(1, bn + " more"), liveRow(2, bn), 3);
    add("nineteen Bengali characters", exportRow(1, bn + " more"), liveRow(2, bn.substr(3)), 0);
  }
  {
    PairRow r = liveRow(2, "fixed text");
    r.alts = {NormText("first text"), NormText("fixed text")};
    add("export text equals an earlier version", exportRow(1, "First text"), r, 4);
  }
  {
    PairRow x = exportRow(1, "same words"), r = liveRow(2, "same words");
    byPerson(x, "a"), byPerson(r, "b");
    add("two people with phone numbers", x, r, 0, 4);
    r.kinds = {false, true};
    add("phone number against hidden id proves nothing", x, r, 4);
    r.kinds = {true, false};
    x.resolved = false, x.kinds = {};
    add("unresolved export sender", x, r, 4);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pairLevel(c.x, c.r, false, false), c.strict);
    EXPECT_EQ(pairLevel(c.x, c.r, false, true), c.loose);
  }

  PairRow x = exportRow(1, "same words"), r = liveRow(2, "same words");
  byPerson(x, "a"), byPerson(r, "b");
  EXPECT_EQ(pairLevel(x, r, true, false), 4) << "sent by the owner: senders are not compared";
}

TEST(MentionEqual, Cases) {
  struct Case {
    const char* label;
    std::string a, b;
    bool equal;
  } cases[] = {
      {"name in place of number", "hi @rahim see this", "hi @8801712345678 see this", true},
      {"two mentions", "@rahim and @karim come", "@12345 and @67890123 come", true},
      {"mention at both ends", "@rahim ok @karim", "@12345 ok @67890", true},
      {"empty export text", "", "@12345", false},
      {"export text without @", "hi rahim", "hi @12345", false},
      {"live mention of four digits", "hi @rahim", "hi @1234", false},
      {"the rest differs", "hi @rahim see that", "hi @12345 see this", false},
      {"name must not be empty", "hi @ see", "hi @12345 see", false},
      // Between two mentions only the pattern decides, so quoting shows there.
      {"dot in the live text is literal", "@rahim a.b @karim", "@12345 a.b @67890", true},
      {"dot does not match another character", "@rahim axb @karim", "@12345 a.b @67890", false},
      {"brackets and stars are literal", "@rahim (1+1)* [x]? @karim", "@12345 (1+1)* [x]? @67890", true},
      {"a plus is literal", "@rahim 11 @karim", "@12345 1+1 @67890", false},
      {"a star is literal", "@rahim aaa @karim", "@12345 a* @67890", false},
      {"backslash, dollar and caret", "@rahim \\d$ ^ @karim", "@12345 \\d$ ^ @67890", true},
      {"a backslash class is literal", "@rahim 7 @karim", "@12345 \\d @67890", false},
      {"name spans several words", "to @rahim uddin khan: ok", "to @8801712345678: ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mentionEqual(c.a, c.b), c.equal);
  }

  // A live text too long to become a pattern compares as different, quickly.
  std::string tail(40'000, 'w');
  EXPECT_FALSE(mentionEqual("@rahim " + tail, "@12345 " + tail));
  EXPECT_TRUE(mentionEqual("@rahim " + tail.substr(0, 1000), "@12345 " + tail.substr(0, 1000)));
}

TEST(KindsCompatible, Table) {
  struct Case {
    const char* x;
    const char* r;
    bool xDeleted, rDeleted, ok;
  } cases[] = {
      {"text", "text", false, false, true},      {"image", "gif", false, false, true},
      {"image", "sticker", false, false, true},  {"audio", "ptt", false, false, true},
      {"text", "unknown", false, false, true},   {"text", "", false, false, true},
      {"text", "image", false, false, false},    {"media", "image", false, false, true},
      {"media", "video", false, false, true},    {"media", "ptt", false, false, true},
      {"media", "document", false, false, true}, {"media", "unknown", false, false, false},
      {"media", "text", false, false, false},    {"media", "deleted", false, true, true},
      {"text", "revoked", false, true, true},    {"text", "text", false, true, true},
      {"deleted", "revoked", true, true, true},  {"deleted", "text", true, true, true},
      {"deleted", "text", true, false, false},   {"text", "text", true, false, false},
      {"text", "image", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.x) + " / " + c.r + (c.xDeleted ? " x deleted" : "") + (c.rDeleted ? " r deleted" : ""));
    PairRow x, r;
    x.kind = c.x, r.kind = c.r;
    x.deleted = c.xDeleted, r.deleted = c.rDeleted;
    EXPECT_EQ(kindsCompatible(x, r), c.ok);
  }
}

TEST(Components, GroupsInOrderOfFirstAppearance) {
  // n = 3 export rows; live row j is node 3 + j.
  auto groups = components({{1, 0, 4}, {0, 1, 4}, {2, 1, 2}, {2, 2, 1}}, 3);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].xs, (std::vector<size_t>{1}));
  EXPECT_EQ(groups[0].rs, (std::vector<size_t>{0}));
  EXPECT_EQ(groups[1].xs, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(groups[1].rs, (std::vector<size_t>{1, 2}));

  EXPECT_TRUE(components({}, 4).empty());
}

struct BucketCase {
  const char* label;
  std::vector<PairRow> xs, rs;
  bool fromMe;
  std::vector<Pair> want;
};

void expectPairs(const std::vector<Pair>& got, const std::vector<Pair>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].r, want[i].r);
    EXPECT_EQ(got[i].strong, want[i].strong);
  }
}

TEST(PairBucket, Cases) {
  std::vector<BucketCase> cases;
  {
    // 300 ms apart at millisecond precision.
    PairRow x = exportRow(1, "compressor is noisy", kMinute, "ms"), r = liveRow(11, "compressor is noisy");
    byPerson(x, "a"), byPerson(r, "a");
    cases.push_back({"lone pair, same sender, long text: strong", {x}, {r}, false, {{1, 11, true}}});
    x.text = r.text = "ok thanks";
    cases.push_back({"lone pair, 9 characters: strong", {x}, {r}, false, {{1, 11, true}}});
    x.text = r.text = "ok then";
    cases.push_back({"lone pair, 7 characters: not strong", {x}, {r}, false, {{1, 11, false}}});
  }
  {
    PairRow x1 = exportRow(1, "same text"), x2 = exportRow(2, "same text");
    PairRow r1 = liveRow(11, "same text", kMinute + 100), r2 = liveRow(12, "same text", kMinute + 200);
    for (auto* p : {&x1, &x2, &r1, &r2}) byPerson(*p, "a");
    cases.push_back({"two against two: paired in time order, not strong",
                     {x2, x1},
                     {r2, r1},
                     false,
                     {{1, 11, false}, {2, 12, false}}});
    cases.push_back({"two against one: not square, nothing", {x1, x2}, {r1}, false, {}});
  }
  {
    const std::string longText = "the door seal of the fridge is torn";
    PairRow x = exportRow(1, longText), r = liveRow(11, longText.substr(0, 22));
    cases.push_back({"level 3 single pair", {x}, {r}, false, {{1, 11, false}}});
    PairRow x2 = exportRow(2, longText + " again"), r2 = liveRow(12, longText.substr(0, 24), kMinute + 400);
    cases.push_back({"level 3 two by two: never", {x, x2}, {r, r2}, false, {}});
  }
  {
    // The export sender is known only by its export name.
    PairRow x = exportRow(1, "model 250 litre");
    x.sender = "name-only";
    x.senderAddr = "Rahim";
    PairRow r = liveRow(11, "model 250 litre");
    byPerson(r, "p");
    cases.push_back({"mixed lone pair without names: strong", {x}, {r}, false, {{1, 11, true}}});
    r.names = {"rahim"};
    cases.push_back({"mixed, the live person has this name", {x}, {r}, false, {{1, 11, true}}});
    r.names = {"karim"};
    cases.push_back({"mixed, the name is contradicted: taken, not strong", {x}, {r}, false, {{1, 11, false}}});

    PairRow x2 = exportRow(2, "model 250 litre");
    x2.sender = "other-name-only";
    x2.senderAddr = "Karim";
    PairRow r2 = liveRow(12, "model 250 litre", kMinute + 500);
    byPerson(r2, "p");
    r.names.clear();
    cases.push_back({"two export names against one live sender: nothing", {x, x2}, {r, r2}, false, {}});
    x2.sender = x.sender;
    x2.senderAddr = x.senderAddr;
    cases.push_back(
        {"one export name against one live sender: both", {x, x2}, {r, r2}, false, {{1, 11, false}, {2, 12, false}}});
  }
  {
    // A resolved export sender also matching another person's live row.
    PairRow x = exportRow(1, "warranty card attached"), ra = liveRow(11, "warranty card attached");
    PairRow rb = liveRow(12, "warranty card attached", kMinute + 700);
    byPerson(x, "a"), byPerson(ra, "a"), byPerson(rb, "b");
    cases.push_back(
        {"other person's row in the neighbourhood: taken, not strong", {x}, {ra, rb}, false, {{1, 11, false}}});
    cases.push_back({"only the other person's row: nothing", {x}, {rb}, false, {}});
    cases.push_back({"sent by the owner: senders are not compared", {x}, {rb}, true, {{1, 12, true}}});
  }
  {
    // The file decides before the text.
    const std::string h(32, '\x07');
    PairRow x = exportRow(1, "");
    x.kind = "image", x.sha = h;
    PairRow rText = liveRow(11, "");
    rText.kind = "image";
    PairRow rFile = liveRow(12, "", kMinute + 900);
    rFile.kind = "image", rFile.wa = h;
    cases.push_back({"same file wins over an empty-text match", {x}, {rText, rFile}, false, {{1, 12, false}}});
  }
  cases.push_back({"no live rows", {exportRow(1, "x")}, {}, false, {}});
  cases.push_back({"no export rows", {}, {liveRow(1, "x")}, false, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectPairs(pairBucket(c.xs, c.rs, c.fromMe), c.want);
  }
}

// ---- invariants over random buckets ----

PairRow randomRow(std::mt19937& rng, int64_t id, bool isExport) {
  static const std::vector<std::string> texts = {"",
                                                 "ok",
                                                 "ok then",
                                                 "same words here",
                                                 "the compressor makes a loud noise",
                                                 "the compressor makes a loud noise at night",
                                                 "hi @rahim see",
                                                 "hi @8801712345678 see"};
  static const std::vector<std::string> kinds = {"text",    "image",   "sticker", "media", "video",
                                                 "unknown", "deleted", "ptt",     "audio"};
  static const std::vector<std::string> people = {"", "a", "b", "c"};
  static const std::vector<std::string> exportNames = {"Rahim", "Karim", "Bob"};
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };

  PairRow r;
  r.id = id;
  r.kind = pick(kinds);
  r.text = NormText(pick(texts));
  r.ts = kMinute + std::uniform_int_distribution<int64_t>(0, 59'999)(rng);
  if (isExport) {
    r.prec = chance(60) ? "min" : (chance(50) ? "s" : "ms");
    if (r.prec == "min") r.ts = kMinute;
    if (r.prec == "s") r.ts -= r.ts % 1000;
    r.senderAddr = pick(exportNames);
    r.exportChat = "export:x";
  } else {
    r.prec = "ms";
    if (chance(15)) r.alts = {NormText(pick(texts)), r.text};
  }
  r.sender = pick(people);
  if (!r.sender.empty() && chance(70)) {
    r.kinds.pn = chance(70);
    r.kinds.lid = !r.kinds.pn || chance(30);
    r.resolved = true;
  }
  if (!isExport && chance(30)) r.names = {NormText(pick(exportNames))};
  if (chance(25)) r.sha = std::string(32, static_cast<char>('0' + std::uniform_int_distribution<int>(0, 2)(rng)));
  if (!isExport && chance(25))
    r.wa = std::string(32, static_cast<char>('0' + std::uniform_int_distribution<int>(0, 2)(rng)));
  r.deleted = r.kind == "deleted" || chance(5);
  return r;
}

TEST(PairBucket, InvariantsOverRandomBuckets) {
  std::mt19937 rng(20240305);
  int pairsSeen = 0, strongSeen = 0;
  for (int round = 0; round < 3000; ++round) {
    const int nx = std::uniform_int_distribution<int>(0, 7)(rng);
    const int nr = std::uniform_int_distribution<int>(0, 7)(rng);
    const bool fromMe = std::uniform_int_distribution<int>(0, 9)(rng) == 0;
    std::vector<PairRow> xs, rs;
    for (int i = 0; i < nx; ++i) xs.push_back(randomRow(rng, 100 + i, true));
    for (int j = 0; j < nr; ++j) rs.push_back(randomRow(rng, 200 + j, false));
    SCOPED_TRACE("round " + std::to_string(round));

    const std::vector<Pair> got = pairBucket(xs, rs, fromMe);
    std::map<int64_t, const PairRow*> byID;
    for (const auto& x : xs) byID[x.id] = &x;
    for (const auto& r : rs) byID[r.id] = &r;
    std::set<int64_t> usedX, usedR;
    for (const Pair& p : got) {
      ASSERT_TRUE(usedX.insert(p.x).second) << "export row paired twice";
      ASSERT_TRUE(usedR.insert(p.r).second) << "live row paired twice";
      ASSERT_TRUE(p.x >= 100 && p.x < 200 && p.r >= 200) << "pair of the wrong sides";
      const PairRow& x = *byID.at(p.x);
      const PairRow& r = *byID.at(p.r);
      const int level = pairLevel(x, r, fromMe, false);
      ASSERT_GT(level, 0) << "pair the rules do not allow";
      if (p.strong) {
        ASSERT_TRUE(level == 5 || (level == 4 && x.text.size() >= 8)) << "strong pair at level " << level;
        ++strongSeen;
      }
      ++pairsSeen;
    }

    // The outcome is the rows', not the order they were read in.
    for (int shuffle = 0; shuffle < 3; ++shuffle) {
      std::vector<PairRow> xs2 = xs, rs2 = rs;
      std::shuffle(xs2.begin(), xs2.end(), rng);
      std::shuffle(rs2.begin(), rs2.end(), rng);
      const std::vector<Pair> again = pairBucket(xs2, rs2, fromMe);
      ASSERT_EQ(again.size(), got.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(again[i].x, got[i].x);
        ASSERT_EQ(again[i].r, got[i].r);
        ASSERT_EQ(again[i].strong, got[i].strong);
      }
    }
  }
  // The generator must reach the interesting cases at all.
  EXPECT_GT(pairsSeen, 1000);
  EXPECT_GT(strongSeen, 100);
}

// ---- buckets in the archive ----

using testutil::MessageArchive;
using testutil::MustWrite;

constexpr std::string_view kChat = "8801700000000-1600000000@g.us";

// A file in media_object, so that a media row may name it as stored.
Status registerFile(Tx& tx, const std::string& sha) {
  return tx.Conn().Exec(
      "INSERT OR IGNORE INTO media_object(sha256, size_bytes, rel_path, first_stored_at) VALUES(?, 1, ?, 1)",
      sqlite::Blob{sha}, base::Hex(sha));
}

// Writes one copy and returns the row that stands for it.
int64_t upsert(Tx& tx, Message m) {
  if (m.ChatID.empty()) m.ChatID = std::string(kChat);
  if (m.Kind.empty()) m.Kind = "text";
  if (m.Source.empty()) m.Source = m.StanzaID.empty() ? "export_txt" : "md_live";
  if (m.RawID == 0) m.RawID = testutil::Raw(tx, m.Source);
  auto r = UpsertMessage(tx, m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? r->id : 0;
}

// An export line: minute precision, no stanza id.
Message exportLine(std::string key, std::string body, std::string name = "", std::string sender = "") {
  Message m;
  m.ExportKey = std::move(key);
  m.Body = std::move(body);
  m.TsSent = kMinute;
  m.TsPrecision = "min";
  m.SenderAddr = std::move(name);
  m.SenderIdentityID = std::move(sender);
  return m;
}

// A live copy, asking for its minute to be reconciled as live capture does.
Message liveCopy(std::string stanza, std::string body, int64_t ts, std::string sender = "") {
  Message m;
  m.StanzaID = std::move(stanza);
  m.Body = std::move(body);
  m.TsSent = ts;
  m.SenderIdentityID = std::move(sender);
  m.Reconcile = true;
  return m;
}

int64_t mergedInto(Tx& tx, int64_t id) {
  auto r = tx.Conn().QueryInt("SELECT COALESCE(merged_into, 0) FROM message WHERE message_id=?", id);
  return r ? *r : -1;
}

TEST(LoadBucket, ReadsRowsAsThePairingSeesThem) {
  MessageArchive a;
  const std::string h1(32, '\x11'), h2(32, '\x22');
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    testutil::Chat(tx, kChat);
    // The export name "Rahim" belonged to nobody real; taught to q, it is q's.
    const std::string name = testutil::Person(tx, kAddrExportName, "Rahim");
    const std::string q = testutil::Person(tx, kAddrPN, "8801722222222@s.whatsapp.net");
    if (auto s = AttachAddress(tx, q, kAddrExportName, "Rahim", "name_match"); !s) return s;
    const std::string p = testutil::Person(tx, kAddrLID, "123456789@lid");
    if (auto s = AttachAddress(tx, p, kAddrExportName, "Rahim Bhai", "name_match"); !s) return s;
    if (auto s = registerFile(tx, h1); !s) return s;

    // Export rows first, so that they find nothing to pair with.
    Message x = exportLine("1", "Unit photo", "Rahim", name);
    x.Kind = "image";
    x.Media = store::Media{};
    x.Media->StoredSHA = h1;
    const int64_t xid = upsert(tx, x);
    const int64_t merged = upsert(tx, exportLine("2", "merged earlier"));
    Message l1 = liveCopy("L1", "  Hello\n", kMinute + 2000, p);
    l1.Caption = "WORLD";
    l1.Reconcile = false;
    l1.Media = store::Media{};
    l1.Media->FileSHA256 = h2;
    const int64_t l1id = upsert(tx, l1);
    Message l2 = liveCopy("L2", "first text", kMinute + 1000, p);
    l2.Reconcile = false;
    const int64_t l2id = upsert(tx, l2);
    if (auto s = RecordEdit(tx, kChat, "L2", false, p, kMinute + 3000, "Edited", "", "E1", "md_live", 0); !s) return s;
    Message l3 = liveCopy("L3", "gone", kMinute + 59'999);
    l3.Reconcile = false;
    const int64_t l3id = upsert(tx, l3);
    if (auto s = RecordRevoke(tx, kChat, "L3", false, kMinute + 70'000, "md_live", 0); !s) return s;
    if (auto s = tx.Conn().Exec("UPDATE message SET merged_into=? WHERE message_id=?", l1id, merged); !s) return s;
    // Not part of the bucket: a stub, the next minute, the other direction.
    auto stub = stubFor(tx, kChat, "STUB", false, kMinute + 500, "md_live", testutil::Raw(tx));
    if (!stub) return std::unexpected(stub.error());
    upsert(tx, liveCopy("NEXT", "next minute", kMinute + 60'000));
    Message mine = liveCopy("MINE", "own", kMinute + 10);
    mine.FromMe = true;
    upsert(tx, mine);

    auto b = loadBucket(tx, kChat, false, kMinute);
    if (!b) return std::unexpected(b.error());
    EXPECT_EQ(b->exports.size(), 1u);
    EXPECT_EQ(b->lives.size(), 3u);
    if (b->exports.size() != 1 || b->lives.size() != 3) return {};

    const PairRow& xr = b->exports[0];
    EXPECT_EQ(xr.id, xid);
    EXPECT_EQ(xr.kind, "image");
    EXPECT_EQ(xr.text, "unit photo");
    EXPECT_EQ(xr.prec, "min");
    EXPECT_EQ(xr.sender, q) << "the sender is taken one merge step";
    EXPECT_EQ(xr.senderAddr, "Rahim");
    EXPECT_EQ(xr.names, (std::vector<std::string>{"rahim"}));
    EXPECT_TRUE(xr.kinds.pn && !xr.kinds.lid && xr.resolved);
    EXPECT_EQ(xr.sha, h1);
    EXPECT_EQ(xr.exportChat, kChat);
    EXPECT_FALSE(xr.deleted);

    // Time order: L2 (1 s), L1 (2 s), L3 (59.999 s).
    EXPECT_EQ(b->lives[0].id, l2id);
    EXPECT_EQ(b->lives[0].text, "edited");
    EXPECT_EQ(b->lives[0].alts, (std::vector<std::string>{"first text", "edited"}));
    EXPECT_EQ(b->lives[1].id, l1id);
    EXPECT_EQ(b->lives[1].text, "hello world");
    EXPECT_TRUE(b->lives[1].alts.empty());
    EXPECT_EQ(b->lives[1].wa, h2);
    EXPECT_TRUE(b->lives[1].sha.empty());
    EXPECT_EQ(b->lives[1].names, (std::vector<std::string>{"rahim bhai"}));
    EXPECT_TRUE(b->lives[1].kinds.lid && !b->lives[1].kinds.pn && b->lives[1].resolved);
    EXPECT_EQ(b->lives[2].id, l3id);
    EXPECT_TRUE(b->lives[2].deleted) << "revoked since";
    EXPECT_TRUE(b->lives[2].sender.empty());
    EXPECT_FALSE(b->lives[2].resolved);
    return {};
  });
}

TEST(ReconcileBucket, ALiveRowTakesOneRowFromEachExport) {
  MessageArchive a;
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    testutil::Chat(tx, kChat);
    for (std::string_view alias : {"export:team-a", "export:team-b"}) {
      testutil::Chat(tx, alias);
      if (auto s = tx.Conn().Exec("INSERT INTO chat_alias(alias, chat_id) VALUES(?, ?)", alias, kChat); !s) return s;
    }
    const int64_t l = upsert(tx, liveCopy("L1", "the fridge is fixed", kMinute + 4000));
    // The export row written (not the row that stands for it).
    auto line = [&](std::string_view chat, std::string key) -> int64_t {
      Message m = exportLine(key, "The fridge is fixed");
      m.ChatID = std::string(chat);
      upsert(tx, m);
      // Whether or not the upsert reconciled already, once more changes nothing.
      auto n = reconcileBucket(tx, kChat, false, kMinute + 30'000);
      EXPECT_TRUE(n.has_value());
      auto id = FindMessage(tx, kChat, SyntheticID(chat, key), 0);
      return id.value_or(0);
    };
    const int64_t a1 = line("export:team-a", "1");
    const int64_t a2 = line("export:team-a", "2");
    const int64_t b1 = line("export:team-b", "1");
    EXPECT_EQ(mergedInto(tx, a1), l);
    EXPECT_EQ(mergedInto(tx, a2), 0) << "the live row already holds a copy from this export";
    EXPECT_EQ(mergedInto(tx, b1), l) << "a copy from another export of the chat";
    return {};
  });
}

TEST(ReconcileBucket, ProbesAndEmptyBuckets) {
  MessageArchive a;
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    testutil::Chat(tx, kChat);
    auto none = reconcileBucket(tx, kChat, false, kMinute);
    EXPECT_EQ(none.value_or(-1), 0) << "an empty minute";
    upsert(tx, liveCopy("L1", "alone", kMinute + 10));
    auto liveOnly = reconcileBucket(tx, kChat, false, kMinute);
    EXPECT_EQ(liveOnly.value_or(-1), 0) << "no export rows";
    // A time anywhere in the minute names that minute; the last one still does.
    Message x = exportLine("1", "alone");
    x.StanzaID = "x-00000000000000000001";  // no reconciliation on the way in
    const int64_t xid = upsert(tx, x);
    EXPECT_EQ(mergedInto(tx, xid), 0);
    EXPECT_EQ(reconcileBucket(tx, kChat, false, kMinute + 60'000).value_or(-1), 0) << "the next minute";
    EXPECT_EQ(reconcileBucket(tx, kChat, true, kMinute).value_or(-1), 0) << "the other direction";
    EXPECT_EQ(reconcileBucket(tx, kChat, false, kMinute + 59'999).value_or(-1), 1);
    EXPECT_NE(mergedInto(tx, xid), 0);
    return {};
  });
}

TEST(ReconcileChat, VisitsBucketsHoldingBothKinds) {
  MessageArchive a;
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    testutil::Chat(tx, kChat);
    testutil::Chat(tx, "8801799999999@s.whatsapp.net", "individual");
    Message only = liveCopy("ONLY", "no export here", kMinute);
    only.ChatID = "8801799999999@s.whatsapp.net";
    upsert(tx, only);
    auto none = ReconcileChat(tx, "8801799999999@s.whatsapp.net");
    EXPECT_EQ(none.value_or(-1), 0) << "a chat without export rows";

    // Rows written as they stand (explicit "x-" ids skip reconciliation).
    for (int i = 0; i < 3; ++i) {
      Message x = exportLine(std::to_string(i), "line " + std::to_string(i));
      x.StanzaID = "x-0000000000000000000" + std::to_string(i);
      x.TsSent = kMinute + i * 60'000;
      upsert(tx, x);
      if (i == 2) break;  // the third minute has no live copy
      Message l = liveCopy("L" + std::to_string(i), "line " + std::to_string(i), kMinute + i * 60'000 + 500);
      l.Reconcile = false;
      upsert(tx, l);
    }
    auto n = ReconcileChat(tx, kChat);
    EXPECT_EQ(n.value_or(-1), 2);
    auto again = ReconcileChat(tx, kChat);
    EXPECT_EQ(again.value_or(-1), 0);
    return {};
  });
}

// ---- the order copies arrive in ----

struct People {
  std::string p;     // a person with a phone number
  std::string name;  // an export name nobody real holds yet
};

struct OrderCase {
  const char* label;
  std::vector<Message> exports, lives;
};

// Writes the case in one order and dumps what the archive holds, by stanza id
// rather than row id (row ids follow the order of writing).
std::string runInOrder(const OrderCase& c, bool exportFirst) {
  MessageArchive a;
  std::string dump;
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    testutil::Chat(tx, kChat);
    People who{testutil::Person(tx, kAddrPN, "8801711111111@s.whatsapp.net"),
               testutil::Person(tx, kAddrExportName, "Rahim")};
    if (auto s = registerFile(tx, std::string(32, '\x0f')); !s) return s;
    auto write = [&](const std::vector<Message>& ms) {
      for (Message m : ms) {
        if (m.SenderIdentityID == "p") m.SenderIdentityID = who.p;
        if (m.SenderIdentityID == "name") m.SenderIdentityID = who.name;
        upsert(tx, m);
      }
    };
    write(exportFirst ? c.exports : c.lives);
    write(exportFirst ? c.lives : c.exports);

    auto& conn = tx.Conn();
    const std::string byStanza = "(SELECT stanza_id FROM message s WHERE s.message_id=";
    dump = testutil::Rows(conn,
                          "SELECT stanza_id, kind, body, caption, quoted_preview, is_forwarded, ts_sent, ts_precision,"
                          " sender_identity_id, sender_addr, export_chat, " +
                              byStanza + "m.merged_into) FROM message m") +
           testutil::Rows(conn, "SELECT " + byStanza + "t.message_id), body, caption, file_name FROM message_text t") +
           testutil::Rows(conn, "SELECT " + byStanza + "x.message_id), source FROM message_source x") +
           testutil::Rows(conn, "SELECT " + byStanza +
                                    "x.message_id), media_type, file_name, hex(wa_file_sha256), hex(sha256),"
                                    " fetch_status, hash_match FROM message_media x") +
           testutil::Rows(conn, "SELECT " + byStanza + "x.message_id), kind, value FROM message_entity x") +
           testutil::Rows(conn, "SELECT " + byStanza + "x.message_id), mention FROM message_mention x") +
           testutil::Rows(conn, "SELECT " + byStanza +
                                    "x.message_id), field, existing_value, incoming_value FROM ingest_conflict x") +
           testutil::Rows(conn, "SELECT identity_id, kind, merged_into FROM identity") +
           testutil::Rows(conn, "SELECT identity_id, name_type, name, chat_id FROM identity_name") +
           testutil::Rows(conn, "SELECT identity_id, addr_type, address, source FROM identity_address");
    return {};
  });
  return dump;
}

TEST(Reconcile, ExportFirstOrLiveFirstEndAlike) {
  const std::string file(32, '\x0f');
  std::vector<OrderCase> cases;
  {
    OrderCase c{"one text by a name-only export sender", {}, {}};
    c.exports.push_back(exportLine("1", "The fridge is not cooling", "Rahim", "name"));
    c.lives.push_back(liveCopy("L1", "the fridge is not cooling", kMinute + 4500, "p"));
    cases.push_back(c);
  }
  {
    OrderCase c{"a photo: the export's file, the live declared hash", {}, {}};
    Message x = exportLine("1", "", "Rahim", "name");
    x.Kind = "image";
    x.Caption = "unit photo";
    x.Media = store::Media{};
    x.Media->MediaType = "image";
    x.Media->FileName = "IMG-20240305-WA0001.jpg";
    x.Media->StoredSHA = file;
    x.IsForwarded = true;
    c.exports.push_back(x);
    Message l = liveCopy("L1", "", kMinute + 8000, "p");
    l.Kind = "image";
    l.Media = store::Media{};
    l.Media->MediaType = "image";
    l.Media->Mime = "image/jpeg";
    l.Media->FileSHA256 = file;
    l.Media->MediaKey = "key";
    l.Media->DirectPath = "/v/t62/1";
    c.lives.push_back(l);
    cases.push_back(c);
  }
  {
    OrderCase c{"two copies of the same short reply", {}, {}};
    c.exports.push_back(exportLine("1", "ok", "Rahim", "name"));
    c.exports.push_back(exportLine("2", "ok", "Rahim", "name"));
    c.lives.push_back(liveCopy("L1", "ok", kMinute + 1000, "p"));
    c.lives.push_back(liveCopy("L2", "ok", kMinute + 9000, "p"));
    cases.push_back(c);
  }
  {
    OrderCase c{"a mention by name against one by number", {}, {}};
    c.exports.push_back(exportLine("1", "please call @Rahim today", "Karim"));
    c.lives.push_back(liveCopy("L1", "please call @8801711111111 today", kMinute + 100));
    cases.push_back(c);
  }
  {
    OrderCase c{"an export line with no live copy beside a pair", {}, {}};
    c.exports.push_back(exportLine("1", "SR 123456 is closed", "Rahim", "name"));
    c.exports.push_back(exportLine("2", "thanks everyone for the help", "Rahim", "name"));
    c.lives.push_back(liveCopy("L1", "SR 123456 is closed", kMinute + 100, "p"));
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string exportFirst = runInOrder(c, true);
    const std::string liveFirst = runInOrder(c, false);
    EXPECT_EQ(exportFirst, liveFirst);
    // Every case pairs something, or the comparison shows nothing.
    EXPECT_NE(exportFirst.find("|L1\n"), std::string::npos) << exportFirst;
  }
}

}  // namespace
}  // namespace pel::store
