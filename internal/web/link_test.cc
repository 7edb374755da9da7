#define ZX_USE_UTF8
#include "internal/web/link.h"

#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/imaging/imaging.h"
#include "internal/wa/wa.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/browsing.h"
#include "internal/web/counts.h"
#include "internal/web/impl.h"
#include "internal/web/qr.h"
#include "internal/web/testutil.h"

namespace pel::web {
namespace {

using testutil::AddMsg;
using testutil::Decode;
using testutil::FakeLive;
using testutil::Own;

TEST(LinkRecord, WordingByState) {
  struct row {
    std::string state, label, tone, detail;
    std::string lastError = "";
    std::string account = "8801712345678";
  };
  const std::vector<row> rows = {
      {"connected", "Saving new messages", "ok", "Every message you send or receive is saved here as it arrives."},
      {"starting", "Connecting", "wait", ""},
      {"connecting", "Connecting", "wait", ""},
      {"disconnected", "Offline, reconnecting by itself", "wait",
       "Messages sent meanwhile wait on WhatsApp's side and arrive when the connection is back."},
      // Never linked: no code could be had, and there is no link to reconnect.
      {"disconnected", "WhatsApp can't be reached", "wait",
       "WhatsApp can't be reached to show a code to scan. Pellistan tries again by itself, and the code appears "
       "here as soon as WhatsApp answers.",
       "", ""},
      {"needs_pairing", "Waiting for you to scan the code", "wait",
       "On your phone: WhatsApp → Settings → Linked devices → Link a device."},
      {"qr_expired", "The code expired", "wait", "Get a new code and scan it within a minute."},
      {"logged_out", "Unlinked from WhatsApp", "bad",
       "WhatsApp removed this link (or the phone wasn't used for 14 days). Link again to keep saving."},
      {"stream_replaced", "Another program took the link", "bad",
       "Close the other copy of Pellistan (or other WhatsApp tool). This copy takes the link back by itself within "
       "15 minutes."},
      {"client_outdated", "Needs a newer Pellistan", "bad", "Update me", "Update me"},
      {"client_outdated", "Needs a newer Pellistan", "bad", ""},
      {"temporarily_banned", "WhatsApp paused this link", "bad", "Leave it for a while; it will try again by itself."},
      {"paused", "Saving paused", "bad", "The disk is full.", "The disk is full."},
      {"paused", "Saving paused", "bad", ""},
      {"cannot_connect", "Can't connect to WhatsApp", "bad",
       "This copy of Pellistan has no way to connect to WhatsApp, so it saves no new messages. Everything already "
       "in the archive stays readable."},
      {"a_future_state", "a_future_state", "wait", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.state + " error=" + r.lastError + " account=" + r.account);
    listener::Status st;
    st.LastError = r.lastError;
    st.Account = r.account;
    base::Json j = base::Json::parse(base::DumpJSON(linkJSON(st, r.state, "off", false)));
    EXPECT_EQ(j["state"], r.state);
    EXPECT_EQ(j["label"], r.label);
    EXPECT_EQ(j["tone"], r.tone);
    if (r.detail.empty()) {
      EXPECT_FALSE(j.contains("detail"));
    } else {
      EXPECT_EQ(j["detail"], r.detail);
    }
    EXPECT_EQ(j["running"], true);
  }
}

TEST(LinkRecord, FieldsOnlyWhenSet) {
  listener::Status st;
  base::OrderedJson bare = linkJSON(st, "connecting", "", false);
  std::vector<std::string> keys;
  for (auto it = bare.begin(); it != bare.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "label", "tone", "running"}));

  st.Account = "8801712345678";
  st.PushName = "Rafi";
  st.ConnectedSince = 5;
  st.LastPhoneSeen = 6;
  st.QR = "2@abc";
  st.PairCode = "ABCD-EFGH";
  st.LastError = "e";
  st.Messages = 9;
  st.BackfillOn = true;
  base::OrderedJson full = linkJSON(st, "connected", "night", false);
  keys.clear();
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  // No QR unless asked for.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "label", "detail", "tone", "account", "name", "since", "phoneSeen",
                                            "code", "error", "savedThisRun", "backfill", "phoneAsk", "running"}));
  // The account reads as every other number does.
  EXPECT_EQ(full["account"], "+880 1712-345678");
  st.Account = "15550000000";
  EXPECT_EQ(linkJSON(st, "connected", "night", false)["account"], "+15550000000");
  EXPECT_TRUE(linkJSON(st, "needs_pairing", "night", true).contains("qr"));
}

