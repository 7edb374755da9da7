// The case index build: candidate posts, their forms, complaint chats, keys,
// barcode pairing, the user's pair decisions, and the gathering of each key's
// forms into one case. The later steps (details, marks) are in details.cc and
// marks.cc.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/cases/build.h"
#include "internal/cases/cases.h"
#include "internal/cases/evidence.h"
#include "internal/cases/text.h"
#include "internal/store/roles.h"

namespace pel::cases {

namespace {

constexpr int64_t kPairWindowMS = 604800000;  // 7 days
constexpr int kMaxAliasSteps = 8;
constexpr size_t kChunk = 400;

// Rows whose text may hold a form: three line breaks (the one joining body and
// caption counts), or a colon with six digits in a row (ASCII or Bengali) or
// three colons in all.
constexpr std::string_view kCandidates = R"sql(
SELECT message_id, chat_id, COALESCE(stanza_id, ''),
       CASE WHEN from_me = 1 THEN 'me' ELSE COALESCE(CAST(sender_canonical_id AS TEXT), '') END,
       ts_sent, COALESCE(body, ''), COALESCE(caption, ''), COALESCE(kind, ''), revoked_at IS NOT NULL
FROM (SELECT *, COALESCE(body, '') || char(10) || COALESCE(caption, '') AS t FROM v_message WHERE is_stub = 0)
WHERE length(t) - length(replace(t, char(10), '')) >= 3
   OR (instr(t, ':') > 0 AND (
         t GLOB '*[0-9][0-9][0-9][0-9][0-9][0-9]*'
      OR t GLOB '*[০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯]*'
      OR length(t) - length(replace(t, ':', '')) >= 3))
ORDER BY ts_sent, message_id
)sql";

void addOnce(std::vector<std::string>& list, const std::string& s) {
  if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

void addJoin(Case& c, Join j) {
  for (const auto& have : c.Joined) {
    if (have.Pair == j.Pair) return;
  }
  c.Joined.push_back(std::move(j));
}

struct Builder {
  const base::Context& ctx;
  store::DB& db;

  std::vector<Type> types;
  std::map<std::string, Note> notes;
  Rules rules;
  Classifier classifier;
  Parser parser;

  std::vector<BuildPost> all;  // every form of every candidate, in order
  std::vector<UnreadPost> unreads;
  std::vector<BuildPost> posts;  // complaint posts
  std::map<std::string, std::string> roles;
  std::set<std::string> full;

  std::shared_ptr<Index> ix = std::make_shared<Index>();
  std::vector<std::shared_ptr<Case>> cases;
  std::map<std::string, std::shared_ptr<Case>> byKey;
  std::map<int64_t, std::vector<Case*>> byPost;
  std::map<std::pair<int64_t, int>, std::string> formTypes;
  std::map<std::string, bool> pairs;

  Status load() {
    auto t = LoadTypes(ctx, db);
    if (!t) return base::Fail("load failure types", t.error());
    types = std::move(*t);
    notes = loadNotes(ctx, db);
    rules = LoadRules(ctx, db);
    classifier = newClassifier(types, rules);
    parser = NewParser(rules.Fields);
    return base::Ok();
  }

  Status read() {
    auto c = db.Read(ctx);
    if (!c) return base::Fail("read complaint posts", c.error());
    auto s = (*c)->Each(kCandidates, [&](const sqlite::Stmt& st) {
      const int64_t id = st.Int(0);
      const std::string chat = st.Text(1), stanza = st.Text(2), sender = st.Text(3);
      const int64_t ts = st.Int(4);
      const std::string body = st.Text(5), caption = st.Text(6), kind = st.Text(7);
      const bool revoked = st.Int(8) != 0;
      std::string text = body;
      if (!caption.empty() && caption != body) text = body.empty() ? caption : body + "\n" + caption;
      auto forms = parser.ParseAll(text);
      if (forms.empty()) {
        auto u = parser.unread(text);
        if (u.looks) unreads.push_back(UnreadPost{id, chat, std::move(u.found), u.others, false});
      }
      for (size_t n = 0; n < forms.size(); ++n) {
        if (!forms[n].Leftover.empty()) {
          auto u = parser.unread(forms[n].Leftover);
          unreads.push_back(UnreadPost{id, chat, std::move(u.found), u.others, true});
        }
        all.push_back(BuildPost{id, static_cast<int>(n), chat, stanza, sender, ts, std::move(forms[n]), kind != "text",
                                revoked});
      }
    });
    if (!s) return base::Fail("read complaint posts", s.error());
    return base::Ok();
  }

  Status chats() {
    roles = store::ChatRoles(db, ctx);
    {
      auto c = db.Read(ctx);
      if (c) {
        std::set<std::string> got;
        auto s = (*c)->Each("SELECT chat_id FROM chat_keep WHERE mode = 'full'",
                            [&](const sqlite::Stmt& st) { got.insert(st.Text(0)); });
        if (s) full = std::move(got);
      }
    }
    std::map<std::string, int> formMessages;
    for (const auto& p : all) {
      if (p.n == 0) ++formMessages[p.chat];  // messages holding a form
    }
    const std::string init = db.Meta("chat_roles_init");
    if (!init.empty()) {
      try {
        const auto j = base::Json::parse(init);
        if (j.is_object()) {
          for (const auto& [k, v] : j.items()) {
            if (v.is_number_integer()) ix->Marked[k] = v.get<int>();
          }
        }
      } catch (const std::exception&) {
      }
    } else {
      std::map<std::string, int> marked;
      for (const auto& [chat, n] : formMessages) {
        if (n > 4 && full.contains(chat) && !roles.contains(chat)) marked[chat] = n;
      }
      auto s = db.Write(ctx, [&](store::Tx& tx) -> Status {
        for (const auto& [chat, n] : marked) {
          if (auto r = store::SetChatRole(tx, chat, "complaints", "upgrade"); !r) return r;
        }
        return tx.SetMeta("chat_roles_init", base::Json(marked).dump());
      });
      if (!s) return base::Fail("mark complaint chats", s.error());
      for (const auto& [chat, n] : marked) roles[chat] = "complaints";
      ix->Marked = std::move(marked);
    }
    for (const auto& p : all) {
      auto r = roles.find(p.chat);
      if (r != roles.end() && r->second == "complaints" && full.contains(p.chat)) posts.push_back(p);
    }
    for (const auto& [chat, n] : formMessages) {
      if (full.contains(chat) && !roles.contains(chat)) ix->Elsewhere[chat] = n;
    }
    return base::Ok();
  }

  const std::string& formType(const BuildPost& p) {
    const auto k = std::make_pair(p.id, p.n);
    auto it = formTypes.find(k);
    if (it == formTypes.end()) it = formTypes.emplace(k, classifier.classify(p.f.Problem, p.f.Details).type).first;
    return it->second;
  }

  std::map<std::string, std::string> alias;   // key b -> key a
  std::map<std::string, std::string> joinOf;  // key b -> "pair:" key
  std::vector<std::string> refused;
  std::map<std::string, std::vector<const BuildPost*>> pairing;

  std::string follow(std::string k) const {
    for (int i = 0; i < kMaxAliasSteps; ++i) {
      auto it = alias.find(k);
      if (it == alias.end()) break;
      k = it->second;
    }
    return k;
  }

  void decisions() {
    for (const auto& p : posts) {
      if (!p.f.SR.empty() && p.f.Barcode.size() >= 6) pairing[p.f.Barcode].push_back(&p);
    }
    pairs = loadPairs(ctx, db);
    for (const auto& [text, same] : pairs) {
      if (!same) continue;
      const size_t bar = text.find('|');
      const std::string a = text.substr(0, bar), b = bar == std::string::npos ? "" : text.substr(bar + 1);
      bool refuse = alias.contains(b);
      std::string k = a;
      for (int i = 0; !refuse && i <= kMaxAliasSteps; ++i) {
        if (k == b) refuse = true;
        auto it = alias.find(k);
        if (it == alias.end()) break;
        k = it->second;
      }
      if (refuse) {
        refused.push_back(text);
        continue;
      }
      alias[b] = a;
      joinOf[b] = "pair:" + text;
    }
  }

  void place() {
    const Zone& zone = ComplaintZone();
    for (const auto& p : posts) {
      std::string own = "msg:" + p.chat + "/" + p.stanza;
      if (p.n >= 1) own += "#" + std::to_string(p.n + 1);
      std::string key = own, autoPair, twoSRNote;
      if (!p.f.SR.empty()) {
        key = "sr:" + p.f.SR;
      } else if (p.f.Barcode.size() >= 6) {
        const BuildPost* best = nullptr;
        int64_t bestDist = 0;
        std::set<std::string> fitting;
        if (auto it = pairing.find(p.f.Barcode); it != pairing.end()) {
          for (const BuildPost* c : it->second) {
            const bool samePerson = (!c->sender.empty() && c->sender == p.sender) ||
                                    (!c->f.ExpertID.empty() && c->f.ExpertID == p.f.ExpertID);
            if (!samePerson) continue;
            const int64_t dist = c->ts > p.ts ? c->ts - p.ts : p.ts - c->ts;
            if (dist > kPairWindowMS) continue;
            auto d = pairs.find("sr:" + c->f.SR + "|" + own);
            if (d == pairs.end()) d = pairs.find(own + "|sr:" + c->f.SR);
            if (d != pairs.end() && !d->second) continue;
            bool fits = sameText(c->f.Problem, p.f.Problem);
            if (!fits) {
              const std::string& t = formType(p);
              fits = t != kNotSorted && t == formType(*c);
            }
            if (!fits) continue;
            fitting.insert(c->f.SR);
            if (best == nullptr || dist < bestDist) {
              best = c;
              bestDist = dist;
            }
          }
        }
        if (best != nullptr) {
          key = "sr:" + best->f.SR;
          autoPair = "pair:sr:" + best->f.SR + "|" + own;
          if (fitting.size() >= 2) {
            twoSRNote = "Another complaint of this fridge fits the post without an SR of " + noteTime(zone, p.ts) +
                        " as well; check it's on the right one.";
          }
        }
      }
      const std::string postKey = key;
      const std::string caseKey = follow(postKey);
      Case* c = nullptr;
      if (auto it = byKey.find(caseKey); it != byKey.end()) {
        c = it->second.get();
        c->Evidence.push_back(Link{p.id, "repost"});
        mergeFields(*c, p.f);
        if (p.ts < c->Reported) {
          c->Reported = p.ts;
          c->Chat = p.chat;
          c->Sender = p.sender;
        }
      } else {
        auto made = std::make_shared<Case>();
        made->Key = caseKey;
        made->Chat = p.chat;
        made->Sender = p.sender;
        made->Reported = p.ts;
        made->Fields = p.f;
        made->Days = -1;
        made->Evidence.push_back(Link{p.id, "post"});
        for (const auto& u : p.f.Unsure) addOnce(made->Notes, u);
        byKey[caseKey] = made;
        cases.push_back(made);
        c = made.get();
      }
      if (caseKey != postKey) addJoin(*c, Join{joinOf[postKey], false, false, p.ts});
      if (!autoPair.empty()) addJoin(*c, Join{autoPair, true, false, p.ts});
      addOnce(c->Notes, twoSRNote);
      if (p.revoked) {
        addOnce(c->Notes, "A post of it (" + noteTime(zone, p.ts) +
                              ") was deleted for everyone by its sender afterwards. It's kept and counted; check it "
                              "wasn't withdrawn or posted by mistake.");
      }
      if (!p.f.SR.empty() && std::find(c->SRs.begin(), c->SRs.end(), p.f.SR) == c->SRs.end()) c->SRs.push_back(p.f.SR);
      c->Posts.push_back(p.id);
      auto& list = byPost[p.id];
      if (list.empty() || list.back() != c) list.push_back(c);
    }
    for (const auto& text : refused) {
      const std::string a = follow(text.substr(0, text.find('|')));
      if (auto it = byKey.find(a); it != byKey.end()) addJoin(*it->second, Join{"pair:" + text, false, true, 0});
    }
  }
};

}  // namespace

std::string noteTime(const Zone& zone, int64_t ms) {
  static constexpr std::array<const char*, 12> kMon = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto local = zone.Local(std::chrono::floor<std::chrono::seconds>(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(ms))));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day d{day};
  const std::chrono::hh_mm_ss hms{local - day};
  return fmt::format("{} {} {:02}:{:02}", static_cast<unsigned>(d.day()), kMon[static_cast<unsigned>(d.month()) - 1],
                     hms.hours().count(), hms.minutes().count());
}

