// Captions: texts sent just before or after a photo or video by the same
// person, scored by time, order and what happened in between, and the user's
// answers on them.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/linker/internal.h"
#include "internal/store/relations.h"

namespace pel::linker {

using base::Fail;

namespace {

constexpr size_t kLookBack = 60;
constexpr size_t kLookAhead = 5;
constexpr size_t kCueRunes = 120;
constexpr double kAutoAccept = 0.85, kAutoMargin = 0.1, kProbable = 0.55;

constexpr std::string_view kCueWords[] = {
    "see",     "pic",    "photo", "picture",   "video", "clip",  "below", "attached",
    "sending", "dekhen", "chobi", "pathacchi", "ছবি",   "ভিডিও", "দেখুন",
};

}  // namespace

bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!base::IsSpace(base::DecodeRune(s, i))) return false;
  }
  return true;
}

namespace {

bool isText(const msg& m) {
  return !m.isMedia() && m.kind != "album" && m.kind != "revoked" && !(blank(m.body) && blank(m.caption));
}

}  // namespace

bool cue(std::string_view text) {
  const std::string_view t = base::TrimUnicodeSpace(text);
  if (t.ends_with(":") || t.ends_with("\U0001F447") || t.ends_with("\u2B07\uFE0F") || t.ends_with("\u2026")) {
    return true;
  }
  const std::string lower = base::ToLower(t);
  size_t runes = 0;
  for (size_t i = 0; i < lower.size(); ++runes) base::DecodeRune(lower, i);
  if (runes > kCueRunes) return false;
  return std::ranges::any_of(kCueWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::optional<candidate> score(std::span<const msg> ms, size_t from, size_t to, const msg& t, const msg& m,
                               int64_t diffMS, bool textBefore) {
  const double s = static_cast<double>(std::llabs(diffMS)) / 1000;
  double sc;
  if (s <= 45) {
    sc = 0.98;
  } else if (s <= 90) {
    sc = 0.94;
  } else if (s <= 150) {
    sc = 0.88;
  } else if (s <= 240) {
    sc = 0.82;
  } else if (s <= 600) {
    sc = 0.72;
  } else if (s <= 1800) {
    sc = 0.60;
  } else {
    return std::nullopt;
  }
  int64_t deleted = 0, others = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (ms[i].sender != t.sender) {
      others++;
    } else if (ms[i].deleted) {
      deleted++;
    }
  }
  if (textBefore) sc -= 0.05;
  if (deleted > 0) sc -= 0.08;
  if (others > 0) sc = std::min(sc * std::pow(0.7, static_cast<double>(others)), 0.8);
  if (t.hasEntity) sc += 0.02;
  sc = std::min(sc, 0.99);
  candidate c{m.id, t.id, sc, base::Json::object()};
  c.features["deleted_in_between"] = deleted;
  c.features["media_kind"] = m.kind;
  c.features["others_in_between"] = others;
  c.features["same_sender"] = true;
  c.features["seconds"] = static_cast<int64_t>(std::round(s));
  c.features["text_before_media"] = textBefore;
  c.features["text_has_barcode"] = t.hasEntity;
  return c;
}

std::vector<decided> captions(std::span<const msg> ms, const albums& a, const Manual& manual, std::vector<edge>& edges,
                              Stats& stats) {
  // Candidates by media position, in the order found.
  std::map<size_t, std::vector<candidate>> byMedia;
  auto add = [&](size_t media, std::optional<candidate> c) {
    if (c) byMedia[media].push_back(std::move(*c));
  };
  // Each message's sender as a number and its album's head, so that the
  // walks below compare numbers.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<uint32_t> who(ms.size());
  {
    std::unordered_map<std::string_view, uint32_t> ids;
    for (size_t i = 0; i < ms.size(); ++i) who[i] = ids.try_emplace(ms[i].sender, ids.size()).first->second;
  }
  std::vector<size_t> headOf(ms.size(), kNone);
  for (const auto& [member, head] : a.headOf) headOf[member] = head;
  auto bare = [&](size_t i) {
    const msg& m = ms[i];
    return headOf[i] == kNone && (m.kind == "album" || (m.isMedia() && blank(m.caption) && blank(m.body)));
  };
  for (size_t k = 0; k < ms.size(); ++k) {
    const msg& t = ms[k];
    if (!isText(t)) continue;
    const size_t lowest = k >= kLookBack ? k - kLookBack : 0;
    for (size_t p = k; p > lowest;) {
      size_t at = p - 1;
      if (headOf[at] != kNone) at = headOf[at];
      p = at;  // the head may lie further back than the look-back
      if (who[at] != who[k]) continue;
      const msg& m = ms[at];
      if (bare(at)) {
        auto last = a.lastMember.find(at);
        const size_t end = last != a.lastMember.end() ? last->second : at;
        add(at, score(ms, end, k, t, m, t.ts - ms[end].ts, false));
        break;
      }
      if (m.isMedia() || m.kind == "album") continue;  // a captioned one
      break;
    }
    // Ahead, only the sender's next message can be the candidate, and only
    // when the text announces it.
    for (size_t j = k + 1; j < ms.size() && j <= k + kLookAhead; ++j) {
      if (who[j] != who[k]) continue;
      if (bare(j) && cue(t.text())) add(j, score(ms, k, j, t, ms[j], ms[j].ts - t.ts, true));
      break;
    }
  }

  std::set<int64_t> acceptedByHand;
  for (const auto& [pair, d] : manual) {
    if (d == "manual_accept") acceptedByHand.insert(pair.first);
  }
  std::vector<decided> out;
  for (auto& [pos, cs] : byMedia) {
    std::ranges::stable_sort(cs, [](const candidate& x, const candidate& y) { return x.score > y.score; });
    for (size_t r = 0; r < cs.size(); ++r) {
      candidate& c = cs[r];
      if (auto m = manual.find({c.media, c.anchor}); m != manual.end()) {
        if (m->second == "manual_accept") {
          edges.push_back({c.media, c.anchor, "describes", std::string(store::kOriginManual), 1.0});
        }
        out.push_back({std::move(c), m->second});
        continue;
      }
      std::string decision;
      if (acceptedByHand.contains(c.media)) {
        decision = "rejected";
      } else if (r > 0) {
        decision = "rejected";
        stats.Rejected++;
      } else {
        const double margin = cs.size() > 1 ? c.score - cs[1].score : 1;
        if (c.score >= kAutoAccept && margin >= kAutoMargin) {
          decision = "auto_accept";
          edges.push_back({c.media, c.anchor, "describes", std::string(store::kOriginInferred), c.score});
          stats.Describes++;
        } else if (c.score >= kProbable) {
          decision = "probable";
          stats.Review++;
        } else {
          decision = "rejected";
          stats.Rejected++;
        }
      }
      out.push_back({std::move(c), std::move(decision)});
    }
  }
  return out;
}

namespace {

// Refuses ids that are not a caption pair the linker could have scored.
Status checkPair(store::Tx& tx, int64_t mediaID, int64_t textID) {
  auto& c = tx.Conn();
  auto row = [&](int64_t id) {
    return c.QueryRow(
        "SELECT chat_id, kind, COALESCE(body,''), COALESCE(caption,'') FROM message "
        "WHERE message_id=? AND merged_into IS NULL AND is_stub=0",
        id);
  };
  auto media = row(mediaID);
  auto text = row(textID);
  auto refuse = [](std::string what) { return Fail(base::Error(base::kInvalid, std::move(what))); };
  if (!media) {
    if (!media.error().Is(store::kNoRows)) return std::unexpected(media.error());
    return refuse("message " + std::to_string(mediaID) + " is not in the archive");
  }
  if (!text) {
    if (!text.error().Is(store::kNoRows)) return std::unexpected(text.error());
    return refuse("message " + std::to_string(textID) + " is not in the archive");
  }
  msg m, t;
  m.kind = media->Text(1);
  t.kind = text->Text(1);
  t.body = text->Text(2);
  t.caption = text->Text(3);
  if (!m.isMedia() && m.kind != "album") {
    return refuse("message " + std::to_string(mediaID) + " is not a photo, video or other file");
  }
  if (!isText(t)) return refuse("message " + std::to_string(textID) + " is not a text");
  if (media->Text(0) != text->Text(0)) {
    return refuse("messages " + std::to_string(mediaID) + " and " + std::to_string(textID) + " are in different chats");
  }
  return {};
}

}  // namespace

Status Decide(const base::Context& ctx, store::DB& db, int64_t mediaID, int64_t textID, bool accept) {
  return db.Write(ctx, [&](store::Tx& tx) -> Status {
    if (auto s = checkPair(tx, mediaID, textID); !s) return s;
    auto& c = tx.Conn();
    if (auto s = c.Exec(
            "INSERT INTO link_candidate(candidate_id, anchor_id, link_type, linker_ver, score, features, decision, "
            "decided_at) VALUES(?, ?, 'describes', ?, 1, '{}', ?, ?) "
            "ON CONFLICT(candidate_id, link_type, anchor_id) DO UPDATE SET decision=excluded.decision, "
            "decided_at=excluded.decided_at",
            mediaID, textID, kVersion, accept ? "manual_accept" : "manual_reject", tx.Now);
        !s) {
      return s;
    }
    if (accept) return store::AddRelation(tx, mediaID, textID, "describes", store::kOriginManual, kVersion, 1.0);
    return c.Exec("DELETE FROM message_relation WHERE parent_id=? AND child_id=? AND rel_type='describes'", mediaID,
                  textID);
  });
}

Status Undo(const base::Context& ctx, store::DB& db, int64_t mediaID, int64_t textID) {
  std::string chat;
  auto w = db.Write(ctx, [&](store::Tx& tx) -> Status {
    auto& c = tx.Conn();
    auto row = c.QueryRow(
        "SELECT COALESCE(features,'{}'), decision FROM link_candidate "
        "WHERE candidate_id=? AND anchor_id=? AND link_type='describes'",
        mediaID, textID);
    if (!row) return std::unexpected(row.error());
    const std::string features = row->Text(0), decision = row->Text(1);
    if (decision != "manual_accept" && decision != "manual_reject") return {};
    Status s = features.empty() || features == "{}"
                   ? c.Exec("DELETE FROM link_candidate WHERE candidate_id=? AND anchor_id=? AND link_type='describes'",
                            mediaID, textID)
                   : c.Exec(
                         "UPDATE link_candidate SET decision='probable', decided_at=? "
                         "WHERE candidate_id=? AND anchor_id=? AND link_type='describes'",
                         tx.Now, mediaID, textID);
    if (!s) return s;
    if (decision == "manual_accept") {
      s = c.Exec("DELETE FROM message_relation WHERE parent_id=? AND child_id=? AND rel_type='describes'", mediaID,
                 textID);
      if (!s) return s;
    }
    auto ch = c.QueryText("SELECT chat_id FROM message WHERE message_id=?", mediaID);
    if (ch) chat = *ch;
    return {};
  });
  if (!w) return w;
  // The pair's chat decides the pair by its score again now rather than at
  // the next periodic run; should that fail, the periodic run does it.
  if (!chat.empty()) {
    Stats ignored;
    (void)runChat(ctx, db, chat, ignored);
  }
  return {};
}

}  // namespace pel::linker
