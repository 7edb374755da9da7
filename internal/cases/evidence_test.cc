// Evidence of the cases, built from small timed archives: every time is an
// offset from a base, so the 20 s runs, the 15 min reach, the 10 min batch gap
// and the days between complaints read plainly.
#include <fmt/format.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <array>
#include <map>
#include <random>
#include <set>

#include "internal/cases/archive_testutil.h"
#include "internal/cases/cases.h"
#include "internal/cases/evidence.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::cases {
namespace {

using store::testutil::MessageArchive;
using store::testutil::MustWrite;

constexpr int64_t kSec = 1000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;
// 10 Mar 2024 06:00 in Dhaka.
constexpr int64_t kT0 = 1710028800000;

constexpr std::string_view kBarcode = "5150201AA0036";

std::string form(const std::string& lines) { return lines + "\nModel: RT-185\nProblem: noise\n"; }
std::string srForm(const std::string& sr) { return form("SR: " + sr); }

// A fresh archive with helpers to fill it; table rows make one each.
class Timed {
 public:
  store::DB& db() { return a_.db(); }

  void chat(const std::string& id, const std::string& role = "complaints", bool full = true) {
    testutil::AddChat(db(), id, role, full);
  }

  std::string person(const std::string& phone) {
    if (auto it = people_.find(phone); it != people_.end()) return it->second;
    return people_[phone] = testutil::AddPerson(db(), phone);
  }

  struct Msg {
    int64_t ts = kT0;
    std::string text;
    std::string kind = "text";
    std::string sender = "8801711000001";  // a phone number, "me", or "" for none
    std::string chat = "g1@g.us";
    std::string caption;
    int64_t id = 0;  // 0: the archive picks the next one
  };
  int64_t msg(const Msg& m) {
    const std::string who = m.sender.empty() || m.sender == "me" ? "" : person(m.sender);
    int64_t id = 0;
    MustWrite(db(), [&](store::Tx& tx) -> base::Status {
      const int64_t raw = store::testutil::Raw(tx);
      auto s = tx.Conn().Exec(
          "INSERT INTO message(message_id, chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id, "
          "body, caption, sender_identity_id) VALUES(?, ?, ?, ?, ?, ?, ?, 'md_live', ?, ?, ?, ?)",
          sqlite::NullIfZero(m.id), m.chat, "S" + std::to_string(++stanza_), m.sender == "me" ? 1 : 0, m.kind, m.ts,
          m.ts, raw, sqlite::NullIfEmpty(m.text), sqlite::NullIfEmpty(m.caption), sqlite::NullIfEmpty(who));
      id = tx.Conn().LastInsertId();
      return s;
    });
    return id;
  }
  int64_t photo(int64_t ts, const std::string& sender = "8801711000001", const std::string& caption = "") {
    return msg({.ts = ts, .kind = "image", .sender = sender, .caption = caption});
  }

  // The message's media row; a stored one gets a file too.
  void media(int64_t id, const std::string& status, const std::string& mime = "image/jpeg") {
    const std::string sha = sha256Of(id);
    MustWrite(db(), [&](store::Tx& tx) -> base::Status {
      auto& c = tx.Conn();
      if (status == "stored") {
        if (auto s = c.Exec("INSERT INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) "
                            "VALUES(?, 10, ?, 'x', 1)",
                            sqlite::Blob{sha}, mime);
            !s)
          return s;
      }
      return c.Exec("INSERT INTO message_media(message_id, mime_type, sha256, fetch_status) VALUES(?, ?, ?, ?)", id,
                    mime, status == "stored" ? std::optional<sqlite::Blob>(sqlite::Blob{sha}) : std::nullopt, status);
    });
  }
  // A barcode the scan read in the message's photo.
  void seen(int64_t id, const std::string& value) {
    const std::string sha = sha256Of(id);
    MustWrite(db(), [&](store::Tx& tx) -> base::Status {
      auto& c = tx.Conn();
      if (auto s =
              c.Exec("INSERT OR IGNORE INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) "
                     "VALUES(?, 10, 'image/jpeg', 'x', 1)",
                     sqlite::Blob{sha});
          !s)
        return s;
      if (auto s = c.Exec("INSERT OR IGNORE INTO message_media(message_id, mime_type, sha256, fetch_status) "
                          "VALUES(?, 'image/jpeg', ?, 'stored')",
                          id, sqlite::Blob{sha});
          !s)
        return s;
      return c.Exec("INSERT INTO media_code(sha256, value) VALUES(?, ?)", sqlite::Blob{sha}, value);
    });
  }
  void rel(int64_t parent, int64_t child, const std::string& type, const std::string& origin = "explicit",
           double conf = 1.0) {
    MustWrite(db(), [&](store::Tx& tx) -> base::Status {
      return tx.Conn().Exec(
          "INSERT INTO message_relation(parent_id, child_id, rel_type, origin, confidence, created_at) "
          "VALUES(?, ?, ?, ?, ?, 1)",
          parent, child, type, origin, conf);
    });
  }
  void choose(int64_t id, const std::string& key) { ASSERT_TRUE(SetMediaCase(base::Context(), db(), id, key, false)); }

  std::shared_ptr<const Index> build() {
    auto ix = Build(base::Context(), db());
    EXPECT_TRUE(ix) << ix.error().Message();
    if (!ix) return std::make_shared<const Index>();
    agree(**ix);
    return *ix;
  }