TEST(LinkQR, DecodesBackToTheText) {
  // WhatsApp's pairing texts are a few hundred characters of this shape.
  std::vector<std::string> texts = {
      "2@" + std::string(120, 'A') + "," + std::string(44, 'b') + "=," + std::string(44, 'c') + "=," +
          std::string(24, 'd'),
      "short",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    auto url = qrDataURL(text);
    ASSERT_TRUE(url);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url->substr(0, prefix.size()), prefix);
    auto png = base::Base64Decode(url->substr(prefix.size()));
    ASSERT_TRUE(png);
    auto grey = imaging::DecodeGrey(*png);
    ASSERT_TRUE(grey) << grey.error().Message();
    int w = grey->width, h = grey->height;
    const std::vector<uint8_t>& px = grey->pixels;
    EXPECT_EQ(w, kQRSide);
    EXPECT_EQ(h, kQRSide);
    ASSERT_EQ(px.size(), size_t(w) * size_t(h));
    // The corners are quiet zone, and every pixel is black or white.
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px.back(), 255);
    EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t v) { return v == 0 || v == 255; }));
    ZXing::ImageView iv(px.data(), w, h, ZXing::ImageFormat::Lum);
    auto res = ZXing::ReadBarcode(iv, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    ASSERT_TRUE(res.isValid());
    EXPECT_EQ(res.text(), text);
    EXPECT_EQ(res.ecLevel(), "M");
  }
  EXPECT_FALSE(qrDataURL(""));
  EXPECT_FALSE(qrDataURL(std::string(8000, 'x')));  // beyond the largest version
}

struct LinkServer : ::testing::Test {
  testutil::Fixture f;
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  void UseLive() { f.srv.LiveLink = live; }
  Response Post(std::string body) { return f.Do(Own("POST", "/api/link", std::move(body))); }
};

TEST_F(LinkServer, WithoutLiveCapture) {
  Response w = f.Do(Own("GET", "/api/link"));
  EXPECT_EQ(w.status, 200);
  base::Json j = Decode(w);
  EXPECT_EQ(j["state"], "off");
  EXPECT_EQ(j["label"], "Not running");
  EXPECT_EQ(j["detail"], "This copy was started without the WhatsApp link.");
  EXPECT_EQ(j["tone"], "bad");
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j.size(), 5u);
  for (std::string action : {"relink", "new-code", "phone-ask", "phone-code", "older-history", "nonsense"}) {
    SCOPED_TRACE(action);
    Response a = Post(R"({"action":")" + action + R"(","phone":"8801712345678"})");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(Decode(a)["error"], "The WhatsApp link isn't running in this copy.");
  }
  EXPECT_EQ(Post("{nope").status, 400);
}

