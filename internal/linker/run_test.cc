#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "internal/linker/internal.h"
#include "internal/store/chats.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/relations.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::linker {
namespace {

using store::Tx;
using store::testutil::MessageArchive;
using store::testutil::MustWrite;

constexpr std::string_view kChat = "8801700000000-1600000000@g.us";
constexpr std::string_view kOther = "8801799999999-1600000000@g.us";
constexpr int64_t kT = 1'709'633'700'000;

class Linker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_);
    MustWrite(db(), [&](Tx& tx) -> Status {
      store::testutil::Chat(tx, kChat);
      store::testutil::Chat(tx, kOther);
      rahim_ = store::testutil::Person(tx, store::kAddrPN, "8801711111111@s.whatsapp.net");
      karim_ = store::testutil::Person(tx, store::kAddrPN, "8801722222222@s.whatsapp.net");
      return {};
    });
  }
  store::DB& db() { return a_.db(); }

  // Writes a message of chat (kChat when empty) and returns its id.
  int64_t put(std::string stanza, const std::string& who, std::string kind, int64_t sec, std::string body = "",
              std::string quoted = "", std::string_view chat = kChat) {
    int64_t id = 0;
    MustWrite(db(), [&](Tx& tx) -> Status {
      store::Message m;
      m.ChatID = std::string(chat);
      m.StanzaID = std::move(stanza);
      m.SenderIdentityID = who;
      m.SenderAddr = who == rahim_ ? "8801711111111@s.whatsapp.net" : "8801722222222@s.whatsapp.net";
      m.Kind = std::move(kind);
      m.TsSent = kT + sec * 1000;
      m.Body = std::move(body);
      m.QuotedStanzaID = std::move(quoted);
      m.Source = "md_live";
      m.RawID = store::testutil::Raw(tx);
      auto r = store::UpsertMessage(tx, m);
      if (!r) return std::unexpected(r.error());
      id = r->id;
      return {};
    });
    return id;
  }

  Stats run(std::string_view chat = {}) {
    auto r = linker::Run(base::Context(), db(), chat);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Stats{};
  }
  std::string rows(std::string_view sql) {
    auto c = db().Read(base::Context());
    return store::testutil::Rows(**c, sql);
  }
  // What the linker owns, plus the manual relations and decisions.
  std::string links() {
    return rows(
               "SELECT parent_id, child_id, rel_type, origin, round(confidence, 4), linker_ver FROM message_relation") +
           "--\n" +
           rows("SELECT candidate_id, anchor_id, link_type, linker_ver, score, features, decision FROM link_candidate");
  }

  MessageArchive a_;
  std::string rahim_, karim_;
};

TEST_F(Linker, LinksAChatAndSkipsItWhileNothingChanges) {
  const int64_t q = put("Q", rahim_, "text", 0, "is the fridge cold");
  const int64_t r = put("R", karim_, "text", 5, "yes", "Q");
  put("R2", karim_, "text", 6, "and", "ELSEWHERE");  // a quote of nothing in the chat
  const int64_t p1 = put("P1", rahim_, "image", 100);
  const int64_t p2 = put("P2", rahim_, "image", 105);
  const int64_t t = put("T", rahim_, "text", 130, "SR 1234567");
  put("O", karim_, "text", 0, "elsewhere", "", kOther);

  Stats st = run();
  EXPECT_EQ(st.Chats, 2);
  EXPECT_EQ(st.Replies, 1);
  EXPECT_EQ(st.Albums, 1);
  EXPECT_EQ(st.AlbumMembers, 1);
  EXPECT_EQ(st.Describes, 1);
  const std::string v = std::to_string(kVersion);
  EXPECT_EQ(links(), std::to_string(q) + "|" + std::to_string(r) + "|reply|explicit|1.0|" + v + "\n" +
                         std::to_string(p1) + "|" + std::to_string(p2) + "|album_member|inferred|1.0|" + v + "\n" +
                         std::to_string(p1) + "|" + std::to_string(t) + "|describes|inferred|0.99|" + v + "\n--\n" +
                         std::to_string(p1) + "|" + std::to_string(t) + "|describes|" + v +
                         "|0.99|{\"deleted_in_between\":0,\"media_kind\":\"image\",\"others_in_between\":0,"
                         "\"same_sender\":true,\"seconds\":25,\"text_before_media\":false,\"text_has_barcode\":true}|"
                         "auto_accept\n");
  const std::string before = links();
  EXPECT_EQ(run().Chats, 0) << "nothing changed";

  // One chat of the run for it alone is linked whatever its fingerprint, to
  // the same result.
  EXPECT_EQ(run(kChat).Chats, 1);
  EXPECT_EQ(links(), before);

  // A new message makes only its chat be linked again.
  put("T2", karim_, "text", 200, "thanks");
  EXPECT_EQ(run().Chats, 1);
  EXPECT_EQ(links(), before) << "new messages add no links here and change no decided pair";
}