  // Owner, Doubt, Doubts and the evidence lists tell one story: an owned
  // message is on its owner's list, a media message is on one case at most
  // besides the cases it is a post of, and every close call counts on both
  // cases it names.
  void agree(const Index& ix) {
    std::set<int64_t> posts;
    for (const auto& c : ix.Cases) posts.insert(c->Posts.begin(), c->Posts.end());
    for (const auto& [id, key] : ix.Owner) {
      SCOPED_TRACE("owned " + std::to_string(id));
      ASSERT_TRUE(ix.ByKey.contains(key));
      const auto& ev = ix.ByKey.at(key)->Evidence;
      EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [&](const Link& l) { return l.ID == id; }));
    }
    int doubts = 0;
    for (const auto& c : ix.Cases) doubts += c->Doubts;
    EXPECT_GE(doubts, 2 * static_cast<int>(ix.Doubt.size()));
    for (const auto& [id, key] : ix.Doubt) {
      SCOPED_TRACE("doubt " + std::to_string(id));
      ASSERT_TRUE(ix.Owner.contains(id));
      EXPECT_NE(ix.Owner.at(id), key);
      EXPECT_FALSE(ix.ByHand.contains(id));
      ASSERT_TRUE(ix.ByKey.contains(key));
      EXPECT_GE(ix.ByKey.at(key)->Doubts, 1);
      EXPECT_GE(ix.ByKey.at(ix.Owner.at(id))->Doubts, 1);
    }
  }

  // "how" of the message on the case, "" when it is not there.
  static std::string how(const Index& ix, const std::string& key, int64_t id) {
    auto c = ix.ByKey.find(key);
    if (c == ix.ByKey.end()) return "no case " + key;
    for (const auto& l : c->second->Evidence) {
      if (l.ID == id) return l.How;
    }
    return "";
  }
  // Where the message stands, as "key:how" for every case that lists it.
  static std::string where(const Index& ix, int64_t id) {
    std::string out;
    for (const auto& [key, c] : ix.ByKey) {
      for (const auto& l : c->Evidence) {
        if (l.ID == id) out += (out.empty() ? "" : " ") + key + ":" + l.How;
      }
    }
    return out;
  }
  static std::string owner(const Index& ix, int64_t id) {
    auto it = ix.Owner.find(id);
    return it == ix.Owner.end() ? "" : it->second;
  }
  static std::string doubt(const Index& ix, int64_t id) {
    auto it = ix.Doubt.find(id);
    return it == ix.Doubt.end() ? "" : it->second;
  }

  static std::string sha256Of(int64_t id) {
    std::string sha(32, '\0');
    for (size_t i = 0; i < 8; ++i) sha[i] = static_cast<char>((id >> (8 * i)) & 0xff);
    return sha;
  }

  MessageArchive a_;
  int stanza_ = 0;
  std::map<std::string, std::string> people_;
};

class EvidenceTest : public ::testing::Test, public Timed {};

constexpr const char* kA = "8801711000001";
constexpr const char* kB = "8801711000002";

// ---- Relations, replies, assignment and the user's choices ----

TEST_F(EvidenceTest, ARuleOfThePostBeatsNearness) {
  chat("g1@g.us");
  const int64_t p1 = msg({.ts = kT0, .text = srForm("1000001")});
  const int64_t p2 = msg({.ts = kT0 + 4 * kMin, .text = srForm("1000002")});
  // Sent right before the second form, but its caption link names the first.
  const int64_t ph = photo(kT0 + 3 * kMin);
  rel(ph, p1, "describes", "manual");
  (void)p2;
  const auto ix = build();
  EXPECT_EQ(where(*ix, ph), "sr:1000001:with-post");
  EXPECT_EQ(owner(*ix, ph), "sr:1000001");
  EXPECT_EQ(doubt(*ix, ph), "");
  EXPECT_EQ(ix->ByKey.at("sr:1000002")->Doubts, 0);
}

TEST_F(EvidenceTest, AnAlbumMemberWithoutAStrongRuleFollowsItsSibling) {
  chat("g1@g.us");
  const int64_t p1 = msg({.ts = kT0, .text = srForm("1000001")});
  const int64_t p2 = msg({.ts = kT0 + kDay, .text = srForm("1000002"), .sender = kB});
  // Sent a day after the first form, within reach of the second's chat window
  // but near no form of their sender.
  const int64_t head = photo(kT0 + kDay + 5 * kMin);
  const int64_t member = photo(kT0 + kDay + 5 * kMin + kSec);
  rel(head, member, "album_member");
  rel(member, p1, "describes", "inferred", 0.7);  // a weak guess for the first case
  rel(p2, head, "reply");                         // the album's head answers the second form
  const auto ix = build();
  EXPECT_EQ(where(*ix, member), "sr:1000002:reply");
  EXPECT_EQ(where(*ix, head), "sr:1000002:reply");
}

// A large album is one set: each photo once, in the order sent, each a close
// call counted once on both cases.
TEST_F(EvidenceTest, ALargeAlbumIsOneSet) {
  chat("g1@g.us");
  msg({.ts = kT0, .text = srForm("1000001")});
  const int64_t head = photo(kT0 + 2 * kMin);
  std::vector<int64_t> album = {head};
  for (int k = 1; k < 40; ++k) album.push_back(photo(kT0 + 2 * kMin + k * 100));
  for (size_t k = 1; k < album.size(); ++k) rel(head, album[k], "album_member");
  msg({.ts = kT0 + 5 * kMin, .text = srForm("1000002")});
  const auto ix = build();
  std::vector<int64_t> linked;
  for (const auto& l : ix->ByKey.at("sr:1000001")->Evidence) {
    if (l.How == "nearby") linked.push_back(l.ID);
  }
  EXPECT_EQ(linked, album);
  for (const int64_t id : album) {
    SCOPED_TRACE(id);
    EXPECT_EQ(where(*ix, id), "sr:1000001:nearby");
    EXPECT_EQ(doubt(*ix, id), "sr:1000002");
  }
  EXPECT_EQ(ix->ByKey.at("sr:1000001")->Doubts, 40);
  EXPECT_EQ(ix->ByKey.at("sr:1000002")->Doubts, 40);
}

TEST_F(EvidenceTest, RepliesStandOnEveryCaseOfThePostMediaOnTheFirst) {
  chat("g1@g.us");
  const int64_t two = msg({.ts = kT0, .text = srForm("1000001") + "\n" + srForm("1000002")});
  const int64_t text = msg({.ts = kT0 + kHour, .text = "ok, sent to the centre"});
  const int64_t ph = photo(kT0 + 2 * kHour);
  const int64_t answer = msg({.ts = kT0 + 3 * kHour, .text = "thanks", .sender = kB});
  rel(two, text, "reply");
  rel(two, ph, "reply");
  rel(text, answer, "reply");  // a reply to the reply comes along
  const auto ix = build();
  EXPECT_EQ(where(*ix, text), "sr:1000001:reply sr:1000002:reply");
  EXPECT_EQ(where(*ix, answer), "sr:1000001:reply sr:1000002:reply");
  EXPECT_EQ(where(*ix, ph), "sr:1000001:reply");
  EXPECT_EQ(owner(*ix, ph), "sr:1000001");
}

