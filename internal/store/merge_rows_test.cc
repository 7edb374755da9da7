#include "internal/store/merge_rows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/chats.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/raw.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

using testutil::MustWrite;

constexpr std::string_view kChat = "8801700000000-1600000000@g.us";
constexpr int64_t kT0 = 1'709'633'700'000;  // the start of a minute

class MergeRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(dir_.path()); }

  // Opens the archive in dir with the chat and one raw event to point at.
  void open(const std::filesystem::path& dir) {
    db_ = testutil::MustOpen(dir);
    ASSERT_NE(db_, nullptr);
    MustWrite(*db_, [&](Tx& tx) -> Status {
      if (auto s = UpsertChat(tx, kChat, "group", "Service team", "md_live"); !s) return s;
      auto raw = AppendRaw(tx, "md_live", "message", "{}");
      if (!raw) return std::unexpected(raw.error());
      raw_ = *raw;
      return {};
    });
  }

  // A row written as it stands: no reconciliation runs for it.
  int64_t add(Tx& tx, Message m) {
    if (m.ChatID.empty()) m.ChatID = std::string(kChat);
    if (m.Kind.empty()) m.Kind = "text";
    if (m.TsSent == 0) m.TsSent = kT0 + 1000;
    if (m.Source.empty()) m.Source = m.StanzaID.starts_with("x-") ? "export_txt" : "md_live";
    m.RawID = raw_;
    auto r = UpsertMessage(tx, m);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? r->id : 0;
  }

  template <typename... A>
  std::string text(std::string_view sql, const A&... args) {
    auto lease = db_->Read(ctx_);
    EXPECT_TRUE(lease.has_value());
    auto r = (*lease)->QueryText(sql, args...);
    return r ? *r : "<" + r.error().Message() + ">";
  }
  template <typename... A>
  int64_t integer(std::string_view sql, const A&... args) {
    auto lease = db_->Read(ctx_);
    EXPECT_TRUE(lease.has_value());
    auto r = (*lease)->QueryInt(sql, args...);
    return r ? *r : -1;
  }
  // Every row of the query, its columns joined by "|".
  template <typename... A>
  std::vector<std::string> rows(std::string_view sql, const A&... args) {
    std::vector<std::string> out;
    auto lease = db_->Read(ctx_);
    EXPECT_TRUE(lease.has_value());
    auto s = (*lease)->Each(
        sql,
        [&](const sqlite::Stmt& st) {
          std::string line;
          for (int i = 0; i < st.Columns(); ++i) line += (i ? "|" : "") + (st.IsNull(i) ? "NULL" : st.Text(i));
          out.push_back(line);
        },
        args...);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return out;
  }

  testutil::TempDir dir_;
  base::Context ctx_;  // outlives every read lease
  std::shared_ptr<DB> db_;
  int64_t raw_ = 0;
};

// The synthetic stanza id number n.
std::string xid(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "x-%020d", n);
  return buf;
}

Message exportMsg(std::string stanza, std::string body) {
  Message m;
  m.StanzaID = std::move(stanza);
  m.Body = std::move(body);
  m.TsPrecision = "min";
  m.TsSent = kT0;
  return m;
}

Message liveMsg(std::string stanza, std::string body) {
  Message m;
  m.StanzaID = std::move(stanza);
  m.Body = std::move(body);
  return m;
}

TEST_F(MergeRowsTest, FillsTheLiveRowAndPointsEverythingAtIt) {
  int64_t x = 0, l = 0, earlier = 0, other = 0;
  MustWrite(*db_, [&](Tx& tx) -> Status {
    Message xm = exportMsg(xid(1), "the body");
    xm.Caption = "export caption";
    xm.QuotedPreview = "quoted line";
    xm.IsForwarded = true;
    x = add(tx, xm);
    l = add(tx, liveMsg("LIVE1", ""));
    Message om = liveMsg("LIVE2", "");
    om.Caption = "own caption";
    other = add(tx, om);
    earlier = add(tx, exportMsg(xid(2), "older copy"));
    if (auto s = tx.Conn().Exec("UPDATE message SET merged_into=? WHERE message_id=?", x, earlier); !s) return s;

    if (auto s = mergeRows(tx, l, l, true); !s) return s;  // a row into itself: nothing
    if (auto s = mergeRows(tx, x, l, false); !s) return s;
    Message x2 = exportMsg(xid(3), "");
    x2.Caption = "export caption";
    return mergeRows(tx, add(tx, x2), other, false);
  });

  EXPECT_EQ(text("SELECT body || '|' || caption || '|' || quoted_preview || '|' || is_forwarded"
                 " FROM message WHERE message_id=?",
                 l),
            "the body|export caption|quoted line|1");
  EXPECT_EQ(text("SELECT body || '|' || caption FROM message_text WHERE message_id=?", l), "the body|export caption");
  EXPECT_EQ(text("SELECT caption FROM message WHERE message_id=?", other), "own caption");
  EXPECT_EQ(integer("SELECT merged_into FROM message WHERE message_id=?", x), l);
  EXPECT_EQ(integer("SELECT merged_into FROM message WHERE message_id=?", earlier), l);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM message WHERE merged_into IS NOT NULL AND message_id=?", l), 0);
  // The export row keeps its own content.
  EXPECT_EQ(text("SELECT body FROM message WHERE message_id=?", x), "the body");
  // The search index finds the live row by the export's words.
  EXPECT_EQ(integer("SELECT rowid FROM message_fts_word WHERE message_fts_word MATCH 'caption' AND rowid=?", l), l);
}