TEST_F(LinkServer, Actions) {
  UseLive();
  struct row {
    std::string label;
    std::string body;
    std::function<void(FakeLive&)> setup;
    int status;
    std::string error;  // "" for a link record
    std::vector<std::string> calls;
  };
  auto none = [](FakeLive&) {};
  auto cantConnect = [](FakeLive& l) { l.status.State = listener::State::CannotConnect; };
  const std::string kCantConnectText = "This copy of Pellistan can't connect to WhatsApp, so it can't be linked.";
  const std::vector<row> rows = {
      {"relink", R"({"action":"relink"})", none, 200, "", {"repair"}},
      {"relink refused",
       R"({"action":"relink"})",
       [](FakeLive& l) { l.repairResult = base::Fail(listener::kStillLinked); },
       409,
       listener::kStillLinked.text,
       {"repair"}},
      {"relink failed otherwise",
       R"({"action":"relink"})",
       [](FakeLive& l) { l.repairResult = base::Fail("session store: disk I/O error"); },
       409,
       "Couldn't start linking again. Try again in a moment.",
       {"repair"}},
      {"new code", R"({"action":"new-code"})", none, 200, "", {"retry"}},
      {"phone ask any", R"({"action":"phone-ask","mode":"any"})", none, 200, "", {"mode any"}},
      {"phone ask failed",
       R"({"action":"phone-ask","mode":"any"})",
       [](FakeLive& l) { l.setModeResult = base::Fail("disk I/O error at /secret/path"); },
       500,
       "That couldn't be saved. Try again.",
       {"mode any"}},
      {"older history on", R"({"action":"older-history","on":true})", none, 200, "", {"mode night"}},
      {"older history off", R"({"action":"older-history","on":false,"mode":"any"})", none, 200, "", {"mode off"}},
      {"phone code", R"({"action":"phone-code","phone":"  +880 1712-345678 "})", none, 200, "", {"pair 8801712345678"}},
      {"phone code 7 digits", R"({"action":"phone-code","phone":"1234567"})", none, 200, "", {"pair 1234567"}},
      {"phone code 15 digits",
       R"({"action":"phone-code","phone":"123456789012345"})",
       none,
       200,
       "",
       {"pair 123456789012345"}},
      {"phone code 6 digits", R"({"action":"phone-code","phone":"123456"})", none, 400, "*", {}},
      {"phone code 16 digits", R"({"action":"phone-code","phone":"1234567890123456"})", none, 400, "*", {}},
      {"phone code letters", R"({"action":"phone-code","phone":"88017abc45678"})", none, 400, "*", {}},
      {"phone code empty", R"({"action":"phone-code"})", none, 400, "*", {}},
      {"phone code Bengali digits", R"({"action":"phone-code","phone":"৮৮০১৭১২৩৪৫৬৭৮"})", none, 400, "*", {}},
      {"phone code refused",
       R"({"action":"phone-code","phone":"8801712345678"})",
       [](FakeLive& l) { l.pairResult = base::Fail("pair_phone: bad number"); },
       400,
       "Couldn't get a code: WhatsApp didn't give one. Check the number and try again.",
       {"pair 8801712345678"}},
      {"phone code on a linked copy",
       R"({"action":"phone-code","phone":"8801712345678"})",
       [](FakeLive& l) { l.pairResult = base::Fail(listener::kAlreadyLinked); },
       400,
       "Couldn't get a code: this copy is linked to WhatsApp already, so there's nothing to do.",
       {"pair 8801712345678"}},
      {"phone code after the linking connection ended",
       R"({"action":"phone-code","phone":"8801712345678"})",
       [](FakeLive& l) { l.pairResult = base::Fail(listener::kPairingEnded); },
       400,
       "Couldn't get a code: the connection for linking has ended. Ask for a new code, then try the phone number "
       "again.",
       {"pair 8801712345678"}},
      {"relink without a way to WhatsApp", R"({"action":"relink"})", cantConnect, 409, kCantConnectText, {}},
      {"new code without a way to WhatsApp", R"({"action":"new-code"})", cantConnect, 409, kCantConnectText, {}},
      {"phone code without a way to WhatsApp",
       R"({"action":"phone-code","phone":"8801712345678"})",
       cantConnect,
       409,
       kCantConnectText,
       {}},
      {"phone ask without a way to WhatsApp",
       R"({"action":"phone-ask","mode":"off"})",
       cantConnect,
       200,
       "",
       {"mode off"}},
      {"unknown action", R"({"action":"explode"})", none, 400, "unknown action", {}},
      {"no action", R"({})", none, 400, "unknown action", {}},
      {"not an object", R"(["relink"])", none, 400, "bad request", {}},
      {"wrong type", R"({"action":"older-history","on":"yes"})", none, 400, "bad request", {}},
      {"key in another case", R"({"Action":"new-code"})", none, 200, "", {"retry"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    *live = FakeLive();
    r.setup(*live);
    Response w = Post(r.body);
    EXPECT_EQ(w.status, r.status) << w.body;
    base::Json j = Decode(w);
    if (r.error.empty()) {
      EXPECT_EQ(j["running"], true);
    } else if (r.error == "*") {
      EXPECT_TRUE(j["error"].get<std::string>().starts_with("Couldn't get a code: ")) << w.body;
    } else {
      EXPECT_EQ(j["error"], r.error);
    }
    EXPECT_EQ(live->calls, r.calls);
  }
}

TEST_F(LinkServer, PhoneCodeAndQRInTheAnswer) {
  UseLive();
  live->status.State = listener::State::NeedsPairing;
  live->status.QR = "2@pairing-text";
  base::Json j = Decode(Post(R"({"action":"phone-code","phone":"8801712345678"})"));
  EXPECT_EQ(j["code"], "ABCD-EFGH");
  EXPECT_TRUE(j["qr"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_TRUE(Decode(f.Do(Own("GET", "/api/link"))).contains("qr"));
}

TEST_F(LinkServer, Status) {
  UseLive();
  live->status.State = listener::State::NeedsPairing;
  live->status.QR = "2@pairing-text";
  Response w = f.Do(Own("GET", "/api/status"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Cache-Control"), "no-store");
  auto j = base::OrderedJson::parse(w.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"link", "toCheck", "jobs", "lastSaved", "disk"}));
  EXPECT_FALSE(j["link"].contains("qr"));
  EXPECT_EQ(j["link"]["state"], "needs_pairing");
  EXPECT_EQ(j["toCheck"], 0);
  EXPECT_EQ(j["jobs"], base::OrderedJson::array());
  EXPECT_EQ(j["lastSaved"], 0);
  for (std::string k : {"used", "free", "total", "tone"}) EXPECT_TRUE(j["disk"].contains(k)) << k;
}

TEST_F(LinkServer, LastSavedFollowsNewMessages) {
  auto& db = *f.srv.DB;
  base::Context ctx;
  EXPECT_EQ(f.srv.impl().browsing.lastSaved(ctx), 0);
  AddMsg(db, {.archived = 5'000});
  AddMsg(db, {.archived = 4'000});  // a later row saved with an earlier clock
  EXPECT_EQ(f.srv.impl().browsing.lastSaved(ctx), 5'000);
  AddMsg(db, {.archived = 7'000});
  EXPECT_EQ(f.srv.impl().browsing.lastSaved(ctx), 7'000);
  EXPECT_EQ(Decode(f.Do(Own("GET", "/api/status")))["lastSaved"], 7'000);
  // Rows that go away are looked at again.
  ASSERT_TRUE(
      db.Write(ctx, [](store::Tx& tx) { return tx.Conn().Exec("DELETE FROM message WHERE ts_archived=7000"); }));
  EXPECT_EQ(f.srv.impl().browsing.lastSaved(ctx), 5'000);
}

TEST_F(LinkServer, ToCheckCountsProbablePairs) {
  auto& db = *f.srv.DB;
  int64_t a = AddMsg(db, {.kind = "image"});
  int64_t b = AddMsg(db, {.body = "x"});
  int64_t c = AddMsg(db, {.body = "y"});
  ASSERT_TRUE(db.Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    for (auto [anchor, decision] : {std::pair{b, "probable"}, std::pair{c, "manual_accept"}}) {
      if (auto s = tx.Conn().Exec("INSERT INTO link_candidate VALUES(?, ?, 'describes', 1, 0.5, '{}', ?, 1)", a, anchor,
                                  decision);
          !s)
        return s;
    }
    return {};
  }));
  EXPECT_EQ(Decode(f.Do(Own("GET", "/api/status")))["toCheck"], 1);
  EXPECT_EQ(Decode(f.Do(Own("GET", "/api/status")))["toCheck"], 1);
  // A decision is seen at the next look.
  ASSERT_TRUE(db.Write(base::Context(), [](store::Tx& tx) {
    return tx.Conn().Exec("UPDATE link_candidate SET decision='manual_reject' WHERE decision='probable'");
  }));
  EXPECT_EQ(Decode(f.Do(Own("GET", "/api/status")))["toCheck"], 0);
}

// The plan of every statement the status answer runs: none walks the whole
// message table.
TEST_F(LinkServer, StatusNeverScansMessages) {
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  auto plan = [&](std::string_view sql) {
    std::string out;
    auto s = (*c)->Each(std::string("EXPLAIN QUERY PLAN ") + std::string(sql),
                        [&](const sqlite::Stmt& st) { out += st.Text(3) + "\n"; });
    EXPECT_TRUE(s) << sql;
    return out;
  };
  std::string top = plan(kTopMessageSQL);
  EXPECT_EQ(top.find("SCAN"), std::string::npos) << top;
  std::string since = plan(std::string(kSavedSinceSQL)
                               .replace(kSavedSinceSQL.find('?'), 1, "1")
                               .replace(std::string(kSavedSinceSQL).rfind('?'), 1, "2"));
  EXPECT_NE(since.find("SEARCH message USING INTEGER PRIMARY KEY"), std::string::npos) << since;
  std::string toCheck = plan(kToCheckSQL);
  EXPECT_NE(toCheck.find("USING COVERING INDEX lc_review"), std::string::npos) << toCheck;
}

TEST(Counts, KindsAndDays) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  const int64_t day = 86'400'000, off = 6 * 3'600'000;  // a zone six hours ahead
  int64_t midnight = 20'000 * day - off;                // local midnight of day 20000
  AddMsg(*db, {.ts = midnight - 1});
  AddMsg(*db, {.ts = midnight});
  AddMsg(*db, {.ts = midnight + 1});
  AddMsg(*db, {.ts = midnight + 5, .stub = 1});
  int64_t photo = AddMsg(*db, {.kind = "image", .ts = midnight + 2, .revoked = midnight + 3});
  AddMsg(*db, {.kind = "image", .ts = midnight + 4, .deletedMarker = 1});  // no file: deleted, not kept
  AddMsg(*db, {.chat = "other@g.us", .kind = "ptt", .ts = midnight + 6});
  ASSERT_TRUE(db->Write(base::Context(), [&](store::Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO message_media(message_id, media_type, fetch_status) VALUES(?, 'image', 'stored')", photo);
  }));
  auto c = db->Read(base::Context());
  ASSERT_TRUE(c);

  kindCounts k = countScope(**c, {.chat = "g1@g.us"});
  EXPECT_EQ(k.text, 3);
  EXPECT_EQ(k.photo, 2);
  EXPECT_EQ(k.deleted, 2);
  EXPECT_EQ(k.deletedKept, 1);
  EXPECT_EQ(k.voice, 0);
  EXPECT_EQ(countScope(**c, {}).voice, 1);

  activitySeries a = activity(**c, {.chat = "g1@g.us"}, off);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], (std::pair<int64_t, int64_t>{midnight - day, 1}));
  EXPECT_EQ(a[1], (std::pair<int64_t, int64_t>{midnight, 4}));
  EXPECT_EQ(base::DumpJSON(toJSON(activity(**c, {.chat = "none"}, off))), "[]");
}

TEST(Counts, PersonScope) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  AddMsg(*db, {.fromMe = 1});
  AddMsg(*db, {.sender = "a"});
  AddMsg(*db, {.sender = "b"});
  AddMsg(*db, {.sender = "c"});
  // b was merged into a: b's messages count for a, and for b no longer.
  ASSERT_TRUE(db->Write(base::Context(), [](store::Tx& tx) {
    return tx.Conn().Exec("UPDATE identity SET merged_into='a' WHERE identity_id='b'");
  }));
  auto c = db->Read(base::Context());
  ASSERT_TRUE(c);
  EXPECT_EQ(countScope(**c, {.person = "me"}).text, 1);
  EXPECT_EQ(countScope(**c, {.person = "a"}).text, 2);
  EXPECT_EQ(countScope(**c, {.person = "b"}).text, 0);
  EXPECT_EQ(countScope(**c, {.person = "c"}).text, 1);
  EXPECT_EQ(countScope(**c, {.person = "x' OR 1=1 --"}).text, 0);
}

}  // namespace
}  // namespace pel::web