// Each reply brings what ties to it, text on its case at once and media
// proposed there, never what ties to another reply.
TEST_F(EvidenceTest, WhatTiesToAReplyGoesWithThatReply) {
  chat("g1@g.us");
  const int64_t p1 = msg({.ts = kT0, .text = srForm("1000001")});
  const int64_t p2 = msg({.ts = kT0 + kDay, .text = srForm("1000002")});
  const int64_t r1 = msg({.ts = kT0 + kHour, .text = "sent"});
  const int64_t r2 = msg({.ts = kT0 + kDay + kHour, .text = "received"});
  const int64_t bare = msg({.ts = kT0 + kDay + 2 * kHour, .text = "and?"});
  const int64_t text1 = msg({.ts = kT0 + 2 * kHour, .text = "thanks", .sender = kB});
  const int64_t shot1 = photo(kT0 + 3 * kHour, kB);
  const int64_t text2 = msg({.ts = kT0 + kDay + 3 * kHour, .text = "when?", .sender = kB});
  const int64_t said2 = photo(kT0 + kDay + 4 * kHour, kB);
  rel(p2, r2, "reply");  // met first: the replies are taken up out of id order
  rel(p2, bare, "reply");
  rel(p1, r1, "reply");
  rel(r1, text1, "reply");
  rel(r1, shot1, "reply");
  rel(r2, text2, "reply");
  rel(said2, r2, "describes");
  rel(shot1, p2, "describes");  // a media message is only proposed: the stronger rule wins
  const auto ix = build();
  const struct {
    const char* label;
    int64_t id;
    const char* where;
  } rows[] = {
      {"text answering the first reply", text1, "sr:1000001:reply"},
      {"a photo answering it, also tied to the second form", shot1, "sr:1000002:with-post"},
      {"text answering the second reply", text2, "sr:1000002:reply"},
      {"a photo describing the second reply", said2, "sr:1000002:reply"},
      {"a reply nothing ties to", bare, "sr:1000002:reply"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(where(*ix, r.id), r.where);
    EXPECT_EQ(owner(*ix, r.id), std::string(r.where).substr(0, 10));  // the case it stands on
  }
}

TEST_F(EvidenceTest, HowSureAReplyIs) {
  struct Row {
    const char* label;
    const char* origin;
    double conf;
    const char* how;
  } rows[] = {
      {"export quote below 1", "export_quote", 0.8, "reply-guess"},
      {"export quote at 1", "export_quote", 1.0, "reply"},
      {"inferred below 1", "inferred", 0.99, "reply-guess"},
      {"explicit below 1", "explicit", 0.5, "reply"},
      {"manual below 1", "manual", 0.5, "reply"},
  };
  chat("g1@g.us");
  int n = 0;
  std::vector<std::pair<int64_t, const Row*>> made;
  for (const auto& r : rows) {
    const std::string sr = std::to_string(2000001 + n);
    const int64_t p = msg({.ts = kT0 + n * kDay, .text = srForm(sr)});
    const int64_t reply = msg({.ts = kT0 + n * kDay + kHour, .text = "answer"});
    rel(p, reply, "reply", r.origin, r.conf);
    made.emplace_back(reply, &r);
    ++n;
  }
  const auto ix = build();
  n = 0;
  for (const auto& [reply, r] : made) {
    SCOPED_TRACE(r->label);
    EXPECT_EQ(how(*ix, "sr:" + std::to_string(2000001 + n++), reply), r->how);
  }
}

TEST_F(EvidenceTest, TheUsersChoices) {
  chat("g1@g.us");
  const int64_t k = msg({.ts = kT0, .text = srForm("1000001")});
  const int64_t j = msg({.ts = kT0 + kDay, .text = srForm("1000002")});
  // Taken off its only case: on no case, though a reply tied it there.
  const int64_t off = photo(kT0 + 2 * kDay, kB);
  rel(k, off, "reply");
  choose(off, "not:sr:1000001");
  // Nearness puts it on J; the user puts it on K.
  const int64_t moved = photo(kT0 + kDay + 2 * kMin);
  choose(moved, "sr:1000001");
  // A case that is gone: on no case.
  const int64_t gone = photo(kT0 + kDay + 3 * kMin + 30 * kSec);
  choose(gone, "sr:9999999");
  // A post of its own case is never moved.
  const int64_t own = msg({.ts = kT0 + 3 * kDay, .kind = "image", .sender = kB, .caption = srForm("1000003")});
  choose(own, "sr:1000001");
  const auto ix = build();

  EXPECT_EQ(where(*ix, off), "");
  EXPECT_EQ(owner(*ix, off), "");
  EXPECT_EQ(where(*ix, moved), "sr:1000001:by-hand");
  EXPECT_EQ(owner(*ix, moved), "sr:1000001");
  EXPECT_EQ(where(*ix, gone), "");
  EXPECT_EQ(owner(*ix, gone), "");
  EXPECT_EQ(where(*ix, own), "sr:1000001:by-hand sr:1000003:post");
  EXPECT_EQ(ix->ByKey.at("sr:1000002")->Doubts, 0);
  (void)j;
}

TEST_F(EvidenceTest, TakenOffOneCaseTheNextBestRuleDecides) {
  chat("g1@g.us");
  const int64_t p1 = msg({.ts = kT0, .text = srForm("1000001")});
  const int64_t p2 = msg({.ts = kT0 + 5 * kMin, .text = srForm("1000002")});
  // 1 min after p2 (the pick) and 6 min after p1 (a rank-4 option).
  const int64_t ph = photo(kT0 + 6 * kMin);
  choose(ph, "not:sr:1000002");
  (void)p1;
  (void)p2;
  const auto ix = build();
  EXPECT_EQ(where(*ix, ph), "sr:1000001:nearby");
  EXPECT_EQ(owner(*ix, ph), "sr:1000001");
  EXPECT_EQ(doubt(*ix, ph), "");
}

TEST_F(EvidenceTest, MediaCounts) {
  chat("g1@g.us");
  const int64_t p = msg({.ts = kT0, .text = srForm("1000001")});
  struct Row {
    const char* label;
    const char* kind;
    const char* status;
    const char* mime;
  } rows[] = {
      {"stored photo", "image", "stored", "image/jpeg"},
      {"stored sticker", "sticker", "stored", "image/webp"},
      {"stored video", "video", "stored", "video/mp4"},
      {"stored gif", "gif", "stored", "video/mp4"},
      {"a document that is a video", "document", "stored", "video/quicktime"},
      {"a document that is a picture", "document", "stored", "image/png"},
      {"a pdf", "document", "stored", "application/pdf"},
      {"pending photo", "image", "pending", "image/jpeg"},
      {"expired video", "video", "expired", "video/mp4"},
  };
  int64_t ts = kT0 + kHour;
  for (const auto& r : rows) {
    const int64_t id = msg({.ts = ts += kHour, .kind = r.kind});
    media(id, r.status, r.mime);
    rel(id, p, "describes");
  }
  // An HD copy counts nowhere; a photo without a media row neither.
  const int64_t sd = msg({.ts = ts += kHour, .kind = "image"});
  const int64_t hd = msg({.ts = ts += kHour, .kind = "image"});
  media(sd, "stored");
  media(hd, "stored");
  rel(sd, p, "describes");
  rel(hd, p, "describes");
  rel(sd, hd, "hd_copy");
  const int64_t bare = msg({.ts = ts += kHour, .kind = "image"});
  rel(bare, p, "describes");
  const auto ix = build();
  const Case& c = *ix->ByKey.at("sr:1000001");
  EXPECT_EQ(c.Photos, 4);  // photo, sticker, picture document, the SD copy
  EXPECT_EQ(c.Videos, 3);
  EXPECT_EQ(c.Files, 1);
  EXPECT_EQ(c.Unsaved, 2);
}

// A photo whose caption holds two forms of one case is one photo.
TEST_F(EvidenceTest, APhotoWithTwoFormsOfOneCaseCountsOnce) {
  chat("g1@g.us");
  const int64_t ph = msg({.ts = kT0, .kind = "image", .caption = srForm("1000001") + "\n" + srForm("1000001")});
  media(ph, "stored");
  const auto ix = build();
  const Case& c = *ix->ByKey.at("sr:1000001");
  ASSERT_EQ(c.Evidence.size(), 2u);  // as post and again as repost
  EXPECT_EQ(c.Photos, 1);
}

// Each file counts once per case, however many the case has: a photo that
// is both post and repost of a case beside few and many other photos of it.
TEST_F(EvidenceTest, AFileCountsOncePerCaseAmongManyFiles) {
  chat("g1@g.us");
  for (const int n : {0, 3, 40}) {
    SCOPED_TRACE(n);
    const std::string sr = std::to_string(1000100 + n);
    const int64_t ts = kT0 + n * kDay;
    const int64_t post = msg({.ts = ts, .kind = "image", .caption = srForm(sr) + "\n" + srForm(sr)});
    media(post, "stored");
    for (int i = 0; i < n; ++i) {
      const int64_t id = msg({.ts = ts + (i + 1) * kHour, .kind = i % 2 == 0 ? "image" : "video"});
      media(id, "stored", i % 2 == 0 ? "image/jpeg" : "video/mp4");
      rel(id, post, "describes");
    }
    const auto ix = build();
    const Case& c = *ix->ByKey.at("sr:" + sr);
    EXPECT_EQ(c.Photos, 1 + (n + 1) / 2);
    EXPECT_EQ(c.Videos, n / 2);
  }
}

// The media near the posts of several chats, their ids interleaved, come
// in the window by id, each once, with its chat and its sender; a memo kept
// from call to call gives what a fresh one reads after each change of a
// message it names.
TEST_F(EvidenceTest, TheWindowHoldsTheMediaOfEveryChatByID) {
  const std::vector<std::string> chats = {"g1@g.us", "g2@g.us", "g3@g.us", "g4@g.us", "g5@g.us"};
  for (const auto& c : chats) chat(c);
  const char* senders[] = {"me", kA, kB};
  std::vector<int64_t> photos;
  for (int i = 0; i < 16; ++i) {
    photos.push_back(
        msg({.ts = kT0 + (i + 1) * kSec, .kind = "image", .sender = senders[i % 3], .chat = chats[i % 5]}));
  }
  const int64_t far = msg({.ts = kT0 + kHour, .kind = "image", .chat = chats[0]});
  const PackedForm form{Fields{}};
  std::vector<BuildPost> posts;
  for (const auto& c : chats) posts.push_back(BuildPost{.chat = c, .ts = kT0, .f = form});
  // "id chat sender" of each media of the window, in its order.
  auto windowOf = [&](MessageMemo& known) {
    std::vector<std::string> out;
    auto conn = db().Read(base::Context());
    EXPECT_TRUE(conn);
    if (!conn) return out;
    evidence::Window w;
    EXPECT_TRUE(evidence::loadChatMedia(**conn, known, posts, w));
    for (const auto& m : w.media) out.push_back(fmt::format("{} {} {}", m.id, m.chat, m.sender));
    return out;
  };
  MessageMemo kept;
  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) {
    const std::string who = i % 3 == 0 ? "me" : person(senders[i % 3]);
    want.push_back(fmt::format("{} {} {}", photos[i], chats[i % 5], who));
  }
  ASSERT_EQ(windowOf(kept), want);
  // Each change gives the messages the log names.
  auto sql = [&](const std::string& text, int64_t id) {
    MustWrite(db(), [&](store::Tx& tx) { return tx.Conn().Exec(text, id); });
    return std::vector<int64_t>{id};
  };
  struct Row {
    const char* label;
    std::function<std::vector<int64_t>()> change;
  } rows[] = {
      {"a photo moved to another chat",
       [&] { return sql("UPDATE message SET chat_id = 'g1@g.us' WHERE message_id = ?", photos[3]); }},
      {"one sent too late for the window",
       [&] { return sql("UPDATE message SET ts_sent = ts_sent + 3600000 WHERE message_id = ?", photos[7]); }},
      {"one made a stub", [&] { return sql("UPDATE message SET is_stub = 1 WHERE message_id = ?", photos[9]); }},
      {"one merged into another",
       [&] {
         return sql("UPDATE message SET merged_into = (SELECT MIN(message_id) FROM message) WHERE message_id = ?",
                    photos[10]);
       }},
      {"one sent by another person",
       [&] {
         return sql(
             "UPDATE message SET from_me = 0, sender_identity_id = (SELECT sender_identity_id FROM message "
             "WHERE sender_identity_id IS NOT NULL ORDER BY message_id DESC LIMIT 1) WHERE message_id = ?",
             photos[12]);
       }},
      {"one sent by the owner",
       [&] {
         return sql("UPDATE message SET from_me = 1, sender_identity_id = NULL WHERE message_id = ?", photos[13]);
       }},
      {"the far one sent near",
       [&] {
         return sql("UPDATE message SET ts_sent = " + std::to_string(kT0 + 20 * kSec) + " WHERE message_id = ?", far);
       }},
      {"a stub no more and the late one back",
       [&] {
         sql("UPDATE message SET is_stub = 0 WHERE message_id = ?", photos[9]);
         sql("UPDATE message SET ts_sent = ts_sent - 3600000 WHERE message_id = ?", photos[7]);
         return std::vector<int64_t>{photos[9], photos[7]};
       }},
      {"a photo of another person, and one an HD copy",
       [&] {
         photos.push_back(photo(kT0 + 30 * kSec, kB));
         rel(photos.back(), photos[5], "hd_copy");
         return std::vector<int64_t>{photos.back(), photos[5]};
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    for (const int64_t id : r.change()) kept.forget(id);
    MessageMemo fresh;
    const auto now = windowOf(fresh);
    EXPECT_EQ(windowOf(kept), now);
  }
}

// More posts and media than one query takes at a time.
TEST_F(EvidenceTest, ManyPostsAndMediaGoInChunks) {
  chat("g1@g.us");
  constexpr int kN = 450;
  std::vector<int64_t> photos;
  MustWrite(db(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    const std::string who = store::testutil::Person(tx, "pn", kA);
    for (int i = 0; i < kN; ++i) {
      const int64_t t = kT0 + i * kHour;
      int64_t ids[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const int64_t raw = store::testutil::Raw(tx);
        if (auto s = c.Exec(
                "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id, body, "
                "sender_identity_id) VALUES('g1@g.us', ?, 0, ?, ?, ?, 'md_live', ?, ?, ?)",
                "M" + std::to_string(i) + "-" + std::to_string(k), k == 0 ? "text" : "image", t + k * kHour / 2, t, raw,
                k == 0 ? std::optional<std::string>(srForm(std::to_string(3000000 + i))) : std::nullopt, who);
            !s)
          return s;
        ids[k] = c.LastInsertId();
      }
      const std::string sha = sha256Of(ids[1]);
      if (auto s = c.Exec("INSERT INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) "
                          "VALUES(?, 10, 'image/jpeg', 'x', 1)",
                          sqlite::Blob{sha});
          !s)
        return s;
      if (auto s = c.Exec("INSERT INTO message_media(message_id, mime_type, sha256, fetch_status) "
                          "VALUES(?, 'image/jpeg', ?, 'stored')",
                          ids[1], sqlite::Blob{sha});
          !s)
        return s;
      if (auto s = c.Exec("INSERT INTO message_relation(parent_id, child_id, rel_type, origin, confidence, created_at) "
                          "VALUES(?, ?, 'describes', 'explicit', 1, 1)",
                          ids[1], ids[0]);
          !s)
        return s;
      photos.push_back(ids[1]);
    }
    return base::Ok();
  });
  const auto ix = build();
  ASSERT_EQ(ix->Cases.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    SCOPED_TRACE(i);
    const std::string key = "sr:" + std::to_string(3000000 + i);
    EXPECT_EQ(how(*ix, key, photos[i]), "with-post");
    EXPECT_EQ(ix->ByKey.at(key)->Photos, 1);
  }
}

// The owners are chosen on workers, each taking a part of the messages and of
// the groups: however many parts, the index is the one a single part makes.
// The archive has albums (one larger than a short scan takes), runs, replies,
// strong rules beside nearness, close calls and, in its second round, the
// user's placements.
TEST_F(EvidenceTest, AnyNumberOfPartsMakesWhatOneMakes) {
  chat("g1@g.us");
  chat("g2@g.us");
  std::vector<int64_t> posts;
  for (int i = 0; i < 12; ++i) {
    const int64_t t = kT0 + i * 10 * kMin;
    posts.push_back(msg({.ts = t, .text = srForm(std::to_string(1000001 + i)), .sender = i % 3 == 0 ? kB : kA}));
    for (int k = 1; k <= 3; ++k) photo(t + k * 2 * kMin + (i % 2) * kSec, i % 4 == 0 ? kB : kA);
  }
  // An album of 40 photos between two forms, one member tied to a form.
  const int64_t head = photo(kT0 + 125 * kMin);
  std::vector<int64_t> album;
  for (int k = 1; k < 40; ++k) album.push_back(photo(kT0 + 125 * kMin + k * 30 * kSec));
  for (const int64_t m : album) rel(head, m, "album_member");
  rel(album[17], posts[3], "describes");
  // Replies, one a photo with what answers it.
  const int64_t r = msg({.ts = kT0 + 5 * kMin, .text = "ok"});
  const int64_t shot = photo(kT0 + 6 * kMin, kB);
  rel(posts[0], r, "reply");
  rel(posts[5], shot, "reply");
  rel(shot, msg({.ts = kT0 + 7 * kMin, .text = "seen", .sender = kB}), "reply");
  // The other chat: a run near forms of two people.
  for (int i = 0; i < 3; ++i) {
    msg({.ts = kT0 + i * kMin,
         .text = srForm(std::to_string(2000001 + i)),
         .sender = i == 1 ? kB : kA,
         .chat = "g2@g.us"});
  }
  for (int k = 0; k < 6; ++k) msg({.ts = kT0 + 4 * kMin + k * 5 * kSec, .kind = "image", .chat = "g2@g.us"});

  // The cases with their links and close calls, then the owners and doubts.
  auto dump = [](const Index& ix) {
    std::string out;
    for (const auto& c : ix.Cases) {
      out += c->Key + " doubts " + std::to_string(c->Doubts) + ":";
      for (const auto& l : c->Evidence) out += " " + std::to_string(l.ID) + "/" + l.How;
      out += "\n";
    }
    for (const auto& [id, key] : ix.Owner) out += "owner " + std::to_string(id) + " " + key + "\n";
    for (const auto& [id, key] : ix.Doubt) out += "doubt " + std::to_string(id) + " " + key + "\n";
    return out;
  };
  struct restore {
    ~restore() { evidence::linkParts = 0; }
  } restored;
  for (const int round : {0, 1}) {
    SCOPED_TRACE(round == 0 ? "no placements" : "with placements");
    if (round == 1) {
      choose(album[3], "not:" + owner(*build(), album[3]));
      choose(album[5], "sr:1000001");
    }
    evidence::linkParts = 1;
    const std::string one = dump(*build());
    ASSERT_NE(one.find("/with-post"), std::string::npos);
    ASSERT_NE(one.find("/nearby"), std::string::npos);
    ASSERT_NE(one.find("/reply"), std::string::npos);
    ASSERT_NE(one.find("doubt "), std::string::npos);
    for (const size_t parts : {2, 3, 8, 64}) {
      SCOPED_TRACE(parts);
      evidence::linkParts = parts;
      EXPECT_EQ(dump(*build()), one);
    }
  }
}

// ---- Media runs and nearby posts ----

TEST_F(EvidenceTest, MediaRuns) {
  struct Row {
    const char* label;
    int64_t gap;
    const char* between;  // who posts a form between the two photos, "" for nobody
    const char* where;    // where the second photo goes
  } rows[] = {
      {"20 s apart: one run", 20 * kSec, "", "sr:1000001:with-post"},
      {"20.001 s apart: two", 20 * kSec + 1, "", "sr:1000001:nearby"},
      {"a form of the same person between", 20 * kSec, kA, "sr:1000002:nearby"},
      {"a form of someone else between", 20 * kSec, kB, "sr:1000001:with-post"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Timed t;
    t.chat("g1@g.us");
    const int64_t p = t.msg({.ts = kT0, .text = srForm("1000001")});
    const int64_t first = t.photo(kT0 + kMin);
    t.rel(first, p, "describes");
    if (*r.between) t.msg({.ts = kT0 + kMin + 10 * kSec, .text = srForm("1000002"), .sender = r.between});
    const int64_t second = t.photo(kT0 + kMin + r.gap);
    const auto ix = t.build();
    EXPECT_EQ(where(*ix, second), r.where);
  }
}

TEST_F(EvidenceTest, NearbyPosts) {
  struct Row {
    const char* label;
    int64_t after1;               // the photo set after the first form
    int64_t before2;              // the second form after the set
    int habitAfter, habitBefore;  // earlier clear sets of the same person
    const char* owner;
    const char* doubt;
  } rows[] = {
      {"the second form is beyond 15 min", 10 * kMin, 40 * kMin, 0, 0, "sr:1000001", ""},
      {"neither 4 times nearer: the first", 2 * kMin, 3 * kMin, 0, 0, "sr:1000001", "sr:1000002"},
      {"4 times nearer the second", 4 * kMin, kMin, 0, 0, "sr:1000002", ""},
      {"more than 3 times nearer the second", 7 * kMin, 2 * kMin, 0, 0, "sr:1000002", "sr:1000001"},
      {"a habit of sending after", 2 * kMin, 3 * kMin, 5, 1, "sr:1000002", ""},
      {"a habit of sending before", 3 * kMin, 2 * kMin, 1, 5, "sr:1000001", ""},
      {"too little habit", 2 * kMin, 3 * kMin, 4, 0, "sr:1000001", "sr:1000002"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Timed t;
    t.chat("g1@g.us");
    // Earlier, clear sets: a photo 2 min before a lone form (after habit) or
    // 2 min after one (before habit), a day apart each.
    int n = 0;
    for (int i = 0; i < r.habitAfter + r.habitBefore; ++i, ++n) {
      const int64_t t0 = kT0 - (n + 1) * kDay;
      t.msg({.ts = t0, .text = srForm(std::to_string(4000000 + n))});
      t.photo(i < r.habitAfter ? t0 - 2 * kMin : t0 + 2 * kMin);
    }
    t.msg({.ts = kT0, .text = srForm("1000001")});
    const int64_t ph = t.photo(kT0 + r.after1);
    t.msg({.ts = kT0 + r.after1 + r.before2, .text = srForm("1000002")});
    const auto ix = t.build();
    EXPECT_EQ(owner(*ix, ph), r.owner);
    EXPECT_EQ(how(*ix, r.owner, ph), "nearby");
    EXPECT_EQ(doubt(*ix, ph), r.doubt);
    const int doubts = *r.doubt ? 1 : 0;
    EXPECT_EQ(ix->ByKey.at("sr:1000001")->Doubts, doubts);
    EXPECT_EQ(ix->ByKey.at("sr:1000002")->Doubts, doubts);
  }
}

TEST_F(EvidenceTest, Batches) {
  struct Row {
    const char* label;
    int sets;
    std::vector<int> to;  // the form (0, 1, 2) each set goes to
  } rows[] = {
      {"six sets for three forms: two each, in order", 6, {0, 0, 1, 1, 2, 2}},
      {"three sets for three forms: one each", 3, {0, 1, 2}},
      {"four sets for three forms: by distance", 4, {2, 2, 2, 2}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Timed t;
    t.chat("g1@g.us");
    for (int i = 0; i < 3; ++i) t.msg({.ts = kT0 + i * kMin, .text = srForm(std::to_string(1000001 + i))});
    std::vector<int64_t> sets;
    for (int i = 0; i < r.sets; ++i) sets.push_back(t.photo(kT0 + 4 * kMin + i * kMin));
    const auto ix = t.build();
    for (int i = 0; i < r.sets; ++i) {
      SCOPED_TRACE(i);
      const std::string key = "sr:" + std::to_string(1000001 + r.to[i]);
      EXPECT_EQ(owner(*ix, sets[i]), key);
      EXPECT_EQ(how(*ix, key, sets[i]), "nearby");
      // Another form of the batch is named: a close call.
      EXPECT_NE(doubt(*ix, sets[i]), "");
    }
  }
}

// Forms and photos sent at the same moment are told apart by their ids, so
// the order the archive received them in changes nothing.
TEST_F(EvidenceTest, EqualTimesAreOrderedByID) {
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "written highest id first" : "written lowest id first");
    Timed t;
    t.chat("g1@g.us");
    std::vector<Timed::Msg> rows = {
        {.ts = kT0, .text = srForm("1000001"), .id = 10},
        {.ts = kT0, .text = srForm("1000002"), .id = 20},
        {.ts = kT0 + 2 * kMin, .kind = "image", .id = 30},
        {.ts = kT0 + 2 * kMin, .kind = "image", .id = 40},
        {.ts = kT0 + 2 * kMin, .text = std::string(kBarcode) + " 1000001", .sender = kB, .id = 50},
    };
    if (reversed) std::reverse(rows.begin(), rows.end());
    for (const auto& m : rows) t.msg(m);
    const auto ix = t.build();
    // Both photos are one run; the form of the higher id is the nearest.
    EXPECT_EQ(where(*ix, 30), "sr:1000002:nearby");
    EXPECT_EQ(where(*ix, 40), "sr:1000002:nearby");
    EXPECT_EQ(doubt(*ix, 30), "sr:1000001");
    EXPECT_EQ(where(*ix, 50), "sr:1000001:mention");
  }
}

// An album spread over minutes, and a photo that runs on from its last, make
// one set: the set's middle is nearer the first form. The ids the archive gave
// them, in time order or not, change nothing.
TEST_F(EvidenceTest, AnAlbumAndItsRunAreOneSetWhateverTheirIds) {
  struct Row {
    const char* label;
    // Ids of the first form, the album's first photo, its head, its last
    // photo, the photo run on from it, and the second form.
    std::array<int64_t, 6> ids;
  } rows[] = {
      {"ids in time order", {10, 20, 30, 40, 50, 60}},
      {"the album's head of the highest id", {10, 20, 70, 40, 50, 60}},
      {"ids against time", {60, 50, 40, 30, 20, 10}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Timed t;
    t.chat("g1@g.us");
    const auto [f1, first, head, last, run, f2] = r.ids;
    t.msg({.ts = kT0, .text = srForm("1000001"), .id = f1});
    t.msg({.ts = kT0 + kMin, .kind = "image", .id = first});
    t.msg({.ts = kT0 + 2 * kMin, .kind = "image", .id = head});
    t.msg({.ts = kT0 + 14 * kMin, .kind = "image", .id = last});
    t.msg({.ts = kT0 + 14 * kMin + 15 * kSec, .kind = "image", .id = run});
    t.msg({.ts = kT0 + 16 * kMin, .text = srForm("1000002"), .id = f2});
    t.rel(head, first, "album_member");
    t.rel(head, last, "album_member");
    const auto ix = t.build();
    // Alone, the last two would go to the second form and the first two to
    // the first without a close call.
    for (const int64_t id : {first, head, last, run}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(where(*ix, id), "sr:1000001:nearby");
      EXPECT_EQ(doubt(*ix, id), "sr:1000002");
    }
  }
}

TEST_F(EvidenceTest, WhatNearnessLeavesAlone) {
  chat("g1@g.us");
  // A photo that is itself a form post, near another form of the same person.
  msg({.ts = kT0, .text = srForm("1000001")});
  const int64_t formPhoto = msg({.ts = kT0 + kMin, .kind = "image", .caption = srForm("1000002")});
  // A photo without a sender near forms without one.
  msg({.ts = kT0 + kDay, .text = srForm("1000003"), .sender = ""});
  const int64_t nobody = photo(kT0 + kDay + kMin, "");
  // A photo of someone else near a form of A.
  msg({.ts = kT0 + 2 * kDay, .text = srForm("1000004")});
  const int64_t other = photo(kT0 + 2 * kDay + kMin, kB);
  // A photo of A 15 min and 1 ms after the form.
  msg({.ts = kT0 + 3 * kDay, .text = srForm("1000005")});
  const int64_t late = photo(kT0 + 3 * kDay + 15 * kMin + 1);
  const int64_t inTime = photo(kT0 + 4 * kDay + 15 * kMin);
  msg({.ts = kT0 + 4 * kDay, .text = srForm("1000006")});
  const auto ix = build();
  EXPECT_EQ(where(*ix, formPhoto), "sr:1000002:post");
  EXPECT_EQ(owner(*ix, formPhoto), "");
  EXPECT_EQ(where(*ix, nobody), "");
  EXPECT_EQ(where(*ix, other), "");
  EXPECT_EQ(where(*ix, late), "");
  EXPECT_EQ(where(*ix, inTime), "sr:1000006:nearby");
}

// ---- Later mentions and barcodes seen in media ----

TEST_F(EvidenceTest, MentionsOfAnSR) {
  chat("g1@g.us");
  chat("ignored@g.us", "ignore");
  chat("latest@g.us", "", false);
  msg({.ts = kT0, .text = srForm("1234567")});
  msg({.ts = kT0, .text = srForm("7654321"), .sender = kB});
  const int64_t twice = msg({.ts = kT0 + kDay, .text = "SR 1234567 is closed, 1234567 done"});
  const int64_t glued = msg({.ts = kT0 + kDay, .text = "see SR1234567"});
  const int64_t bengali = msg({.ts = kT0 + kDay, .text = "এসআর ১২৩৪৫৬৭"});
  const int64_t ignored = msg({.ts = kT0 + kDay, .text = "1234567 fixed", .chat = "ignored@g.us"});
  const int64_t untracked = msg({.ts = kT0 + kDay, .text = "1234567 fixed", .chat = "latest@g.us"});
  const int64_t spaced = msg({.ts = kT0 + kDay, .text = "SR: 123 456 7"});  // never four digits in a row
  const int64_t shortNo = msg({.ts = kT0 + kDay, .text = "12345 only"});
  const int64_t both = msg({.ts = kT0 + kDay, .text = "1234567 and 7654321"});
  // A photo naming the SR is a candidate that beats nearness to another form.
  const int64_t captioned = photo(kT0 + kMin, kB, "this is 1234567");
  const auto ix = build();
  for (const int64_t id : {twice, glued, bengali, ignored, untracked}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(where(*ix, id), "sr:1234567:mention");
  }
  EXPECT_EQ(where(*ix, spaced), "");
  EXPECT_EQ(where(*ix, shortNo), "");
  EXPECT_EQ(where(*ix, both), "sr:1234567:mention sr:7654321:mention");
  EXPECT_EQ(where(*ix, captioned), "sr:1234567:mention");
  EXPECT_EQ(owner(*ix, captioned), "sr:1234567");
}

TEST_F(EvidenceTest, MentionsOfABarcode) {
  const std::string code(kBarcode);
  // Complaints on one fridge on 1 and 10 Mar, by different people so they
  // stay two cases; the first without an SR.
  const int64_t first = kT0 - 9 * kDay;
  struct Row {
    const char* label;
    std::vector<int64_t> at;  // the mentions' times
    std::string text;
    const char* key;
    const char* how;
    const char* note;
  } rows[] = {
      {"after both: the latest, a guess",
       {kT0 + 2 * kDay},
       code,
       "sr:1000002",
       "mention-guess",
       "1 later message names this fridge's barcode but not an SR, so it's shown here, the latest complaint on the "
       "fridge before it; it could be about the complaint of 1 Mar 2024."},
      {"two of them",
       {kT0 + 2 * kDay, kT0 + 3 * kDay},
       code,
       "sr:1000002",
       "mention-guess",
       "2 later messages name this fridge's barcode but not an SR, so it's shown here, the latest complaint on the "
       "fridge before it; it could be about the complaint of 1 Mar 2024."},
      {"between them: the first", {first + 4 * kDay}, code, "msg:g1@g.us/S1", "mention", ""},
      {"before both: the oldest", {first - kDay}, code, "msg:g1@g.us/S1", "mention", ""},
      {"with the SR of the later one", {kT0 + 2 * kDay}, code + " SR 1000002", "sr:1000002", "mention", ""},
      {"lower case", {kT0 + 2 * kDay}, "5150201aa0036", "sr:1000002", "mention-guess", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Timed t;
    t.chat("g1@g.us");
    t.msg({.ts = first, .text = form("Barcode: " + code)});
    t.msg({.ts = kT0, .text = form("SR: 1000002\nBarcode: " + code), .sender = kB});
    std::vector<int64_t> ids;
    for (const int64_t at : r.at) ids.push_back(t.msg({.ts = at, .text = r.text, .sender = kB}));
    const auto ix = t.build();
    ASSERT_EQ(ix->Cases.size(), 2u);
    for (const int64_t id : ids) EXPECT_EQ(where(*ix, id), std::string(r.key) + ":" + r.how);
    if (r.note == nullptr) continue;
    std::vector<std::string> notes;
    for (const auto& c : ix->Cases) notes.insert(notes.end(), c->Notes.begin(), c->Notes.end());
    EXPECT_EQ(notes, *r.note ? std::vector<std::string>{r.note} : std::vector<std::string>{});
  }
}

TEST_F(EvidenceTest, CaseNames) {
  Case withSR;
  withSR.Fields.SR = "1234567";
  withSR.Reported = kT0;
  EXPECT_EQ(caseName(withSR), "SR 1234567");
  Case without;
  without.Reported = kT0 - 6 * kHour - 1;  // 9 Mar 23:59:59.999 in Dhaka
  EXPECT_EQ(caseName(without), "the complaint of 9 Mar 2024");
  without.Reported = kT0 - 6 * kHour;
  EXPECT_EQ(caseName(without), "the complaint of 10 Mar 2024");
}

TEST_F(EvidenceTest, BarcodesSeenInMedia) {
  const std::string code(kBarcode);
  chat("g1@g.us");
  chat("tests@g.us", "tests");
  msg({.ts = kT0 - 9 * kDay, .text = form("Barcode: " + code)});
  msg({.ts = kT0, .text = form("SR: 1000002\nBarcode: " + code), .sender = kB});
  const int64_t later = photo(kT0 + 2 * kDay, kB);
  const int64_t between = photo(kT0 - 5 * kDay, kB);
  const int64_t before = photo(kT0 - 20 * kDay, kB);
  const int64_t inTests = msg({.ts = kT0 + 2 * kDay, .kind = "image", .sender = kB, .chat = "tests@g.us"});
  const int64_t unknown = photo(kT0 + 2 * kDay, kB);
  seen(later, code);
  seen(between, code);
  seen(before, code);
  seen(inTests, code);
  seen(unknown, "5150201AA0099");
  const auto ix = build();
  EXPECT_EQ(where(*ix, later), "sr:1000002:barcode-seen");
  EXPECT_EQ(where(*ix, between), "msg:g1@g.us/S1:barcode-seen");
  EXPECT_EQ(where(*ix, before), "msg:g1@g.us/S1:barcode-seen");
  EXPECT_EQ(where(*ix, inTests), "");
  EXPECT_EQ(where(*ix, unknown), "");
  EXPECT_EQ(ix->ByKey.at("sr:1000002")->Photos, 1);
}

// Ids near together, far apart, sharing their low bits, or spread over the
// whole range, with repeats proposed out of turn: the order equals a stable
// sort's, equal ids in the order given.
TEST(SortByID, OrdersAsAStableSortOverAnySpanOfIds) {
  std::mt19937_64 rnd(7);
  for (int round = 0; round < 400; ++round) {
    const int bits = 1 + round % 61;
    const int64_t base = static_cast<int64_t>(rnd()) >> (round % 3 == 0 ? 2 : 8);
    std::vector<std::pair<int64_t, uint32_t>> ids;
    const size_t n = 1 + rnd() % 2000;
    for (uint32_t i = 0; i < n; ++i) {
      int64_t off = static_cast<int64_t>(rnd() & ((uint64_t{1} << bits) - 1));
      if (rnd() % 4 == 0 && !ids.empty()) off = ids[rnd() % ids.size()].first - base;  // a repeat
      ids.emplace_back(base + off, i);
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << bits << " bits");
    auto want = ids;
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    evidence::sortByID(ids);
    EXPECT_EQ(ids, want);
  }
}

TEST(MentionTokens, Table) {
  struct Row {
    const char* label;
    const char* body;
    const char* caption;
    std::vector<std::string> srs, codes;
  } rows[] = {
      {"a bare SR", "SR 1234567 ok", "", {"1234567"}, {"1234567"}},
      {"letters cut for the SR, kept for the barcode", "ab123456", "", {"123456"}, {"AB123456"}},
      {"a unit barcode", "unit 5150201aa0036", "", {"5150201AA0036"}, {"5150201AA0036"}},
      {"four letters glue too much", "ABCD123456", "", {}, {}},
      // The SR reader closes the blank between body and caption.
      {"caption joined with a blank", "1234", "567890", {"567890", "1234567890"}, {"567890"}},
      {"Bengali digits", "১২৩৪৫৬৭", "", {"1234567"}, {"1234567"}},
      {"a gap the SR reader closes", "SR: 123 4567", "", {"1234567"}, {}},
      {"each once", "1234567 1234567", "", {"1234567"}, {"1234567"}},
      {"too long for the pattern, not for the SR reader", "123456789012345", "", {"123456789012345"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    MentionRow row;
    mentionTokens(r.body, r.caption, row);
    EXPECT_EQ(row.srs, r.srs);
    EXPECT_EQ(row.codes, r.codes);
  }
}

// The flat rows against a map of the same changes: rows in order and out of
// it, replaced, erased and put back, over enough of them that the rows out of
// order are merged in, the erased left out and the buffer written again.
TEST(MentionRows, HoldWhatAMapOfTheSameChangesHolds) {
  std::mt19937_64 rng(55);
  MentionRows rows;
  std::map<int64_t, MentionRow> want;
  auto row = [&](int64_t id) {
    MentionRow m{id, static_cast<int64_t>(rng() % 1000), rng() % 2 ? "text" : "image", {}, {}};
    for (auto* list : {&m.srs, &m.codes}) {
      for (uint64_t k = rng() % 4; k > 0; --k) {
        // Now and then a token longer than one byte can give its length.
        list->push_back(
            std::string(rng() % 8 == 0 ? 200 + rng() % 300 : 1 + rng() % 14, static_cast<char>('0' + rng() % 10)));
      }
    }
    return m;
  };
  auto same = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<MentionRow> got;
    rows.each([&](const MentionRows::Row& r) {
      MentionRow m{r.id, r.ts, r.text ? "text" : "image", {}, {}};
      for (std::string_view t : r.srs) m.srs.emplace_back(t);
      for (std::string_view t : r.codes) m.codes.emplace_back(t);
      got.push_back(std::move(m));
    });
    std::vector<MentionRow> was;
    for (const auto& [id, m] : want) was.push_back(m);
    ASSERT_EQ(rows.size(), want.size());
    ASSERT_EQ(got.size(), was.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], was[i]) << "row " << i << ", id " << was[i].id;
  };
  for (int64_t id = 0; id < 20000; id += 2) {
    auto m = row(id);
    rows.insert_or_assign(id, m);
    want.insert_or_assign(id, std::move(m));
  }
  same("read in order");
  for (int round = 0; round < 3; ++round) {
    for (int op = 0; op < 6000; ++op) {
      const auto id = static_cast<int64_t>(rng() % 21000);
      if (rng() % 3 == 0) {
        rows.erase(id);
        want.erase(id);
      } else {
        auto m = row(id);
        rows.insert_or_assign(id, m);
        want.insert_or_assign(id, std::move(m));
      }
      if (op % 499 == 0) same("round " + std::to_string(round) + ", change " + std::to_string(op));
    }
    same("after round " + std::to_string(round));
  }
  // Most rows erased, then read again in order, as a fresh reading does.
  for (int64_t id = 0; id < 21000; ++id) {
    if (id % 7 != 0) {
      rows.erase(id);
      want.erase(id);
    }
  }
  same("most erased");
  rows.clear();
  want.clear();
  same("cleared");
  for (int64_t id = 5; id < 50; ++id) {
    auto m = row(id);
    rows.insert_or_assign(id, m);
    want.insert_or_assign(id, std::move(m));
  }
  same("read again");
}

TEST(MayMention, FourDigitsInARow) {
  struct Row {
    const char* text;
    bool want;
  } rows[] = {
      {"1234", true},  {"123 4", false}, {"a১২৩৪b", true},  {"১২৩", false},
      {"12৩৪", false}, {"", false},      {"x 99999", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(mayMention(r.text), r.want);
  }
}

}  // namespace
}  // namespace pel::cases
