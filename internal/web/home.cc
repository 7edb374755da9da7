// The home page: totals, activity, media, recent chats, setup and notices.

#include "internal/iosbackup/iosbackup.h"
#include "internal/web/answers.h"
#include "internal/web/chats.h"
#include "internal/web/counts.h"
#include "internal/web/handlers_browse.h"
#include "internal/web/impl.h"
#include "internal/web/link.h"
#include "internal/web/media_grid.h"
#include "internal/web/memos.h"
#include "internal/web/records.h"
#include "internal/web/wording.h"

namespace pel::web {
namespace {

constexpr size_t kRecent = 6;
constexpr int64_t kRecentFrom = 60;

// The people who wrote in the archive, each identity counted with the one it
// was merged into, from the kept per-sender totals: each sender once, in the
// totals' own order, before its identity is looked up.
constexpr const char* kSendersSQL =
    "SELECT COUNT(DISTINCT COALESCE(i.merged_into, t.sender)) FROM (SELECT DISTINCT sender FROM sender_total "
    "WHERE n>0 AND sender<>'') t LEFT JOIN identity i ON i.identity_id=t.sender";

base::OrderedJson notice(std::string_view kind, std::string text, std::string_view to, int64_t n) {
  base::OrderedJson o;
  o["kind"] = std::string(kind);
  o["text"] = std::move(text);
  if (!to.empty()) o["to"] = std::string(to);
  if (n != 0) o["n"] = n;
  return o;
}

// The iPhone backups under every default place; a place that can't be listed
// counts none.
int64_t backupsFound() {
  int64_t n = 0;
  for (const auto& root : iosbackup::DefaultBackupRoots())
    if (auto list = iosbackup::ListBackups(root)) n += static_cast<int64_t>(list->size());
  return n;
}

// The memo "home": totals, range, activity, media and the recent chats. A
// failed read (the request's deadline among them) fails the whole memo, so a
// part-made page is never kept.
base::Result<base::OrderedJson> homeMemo(reader& rd, people& pp, const mediaTotals& mt,
                                         std::optional<int64_t> deletedKept) {
  base::OrderedJson o;
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  auto t = keptTotals(**c, "", deletedKept);
  if (!t) return base::Fail("home totals", t.error());
  auto senders = (*c)->QueryInt(kSendersSQL);
  if (!senders) return base::Fail("home people", senders.error());
  auto days = activityOf(**c, "", localOffsetMS());
  if (!days) return base::Fail("home activity", days.error());
  o["totals"] = {{"messages", t->messages}, {"chats", t->chats}, {"people", *senders}, {"kinds", toJSON(t->kinds)}};
  o["range"] = {{"from", t->from}, {"to", t->to}};
  o["activity"] = toJSON(*days);
  o["media"] = {{"saved", mt.Stored},
                {"waiting", mt.Pending},
                {"notYet", mt.NotYet + mt.Skipped},
                {"unreadable", mt.Unreadable},
                {"lost", mt.Lost + mt.NotOnPhone},
                {"notKept", mt.NotKept},
                {"bytes", mt.Bytes}};
  base::OrderedJson recent = base::OrderedJson::array();
  auto list = chatList(rd, pp, kRecentFrom);
  if (!list) return base::Fail("home recent chats", list.error());
  for (const auto& ch : *list) {
    if (recent.size() == kRecent) break;
    if (ch.Keep == "full") recent.push_back(toJSON(ch));
  }
  o["recent"] = std::move(recent);
  // The counts above answer zeros rather than fail; past the deadline they
  // may be cut short.
  if (auto e = rd.ctx().Err(); !e) return std::unexpected(e.error());
  return o;
}

}  // namespace

namespace {

// What the home page counts at its moment: imports of each kind, links
// waiting for review, and the messages sent since the local midnight.
struct homeCounts {
  int64_t backups = 0, exports = 0, toCheck = 0, today = 0;
};
homeCounts countsOf(reader& rd) {
  homeCounts out;
  auto c = rd.conn();
  if (c) {
    if (auto row = (*c)->QueryRow("SELECT COALESCE(SUM(kind='ios_backup'),0), COALESCE(SUM(kind='export'),0) FROM "
                                  "import_run WHERE finished_at IS NOT NULL")) {
      out.backups = row->Int(0);
      out.exports = row->Int(1);
    }
    if (auto n = (*c)->QueryInt(kToCheckSQL)) out.toCheck = *n;
    int64_t off = localOffsetMS(), now = base::NowMS();
    int64_t start = (now + off) / 86'400'000 * 86'400'000 - off;
    if (auto n = (*c)->QueryInt("SELECT COUNT(*) FROM v_message WHERE is_stub=0 AND ts_sent>=?", start)) out.today = *n;
  }
  return out;
}

// The home page's notices: links waiting for review, photos and files not
// saved, and a link in trouble (lk: the link record).
base::OrderedJson homeAttention(int64_t toCheck, const mediaTotals& mt, const base::OrderedJson& lk) {
  base::OrderedJson attention = base::OrderedJson::array();
  if (toCheck > 0) {
    attention.push_back(notice("check",
                               "The archive has " + plural(toCheck, "question", "questions") +
                                   " about which message describes which photos. A quick yes or no settles each one.",
                               "/check", toCheck));
  }
  if (mt.NotYet > 0) {
    attention.push_back(notice(
        "missing",
        plural(mt.NotYet, "photo or file from a chat export isn't", "photos and files from chat exports aren't") +
            " saved yet. An iPhone backup usually has them.",
        "/settings#old-messages", mt.NotYet));
  }
  if (mt.Unreadable > 0) {
    attention.push_back(notice("missing",
                               plural(mt.Unreadable, "photo or file is", "photos and files are") +
                                   " in an iPhone backup but couldn't be read. Bring that backup in again to try once "
                                   "more; Settings says why.",
                               "/settings#safety", mt.Unreadable));
  }
  if (mt.Skipped > 0) {
    attention.push_back(notice("missing",
                               plural(mt.Skipped, "photo or file wasn't", "photos and files weren't") +
                                   " brought in: a backup was read without its photos and files. Bring it in again "
                                   "to save them.",
                               "/settings#old-messages", mt.Skipped));
  }
  if (lk.value("tone", "") == "bad") {
    attention.push_back(notice("link", lk.value("label", "") + ". " + lk.value("detail", ""), "/settings#whatsapp", 0));
  }
  return attention;
}

}  // namespace

void apiHome(Server::Impl& srv, Response& w, const Request& r) {
  // The link's state first: live capture reads its settings with a connection
  // of its own, which a request that holds one must never wait for.
  base::OrderedJson lk = srv.link(false);
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  // The page's counts, memos and notices describe one moment.
  if (auto s = rd.snapshot(); !s) return failed(w, r, 500, kReadFailed, s.error());
  base::OrderedJson o;
  o["link"] = lk;
  // The media summary feeds the notices; it changes only with the archive, so
  // it is kept per change generation like the memos.
  mediaTotals mt;
  auto media = srv.memos.json("media", [&]() -> base::Result<base::OrderedJson> {
    auto c = rd.conn();
    if (!c) return std::unexpected(c.error());
    auto got = mediaSummary(**c);
    if (!got) return std::unexpected(got.error());
    const mediaTotals& m = *got;
    return base::OrderedJson::array(
        {m.Stored, m.Pending, m.NotYet, m.NotOnPhone, m.Unreadable, m.Skipped, m.NotKept, m.Lost, m.Other, m.Bytes});
  });
  if (!media) {
    failed(w, r, 500, kReadFailed, media.error());
    return;
  }
  if (auto a = base::OrderedJson::parse(*media, nullptr, false); a.is_array() && a.size() == 10) {
    mt = {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]};
  }
  auto memo = srv.memos.json("home", [&] {
    std::optional<int64_t> deletedKept;
    if (auto c = rd.conn())
      srv.media.deleted().with(**c, srv.face.DB, [&](const deletedKeySet& k) { deletedKept = k.in(""); });
    return homeMemo(rd, pp, mt, deletedKept);
  });
  if (!memo) {
    failed(w, r, 500, kReadFailed, memo.error());
    return;
  }
  if (auto parsed = base::OrderedJson::parse(*memo, nullptr, false); parsed.is_object()) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) o[it.key()] = it.value();
  }

  std::string state = lk.value("state", "");
  // A copy that was never linked has no account, whatever its state says.
  bool linked = state == "connected" || ((state == "disconnected" || state == "connecting") && lk.contains("account"));
  const auto [backups, exports, toCheck, today] = countsOf(rd);
  base::OrderedJson setup;
  setup["linked"] = linked;
  setup["backupImported"] = backups > 0;
  setup["exportImported"] = exports > 0;
  setup["backupsFound"] = backupsFound();
  // A copy that can't start at login (one run from a temporary folder) isn't
  // offered the step; Settings says why.
  if (srv.face.Desktop && srv.face.Desktop->Supported()) {
    auto possible = srv.face.Desktop->AutostartPossible();
    if (possible || !possible.error().Is(kRunningFromTemp)) {
      auto on = srv.face.Desktop->Autostart();
      setup["autostart"] = on ? *on : false;
    }
  }
  o["setup"] = std::move(setup);

  base::OrderedJson attention = homeAttention(toCheck, mt, lk);
  o["attention"] = std::move(attention);
  o["today"] = today;
  writeJSON(w, o);
}

}  // namespace pel::web