TEST_F(MergeRowsTest, CarriesLinksOnceWithTheStrongerOrigin) {
  int64_t f = 0, t = 0, third = 0, fourth = 0, photo = 0;
  MustWrite(*db_, [&](Tx& tx) -> Status {
    f = add(tx, exportMsg(xid(1), "see SR 123456 and 1234567AB1234"));
    t = add(tx, liveMsg("LIVE1", "see SR 123456"));
    third = add(tx, liveMsg("LIVE3", "question"));
    fourth = add(tx, liveMsg("LIVE4", "another"));
    photo = add(tx, liveMsg("LIVE5", ""));
    auto& c = tx.Conn();
    const char* rel =
        "INSERT INTO message_relation(parent_id, child_id, rel_type, origin, confidence, linker_ver, created_at)"
        " VALUES(?,?,?,?,?,NULL,1)";
    // Both reply to the third message: F's by hand, T's guessed.
    if (auto s = c.Exec(rel, third, f, "reply", "manual", 0.9); !s) return s;
    if (auto s = c.Exec(rel, third, t, "reply", "inferred", 0.4); !s) return s;
    // Only F knows its album parent (WhatsApp's word) and a child; a link between
    // the two rows themselves would become a loop.
    if (auto s = c.Exec(rel, fourth, f, "album_member", "explicit", 1.0); !s) return s;
    if (auto s = c.Exec(rel, f, photo, "describes", "inferred", 0.7); !s) return s;
    if (auto s = c.Exec(rel, t, f, "reply", "inferred", 0.5); !s) return s;
    // T's own explicit link stays explicit against F's manual one.
    if (auto s = c.Exec(rel, t, fourth, "reply", "explicit", 1.0); !s) return s;
    if (auto s = c.Exec(rel, f, fourth, "reply", "manual", 0.8); !s) return s;

    const char* react = "INSERT INTO reaction(target_id, reactor_identity_id, emoji, ts, raw_id) VALUES(?,?,?,?,NULL)";
    auto who = ResolveIdentity(tx, kAddrPN, "8801711111111@s.whatsapp.net", "md_live");
    if (!who) return std::unexpected(who.error());
    if (auto s = c.Exec(react, f, *who, "👍", kT0 + 5); !s) return s;
    if (auto s = c.Exec(react, t, *who, "👍", kT0 + 5); !s) return s;
    if (auto s = c.Exec(react, f, *who, "", kT0 + 9); !s) return s;

    const char* cand =
        "INSERT INTO link_candidate(candidate_id, anchor_id, link_type, linker_ver, score, features, decision,"
        " decided_at) VALUES(?,?,'describes',1,?,'{}',?,?)";
    if (auto s = c.Exec(cand, photo, f, 0.6, "manual_reject", 7); !s) return s;
    if (auto s = c.Exec(cand, photo, t, 0.8, "auto_accept", 3); !s) return s;
    if (auto s = c.Exec(cand, f, third, 0.5, "probable", 4); !s) return s;

    if (auto s = c.Exec("INSERT INTO message_mention(message_id, mention, identity_id) VALUES(?, 'Rahim', NULL)", f);
        !s) {
      return s;
    }
    return mergeRows(tx, f, t, false);
  });

  const auto relations = rows(
      "SELECT parent_id, child_id, rel_type, origin, confidence FROM message_relation"
      " WHERE parent_id=?1 OR child_id=?1 ORDER BY parent_id, child_id, rel_type",
      t);
  const std::string T = std::to_string(t);
  EXPECT_EQ(relations, (std::vector<std::string>{
                           T + "|" + std::to_string(fourth) + "|reply|explicit|1.0",
                           T + "|" + std::to_string(photo) + "|describes|inferred|0.7",
                           std::to_string(third) + "|" + T + "|reply|manual|0.9",
                           std::to_string(fourth) + "|" + T + "|album_member|explicit|1.0",
                       }));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM message_relation WHERE parent_id=?1 OR child_id=?1", f), 0);

  EXPECT_EQ(rows("SELECT emoji, ts FROM reaction WHERE target_id=? ORDER BY ts", t),
            (std::vector<std::string>{"👍|" + std::to_string(kT0 + 5), "|" + std::to_string(kT0 + 9)}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM reaction WHERE target_id=?", f), 0);

  EXPECT_EQ(rows("SELECT candidate_id, anchor_id, decision, decided_at FROM link_candidate"
                 " WHERE candidate_id=?1 OR anchor_id=?1 ORDER BY candidate_id",
                 t),
            (std::vector<std::string>{T + "|" + std::to_string(third) + "|probable|4",
                                      std::to_string(photo) + "|" + T + "|manual_reject|7"}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM link_candidate WHERE candidate_id=?1 OR anchor_id=?1", f), 0);

  // Sources, entities and mentions are copied and stay on F as well.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM message_source WHERE message_id=?", t), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM message_source WHERE message_id=?", f), 1);
  EXPECT_EQ(rows("SELECT kind || ':' || value FROM message_entity WHERE message_id=? ORDER BY 1", t),
            (std::vector<std::string>{"barcode:1234567AB1234", "sr:123456"}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM message_entity WHERE message_id=?", f), 2);
  EXPECT_EQ(text("SELECT mention FROM message_mention WHERE message_id=?", t), "Rahim");
}

class CarryMediaTest : public MergeRowsTest {
 protected:
  std::string file(char fill) { return std::string(32, fill); }
  Status registerFile(Tx& tx, const std::string& sha) {
    return tx.Conn().Exec(
        "INSERT OR IGNORE INTO media_object(sha256, size_bytes, rel_path, first_stored_at) VALUES(?, 1, ?, 1)",
        sqlite::Blob{sha}, "ab/" + base::Hex(sha));
  }
};

TEST_F(CarryMediaTest, Cases) {
  const std::string fFile = file('\x0f'), tFile = file('\x0a'), declared = file('\x0d');
  struct Case {
    const char* label;
    bool fStored;      // F has a stored file
    std::string tWa;   // T's declared hash ("" none)
    std::string tSha;  // T's stored file ("" none)
    bool tHasRow;
    // Expected on T afterwards.
    std::string status;
    std::string sha;
    std::vector<std::string> conflicts;  // field|existing|incoming
  };
  // The hashes as the conflict texts must spell them: lower-case hex.
  const std::string fHex = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
  const std::string tHex = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
  const Case cases[] = {
      {"T has no media row, F stored", true, "", "", false, "stored", fHex, {}},
      {"T has no media row, F without a file", false, "", "", false, "missing_export", "", {}},
      {"T declared another file",
       true,
       declared,
       "",
       true,
       "pending",
       "",
       {"media_sha256|declared 0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d|"
        "export 0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"}},
      {"T stored another file",
       true,
       "",
       tFile,
       true,
       "stored",
       tHex,
       {"media_sha256|0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a|"
        "export 0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"}},
      {"T declared F's file", true, fFile, "", true, "stored", fHex, {}},
      {"T without file or declared hash", true, "", "", true, "stored", fHex, {}},
      {"T already has the same file", true, "", fFile, true, "stored", fHex, {}},
      {"F without a file, T pending", false, "", "", true, "pending", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int64_t f = 0, t = 0;
    MustWrite(*db_, [&](Tx& tx) -> Status {
      const int n = static_cast<int>(&c - cases);
      if (auto s = registerFile(tx, fFile); !s) return s;
      if (auto s = registerFile(tx, tFile); !s) return s;
      Message fm = exportMsg(xid(100 + n), "");
      fm.Kind = "image";
      fm.Media = store::Media{};
      fm.Media->MediaType = "image";
      fm.Media->Mime = "image/jpeg";
      fm.Media->FileName = "IMG-1.jpg";
      if (c.fStored) {
        fm.Media->StoredSHA = fFile;
      } else {
        fm.Media->FetchStatus = "missing_export";
      }
      f = add(tx, fm);
      Message tm = liveMsg("LIVE-MEDIA-" + std::to_string(n), "");
      tm.Kind = "image";
      if (c.tHasRow) {
        tm.Media = store::Media{};
        tm.Media->FileSHA256 = c.tWa;
        tm.Media->StoredSHA = c.tSha;
        tm.Media->MediaKey = "key";
        tm.Media->DirectPath = "/v/t62/x";
      }
      t = add(tx, tm);
      return carryMedia(tx, f, t);
    });
    EXPECT_EQ(text("SELECT fetch_status FROM message_media WHERE message_id=?", t), c.status);
    EXPECT_EQ(text("SELECT COALESCE(lower(hex(sha256)),'') FROM message_media WHERE message_id=?", t), c.sha);
    EXPECT_EQ(text("SELECT COALESCE(media_type,'') || '|' || COALESCE(mime_type,'') || '|' || COALESCE(file_name,'')"
                   " FROM message_media WHERE message_id=?",
                   t),
              "image|image/jpeg|IMG-1.jpg");
    EXPECT_EQ(rows("SELECT field, existing_value, incoming_value FROM ingest_conflict WHERE message_id=?"
                   " ORDER BY conflict_id",
                   t),
              c.conflicts);
  }
}

// ---- what a strong pair teaches ----

class TeachingTest : public MergeRowsTest {
 protected:
  // An export row by the sender the export name resolves to, and its live copy
  // by personID; fresh stanza ids on every call.
  void pairRows(const std::string& name, const std::string& personID, bool fromMe, int64_t& x, int64_t& l) {
    ++round_;
    MustWrite(*db_, [&](Tx& tx) -> Status {
      auto sender = ResolveIdentity(tx, kAddrExportName, name, "export_txt");
      if (!sender) return std::unexpected(sender.error());
      Message xm = exportMsg(xid(round_), "compressor is noisy");
      xm.SenderIdentityID = *sender;
      xm.SenderAddr = name;
      xm.FromMe = fromMe;
      x = add(tx, xm);
      Message lm = liveMsg("LIVE" + std::to_string(round_), "compressor is noisy");
      lm.SenderIdentityID = personID;
      lm.FromMe = fromMe;
      l = add(tx, lm);
      return {};
    });
  }
  std::string resolve(std::string_view addrType, const std::string& address) {
    std::string id;
    MustWrite(*db_, [&](Tx& tx) -> Status {
      auto r = ResolveIdentity(tx, addrType, address, "test");
      if (!r) return std::unexpected(r.error());
      id = *r;
      return {};
    });
    return id;
  }
  std::string person(const std::string& pn) { return resolve(kAddrPN, pn); }
  std::string ownerOf(const std::string& name) { return resolve(kAddrExportName, name); }
  std::vector<std::string> exportNames(const std::string& id) {
    return rows("SELECT name || '|' || chat_id FROM identity_name WHERE identity_id=? AND name_type='export_name'", id);
  }
  int round_ = 0;
};

TEST_F(TeachingTest, StrongPairTeachesTheExportName) {
  const std::string p = person("8801711111111@s.whatsapp.net");
  int64_t x = 0, l = 0;
  pairRows("Rahim Bhai", p, false, x, l);
  MustWrite(*db_, [&](Tx& tx) { return mergeRows(tx, x, l, true); });
  EXPECT_EQ(ownerOf("Rahim Bhai"), p) << "the name-only identity is merged into the live sender";
  EXPECT_EQ(exportNames(p), (std::vector<std::string>{"Rahim Bhai|" + std::string(kChat)}));
}

TEST_F(TeachingTest, WeakPairAndOwnMessagesTeachNothing) {
  struct Case {
    const char* label;
    const char* pn;
    const char* name;
    bool fromMe, strong;
  } cases[] = {
      {"weak pair", "8801733333333@s.whatsapp.net", "Karim", false, false},
      {"own message, strong", "8801722222222@s.whatsapp.net", "Me", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = person(c.pn);
    int64_t x = 0, l = 0;
    pairRows(c.name, p, c.fromMe, x, l);
    const std::string before = ownerOf(c.name);
    MustWrite(*db_, [&](Tx& tx) { return mergeRows(tx, x, l, c.strong); });
    EXPECT_EQ(ownerOf(c.name), before);
    EXPECT_NE(before, p);
    EXPECT_TRUE(exportNames(p).empty());
  }
}

TEST_F(TeachingTest, NameOfAnotherRealPersonIsOnlyRecorded) {
  const std::string p = person("8801711111111@s.whatsapp.net");
  const std::string other = person("8801799999999@s.whatsapp.net");
  MustWrite(*db_, [&](Tx& tx) { return AttachAddress(tx, other, kAddrExportName, "Rahim", "name_match"); });
  int64_t x = 0, l = 0;
  pairRows("Rahim", p, false, x, l);
  MustWrite(*db_, [&](Tx& tx) { return mergeRows(tx, x, l, true); });
  EXPECT_EQ(ownerOf("Rahim"), other);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM identity WHERE merged_into IS NOT NULL"), 0);
  EXPECT_EQ(exportNames(p), (std::vector<std::string>{"Rahim|" + std::string(kChat)}));
}

// ---- reconciling again after identity merges ----

class AfterMergesTest : public MergeRowsTest {
 protected:
  // n minutes, each with an export row by a name-only sender and its live copy
  // by a person, written without reconciliation; then the name is taught to the
  // person, which merges the name-only identity into them.
  void seed(int n) {
    exports_.clear();
    MustWrite(*db_, [&](Tx& tx) -> Status {
      if (auto s = UpsertChat(tx, "other@g.us", "group", "Other", "md_live"); !s) return s;
      auto name = ResolveIdentity(tx, kAddrExportName, "Rahim", "export_txt");
      if (!name) return std::unexpected(name.error());
      auto p = ResolveIdentity(tx, kAddrPN, "8801711111111@s.whatsapp.net", "md_live");
      if (!p) return std::unexpected(p.error());
      for (int i = 0; i < n; ++i) {
        const int64_t minute = kT0 + int64_t{i} * 60'000;
        Message xm = exportMsg(xid(i), "message number " + std::to_string(i));
        xm.TsSent = minute;
        xm.SenderIdentityID = *name;
        xm.SenderAddr = "Rahim";
        exports_.push_back(add(tx, xm));
        Message lm = liveMsg("LIVE" + std::to_string(i), "message number " + std::to_string(i));
        lm.TsSent = minute + 1234;
        lm.SenderIdentityID = *p;
        add(tx, lm);
      }
      // A pair no merge touched stays as it is.
      Message xo = exportMsg(xid(99999), "unrelated");
      xo.ChatID = "other@g.us";
      add(tx, xo);
      Message lo = liveMsg("OTHER1", "unrelated");
      lo.ChatID = "other@g.us";
      add(tx, lo);
      return AttachAddress(tx, *p, kAddrExportName, "Rahim", "name_match");
    });
  }
  int64_t merged() { return integer("SELECT COUNT(*) FROM message WHERE merged_into IS NOT NULL"); }
  bool isMerged(int64_t id) {
    return integer("SELECT merged_into IS NOT NULL FROM message WHERE message_id=?", id) == 1;
  }
  std::vector<int64_t> exports_;
};

TEST_F(AfterMergesTest, ReconcilesTheTouchedBuckets) {
  seed(3);
  ASSERT_EQ(merged(), 0);
  int64_t committed = -1;
  auto n = ReconcileAfterMerges(*db_, base::Context(), 0, &committed);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(committed, 3);
  EXPECT_EQ(merged(), 3);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM message WHERE chat_id='other@g.us' AND merged_into IS NOT NULL"), 0);

  // Merges made before since are not looked at again.
  ASSERT_TRUE(db_->Write(base::Context(), [&](Tx& tx) {
    return tx.Conn().Exec("UPDATE message SET merged_into=NULL WHERE message_id=?", exports_[0]);
  }));
  auto later = ReconcileAfterMerges(*db_, base::Context(), base::NowMS() + 60'000);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 0);
  EXPECT_FALSE(isMerged(exports_[0]));
}

TEST_F(AfterMergesTest, SlicesOfAHundredCommitOnTheirOwn) {
  struct Case {
    const char* label;
    size_t failAt;  // the bucket whose merge fails
    int64_t committed;
  } cases[] = {{"failure in the third slice", 240, 200}, {"failure at the start of the second", 100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::TempDir fresh;
    open(fresh.path());
    seed(250);
    MustWrite(*db_, [&](Tx& tx) {
      return tx.Conn().Exec("CREATE TRIGGER fail_merge BEFORE UPDATE OF merged_into ON message WHEN OLD.message_id=" +
                            std::to_string(exports_[c.failAt]) + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    });
    int64_t committed = -1;
    auto n = ReconcileAfterMerges(*db_, base::Context(), 0, &committed);
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().Message().find("injected"), std::string::npos) << n.error().Message();
    EXPECT_EQ(committed, c.committed);
    EXPECT_EQ(merged(), c.committed);
    const size_t sliceStart = static_cast<size_t>(c.committed);
    EXPECT_TRUE(isMerged(exports_[sliceStart - 1]));
    EXPECT_FALSE(isMerged(exports_[sliceStart])) << "the failed slice is rolled back whole";
    db_->Close();
  }
}

}  // namespace
}  // namespace pel::store