Status eachChunk(const std::vector<int64_t>& ids,
                 const std::function<Status(const std::vector<int64_t>& chunk, const std::string& marks)>& fn) {
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    const std::vector<int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kChunk)));
    std::string marks;
    for (size_t k = 0; k < chunk.size(); ++k) marks += k ? ",?" : "?";
    if (auto s = fn(chunk, marks); !s) return s;
  }
  return base::Ok();
}

Result<std::shared_ptr<const Index>> Build(const base::Context& ctx, store::DB& db) {
  Builder b{ctx, db};
  if (auto s = b.load(); !s) return std::unexpected(s.error());
  if (auto s = b.read(); !s) return std::unexpected(s.error());
  if (auto s = b.chats(); !s) return std::unexpected(s.error());
  b.ix->Built = base::NowMS();
  b.ix->Types = b.types;
  b.decisions();
  b.place();

  BuildState st{b.ctx, b.db, *b.ix, b.cases, b.byKey, b.byPost, b.posts, b.unreads, b.notes, b.classifier,
                b.pairs, b.roles, b.full};
  details(st);
  if (auto s = link(st, [&] { return readMentions(b.ctx, b.db); }); !s) return std::unexpected(s.error());
  unreadList(st);
  if (auto s = countMedia(st); !s) return std::unexpected(s.error());
  markBursts(st.cases);
  markRepeats(st.cases);
  markMaybeSame(st.cases, b.pairs);
  nameCenters(st.cases);
  acknowledge(st);

  for (const auto& c : b.cases) {
    b.ix->Cases.push_back(c);
    b.ix->ByKey[c->Key] = c;
  }
  return std::shared_ptr<const Index>(b.ix);
}

}  // namespace pel::cases