TEST_F(Linker, WhatChangesAChatsFingerprint) {
  const int64_t p = put("P", rahim_, "image", 0);
  const int64_t t = put("T", rahim_, "text", 100, "the compressor");
  const int64_t u = put("U", rahim_, "text", 3000, "later");
  const int64_t o = put("O", karim_, "text", 50, "elsewhere", "", kOther);
  run();
  auto stub = [](std::string_view chat) {
    return [chat](Tx& tx) -> Status {
      auto s = store::stubFor(tx, chat, "GONE", false, kT, "md_live", store::testutil::Raw(tx));
      if (!s) return std::unexpected(s.error());
      return {};
    };
  };
  struct Step {
    const char* label;
    std::function<Status(Tx&)> change;
    int64_t relinked;
  } steps[] = {
      {"an edit",
       [&](Tx& tx) { return store::RecordEdit(tx, kChat, "T", false, rahim_, kT, "edited", "", "E1", "md_live", 0); },
       0},
      {"a stub", stub(kChat), 1},
      {"a row merged into another",
       [&](Tx& tx) { return tx.Conn().Exec("UPDATE message SET merged_into=? WHERE message_id=?", t, u); }, 1},
      {"a stub in the other chat", stub(kOther), 1},
      {"a row of the other chat merged into one of this chat",
       [&](Tx& tx) { return tx.Conn().Exec("UPDATE message SET merged_into=? WHERE message_id=?", t, o); }, 1},
      {"a manual decision",
       [&](Tx& tx) {
         return tx.Conn().Exec(
             "INSERT INTO link_candidate VALUES(?, ?, 'describes', 1, 1, '{}', "
             "'manual_reject', 1) ON CONFLICT DO UPDATE SET decision='manual_reject'",
             p, t);
       },
       1},
      {"a manual decision turned round",
       [&](Tx& tx) {
         return tx.Conn().Exec(
             "UPDATE link_candidate SET decision='manual_accept' WHERE "
             "candidate_id=? AND anchor_id=?",
             p, t);
       },
       0},
      {"a decision of the run",
       [&](Tx& tx) {
         return tx.Conn().Exec(
             "UPDATE link_candidate SET decision='probable' "
             "WHERE decision<>'manual_accept'");
       },
       0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    MustWrite(db(), s.change);
    auto all = fingerprints(base::Context(), db());
    ASSERT_TRUE(all);
    for (const std::string_view chat : {kChat, kOther})
      EXPECT_EQ((*all)[std::string(chat)], fingerprint(base::Context(), db(), chat)) << "one chat's or all at once";
    EXPECT_EQ(run().Chats, s.relinked);
  }
}

TEST_F(Linker, ChatsWithoutMessagesAndAliases) {
  MustWrite(db(), [&](Tx& tx) -> Status {
    store::testutil::Chat(tx, "export:old");
    return tx.Conn().Exec("INSERT INTO chat_alias VALUES('export:old', ?)", kChat);
  });
  Stats st = run();
  EXPECT_EQ(st.Chats, 2) << "both real chats, empty as they are; never the alias";
  EXPECT_EQ(rows("SELECT key FROM meta WHERE key LIKE 'linked:%'"),
            "linked:1:" + std::string(kChat) + "\nlinked:1:" + std::string(kOther) + "\n");
  EXPECT_EQ(run("export:old").Chats, 0);
  EXPECT_EQ(run().Chats, 0);
}

TEST_F(Linker, FollowsIdentityMergesOnce) {
  run();
  EXPECT_EQ(db().Meta("reconciled_merges_at"), "") << "nobody was ever merged";
  MustWrite(db(), [&](Tx& tx) -> Status {
    const std::string name = store::testutil::Person(tx, store::kAddrExportName, "Rahim");
    return store::AttachAddress(tx, rahim_, store::kAddrExportName, "Rahim", "name_match");
  });
  run();
  EXPECT_EQ(db().Meta("reconciled_merges_at"), std::to_string(store::testutil::kMessageNow));
}

TEST_F(Linker, SendersNamesIncludeMergedIdentitiesAndUseTheIndex) {
  MustWrite(db(), [&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    if (auto s = c.Exec("INSERT INTO identity(identity_id, kind, created_at, merged_into, merged_at) "
                        "VALUES('old-rahim', 'user', 1, ?1, 1), ('loner', 'user', 1, NULL, NULL)",
                        rahim_);
        !s) {
      return s;
    }
    return c.Exec(
        "INSERT INTO identity_name(identity_id, name_type, name, first_seen, last_seen) VALUES "
        "(?1, 'push_name', 'Rahim', 1, 1), ('old-rahim', 'contact_name', 'Rahim Bhai', 1, 1), "
        "('loner', 'push_name', 'Nobody Here', 1, 1)",
        rahim_);
  });
  put("A", rahim_, "text", 0, "hello");
  put("B", karim_, "text", 10, "hi");
  auto ms = load(base::Context(), db(), kChat);
  ASSERT_TRUE(ms) << ms.error().Message();
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0].names, (std::set<std::string>{"8801711111111@s.whatsapp.net", "rahim", "rahim bhai"}));
  EXPECT_EQ((*ms)[1].names, (std::set<std::string>{"8801722222222@s.whatsapp.net"}));

  // The merged identities are found through their index, not by reading every
  // identity once per sender.
  auto c = db().Read(base::Context());
  ASSERT_TRUE(c);
  std::string plan;
  ASSERT_TRUE((*c)->Each(
      "EXPLAIN QUERY PLAN " + std::string(kSenderNamesSQL),
      [&](const sqlite::Stmt& row) { plan += row.Text(3) + "\n"; }, rahim_));
  EXPECT_NE(plan.find("USING INDEX identity_merged"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN identity"), std::string::npos) << plan;
}

TEST_F(Linker, ExecInRunsInBatches) {
  MustWrite(db(), [&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    if (auto s = c.Exec("CREATE TEMP TABLE numbers(n INTEGER PRIMARY KEY)"); !s) return s;
    if (auto s = c.Exec("CREATE TEMP TABLE batch(i INTEGER PRIMARY KEY, n INTEGER, pct TEXT)"); !s) return s;
    std::vector<int64_t> ids;
    for (int64_t i = 1; i <= 1201; ++i) {
      ids.push_back(i);
      if (auto s = c.Exec("INSERT INTO numbers VALUES(?)", i); !s) return s;
    }
    if (auto s = execIn(tx, "INSERT INTO batch(n, pct) SELECT COUNT(*), '100%%' FROM numbers WHERE n IN (%s)", ids);
        !s) {
      return s;
    }
    EXPECT_EQ(store::testutil::Rows(c, "SELECT i, n, pct FROM batch"), "1|500|100%\n2|500|100%\n3|201|100%\n");
    auto bad = execIn(tx, "INSERT INTO nowhere SELECT 1 WHERE 1 IN (%s)", ids);
    EXPECT_FALSE(bad);
    return c.Exec("DROP TABLE temp.numbers");
  });
}

TEST_F(Linker, OverlappingRunsGiveTheSameResult) {
  for (int i = 0; i < 30; ++i) {
    put("P" + std::to_string(i), i % 2 ? rahim_ : karim_, i % 3 ? "image" : "text", i * 20,
        i % 3 ? "" : "see: part " + std::to_string(i), i % 5 == 4 ? "P" + std::to_string(i - 3) : "");
  }
  run(kChat);
  const std::string once = links();
  {
    std::jthread a([&] { run(kChat); });
    std::jthread b([&] { run(kChat); });
  }
  EXPECT_EQ(links(), once);
}

// A run rewrites only the rows that differ from what its chats hold. What it
// leaves must be what removing everything the linker derived and linking every
// chat afresh leaves, whatever came in between: new messages in any order,
// edits, the user's decisions and their undoing, relations a source stated,
// and derived rows that no pass makes or that were changed behind the
// linker's back. The chats differ in how densely their messages lie among
// the others, which changes how their rows are read.
TEST_F(Linker, RewritingWhatDiffersEqualsLinkingAfresh) {
  constexpr std::string_view kRare = "8801788888888-1600000000@g.us";
  MustWrite(db(), [&](Tx& tx) -> Status {
    store::testutil::Chat(tx, kRare);
    return {};
  });
  std::mt19937 rng(55);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  constexpr const char* kBodies[] = {
      "see below:", "the red one", "SR 1234567", "ok", "photo of the unit", "  ", "thanks…", "", "the red one is cold"};
  constexpr const char* kKinds[] = {"text", "text", "text", "image", "image", "image", "video", "album", "revoked"};
  struct placed {
    int64_t id;
    std::string_view chat;
    std::string stanza, kind, body;
    bool rahim;
  };
  std::vector<placed> all;
  auto of = [&](std::string_view chat, bool media) {
    std::vector<const placed*> out;
    for (const auto& p : all) {
      const bool isMedia = p.kind == "image" || p.kind == "video" || p.kind == "album";
      if (p.chat == chat && isMedia == media && (media || (p.kind == "text" && !p.body.empty()))) out.push_back(&p);
    }
    return out;
  };
  auto afresh = [&] {
    MustWrite(db(), [](Tx& tx) -> Status {
      return tx.Conn().ExecScript(
          "DELETE FROM message_relation WHERE origin IN ('inferred','export_quote');"
          "DELETE FROM link_candidate WHERE decision NOT LIKE 'manual%';"
          "DELETE FROM meta WHERE key LIKE 'linked:%';");
    });
    forgetLinked();
    run();
    return links();
  };
  std::vector<std::pair<int64_t, int64_t>> decidedPairs;
  int n = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // New messages, most of them in one chat, a few sent before earlier ones.
    for (int i = 0; i < 120; ++i, ++n) {
      const size_t r = pick(100);
      const std::string_view chat = r < 85 ? kChat : r < 99 ? kOther : kRare;
      placed p{0, chat, "M" + std::to_string(n), kKinds[pick(std::size(kKinds))], "", pick(3) != 0};
      if (p.kind == "text") p.body = kBodies[pick(std::size(kBodies))];
      const int64_t sec = pick(10) == 0 ? n * 10 - static_cast<int64_t>(pick(3000)) : n * 10;
      MustWrite(db(), [&](Tx& tx) -> Status {
        store::Message m;
        m.ChatID = std::string(chat);
        m.StanzaID = p.stanza;
        m.SenderIdentityID = p.rahim ? rahim_ : karim_;
        m.SenderAddr = p.rahim ? "8801711111111@s.whatsapp.net" : "8801722222222@s.whatsapp.net";
        m.Kind = p.kind;
        m.TsSent = kT + sec * 1000;
        m.Body = p.body;
        if (!all.empty() && pick(6) == 0) m.QuotedStanzaID = all[pick(all.size())].stanza;
        if (!all.empty() && m.QuotedStanzaID.empty() && pick(8) == 0) {
          const placed& q = all[pick(all.size())];
          m.QuotedPreview = q.body.empty() ? q.kind : q.body;
          if (pick(2) == 0) m.QuotedSenderAddr = q.rahim ? "8801711111111@s.whatsapp.net" : "";
        }
        m.Source = "md_live";
        m.RawID = store::testutil::Raw(tx);
        auto u = store::UpsertMessage(tx, m);
        if (!u) return std::unexpected(u.error());
        p.id = u->id;
        return {};
      });
      all.push_back(std::move(p));
    }
    // Changes beside them, each in a chat of its own choosing.
    for (int k = 0; k < 6; ++k) {
      const std::string_view chat = pick(2) == 0 ? kChat : kOther;
      const auto media = of(chat, true), texts = of(chat, false);
      if (media.empty() || texts.empty()) continue;
      const placed& m = *media[pick(media.size())];
      const placed& t = *texts[pick(texts.size())];
      switch (pick(7)) {
        case 0:
          if (Decide(base::Context(), db(), m.id, t.id, pick(2) == 0)) decidedPairs.emplace_back(m.id, t.id);
          break;
        case 1:
          if (!decidedPairs.empty())
            (void)Undo(base::Context(), db(), decidedPairs.back().first, decidedPairs.back().second);
          break;
        case 2:
          MustWrite(db(), [&](Tx& tx) {
            return tx.Conn().Exec("UPDATE message SET body=? WHERE message_id=?", kBodies[pick(std::size(kBodies))],
                                  t.id);
          });
          break;
        case 3:
          MustWrite(db(), [&](Tx& tx) {
            return store::AddRelation(tx, m.id, t.id, "album_member", store::kOriginExplicit, 0, 1.0);
          });
          break;
        case 4:
          MustWrite(db(), [&](Tx& tx) -> Status {
            if (auto s = store::AddRelation(tx, m.id, t.id, "hd_copy", store::kOriginInferred, kVersion, 0.5); !s)
              return s;
            return tx.Conn().Exec(
                "INSERT OR IGNORE INTO link_candidate VALUES(?, ?, 'other', 1, 0.3, '{}', 'probable', 1)", t.id, m.id);
          });
          break;
        case 5:
          MustWrite(db(), [&](Tx& tx) {
            return tx.Conn().ExecScript(
                "UPDATE message_relation SET confidence=0.123, linker_ver=NULL WHERE origin='inferred' AND "
                "child_id % 3 = 0;"
                "UPDATE link_candidate SET decision='rejected', score=0.5 WHERE decision IN ('probable','auto_accept') "
                "AND anchor_id % 2 = 0");
          });
          break;
        default:
          MustWrite(db(), [&](Tx& tx) {
            return tx.Conn().Exec("UPDATE message SET deleted_marker=1 WHERE message_id=?", t.id);
          });
          break;
      }
    }
    // The periodic run links the chats that grew; one run for each chat links
    // them all with what was changed in place too.
    run();
    for (const std::string_view chat : {kChat, kOther, kRare}) run(chat);
    const std::string kept = links();
    EXPECT_EQ(kept, afresh());
  }
  EXPECT_NE(rows("SELECT COUNT(*) FROM message_relation WHERE origin='export_quote'"), "0\n");
  EXPECT_NE(rows("SELECT COUNT(*) FROM link_candidate WHERE decision LIKE 'manual%'"), "0\n");
}

TEST_F(Linker, ManualDecisionsSurviveAndUndoRestores) {
  const int64_t p = put("P", rahim_, "image", 0);
  const int64_t t1 = put("T1", rahim_, "text", 30, "the door");
  const int64_t q = put("Q", rahim_, "image", 600);
  const int64_t t2 = put("T2", rahim_, "text", 3000, "far away");  // never a candidate of q
  run();
  const std::string scored = links();
  ASSERT_NE(scored.find("|auto_accept"), std::string::npos) << scored;

  struct Case {
    const char* label;
    int64_t media, text;
    bool accept;
  } cases[] = {
      {"accepting a pair the linker applied", p, t1, true},
      {"rejecting a pair the linker applied", p, t1, false},
      {"accepting a pair the linker never scored", q, t2, true},
      {"rejecting a pair the linker never scored", q, t2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(Decide(base::Context(), db(), c.media, c.text, c.accept));
    const std::string decided = links();
    EXPECT_NE(decided.find(c.accept ? "|manual_accept" : "|manual_reject"), std::string::npos) << decided;
    // Later messages and runs change none of it.
    put("N" + std::string(c.label), karim_, "text", 5000, "more");
    run();
    run(kChat);
    EXPECT_EQ(links(), decided);
    ASSERT_TRUE(Undo(base::Context(), db(), c.media, c.text));
    EXPECT_EQ(links(), scored);
  }
  auto none = Undo(base::Context(), db(), q, t1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(store::kNoRows));
}

TEST_F(Linker, DecideChecksTheIds) {
  const int64_t p = put("P", rahim_, "image", 0);
  const int64_t t = put("T", rahim_, "text", 30, "the door");
  const int64_t other = put("O", rahim_, "text", 30, "elsewhere", "", kOther);
  const int64_t merged = put("M", rahim_, "text", 40, "merged");
  MustWrite(db(),
            [&](Tx& tx) { return tx.Conn().Exec("UPDATE message SET merged_into=? WHERE message_id=?", t, merged); });
  struct Case {
    const char* label;
    int64_t media, text;
    std::string error;
  } cases[] = {
      {"unknown media", 999, t, "message 999 is not in the archive"},
      {"a text as the media", t, p, "message " + std::to_string(t) + " is not a photo, video or other file"},
      {"a photo as the text", p, p, "message " + std::to_string(p) + " is not a text"},
      {"a copy merged into another", p, merged, "message " + std::to_string(merged) + " is not in the archive"},
      {"another chat", p, other,
       "messages " + std::to_string(p) + " and " + std::to_string(other) + " are in different chats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = Decide(base::Context(), db(), c.media, c.text, true);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(base::kInvalid));
    EXPECT_EQ(s.error().Message(), c.error);
  }
  EXPECT_EQ(links(), "--\n");
}

}  // namespace
}  // namespace pel::linker
