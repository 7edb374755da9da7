// The case index build: candidate posts, their forms, complaint chats, keys,
// barcode pairing, the user's pair decisions, and the gathering of each key's
// forms into one case. The later steps (details, marks) are in details.cc and
// marks.cc.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <unordered_map>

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
// The reading of the messages' texts runs on workers, as many as the machine
// has cores to spare up to this many, each taking batches of this many rows
// (or fewer rows of as many bytes).
constexpr size_t kMaxReadWorkers = 8;
constexpr size_t kReadBatch = 2048;
constexpr size_t kReadBatchBytes = size_t{8} << 20;  // a batch of long texts goes sooner
// Cases are made by this many workers once there are this many.
constexpr size_t kPlaceWorkers = 4;
constexpr size_t kPlaceRun = 4096;

// Every live message with words: what the reading keeps is chosen as the rows
// are read (mayHoldForm, mayMention), on the bytes, which is several times
// cheaper than the same tests as GLOB patterns. The sender is read as stored
// and followed to its canonical identity by the build.
constexpr std::string_view kMessagesSQL = R"sql(
SELECT message_id, chat_id, COALESCE(stanza_id, ''), from_me, COALESCE(sender_identity_id, ''),
       ts_sent, COALESCE(body, ''), COALESCE(caption, ''), COALESCE(kind, ''), revoked_at IS NOT NULL
FROM message
WHERE merged_into IS NULL AND is_stub = 0 AND (body IS NOT NULL OR caption IS NOT NULL))sql";

size_t count(std::string_view s, char ch) { return static_cast<size_t>(std::count(s.begin(), s.end(), ch)); }

size_t readWorkers() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 2, kMaxReadWorkers);
}

}  // namespace

// Whether a message's text (the body, a line feed, the caption) may hold a
// form: three line feeds (the joining one counts), or a colon with six digits
// in a row (ASCII or Bengali) or three colons in all.
bool mayHoldForm(std::string_view body, std::string_view caption) {
  if (count(body, '\n') + 1 + count(caption, '\n') >= 3) return true;
  const size_t colons = count(body, ':') + count(caption, ':');
  if (colons == 0) return false;
  return colons >= 3 || hasDigitRun(body, 6) || hasDigitRun(caption, 6);
}

namespace {

void addOnce(std::vector<std::string>& list, const std::string& s) {
  if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

void addJoin(std::vector<Join>& joined, Join j) {
  for (const auto& have : joined) {
    if (have.Pair == j.Pair) return;
  }
  joined.push_back(std::move(j));
}

// A case of an index as it stood before its evidence was linked, with the
// marks the last build gave it. Linking only appends to the evidence (the
// posts' links come first, one for each post, and are never taken off) and to
// the notes.
void restore(Case& c) {
  c.Evidence.resize(c.Posts.size());
  c.Notes.resize(c.linkNotesAt);
  c.Photos = c.Videos = c.Files = c.Unsaved = 0;
  c.Doubts = 0;
  c.Checked = false;
  // The marks stay as the last build left them, with the numbers of the
  // texts they were made of: the marks of this build work out which of them
  // still hold.
}

}  // namespace

// One candidate message as the reading keeps it: what its text gave the form
// reader, and what the build needs of the message itself. Its chat and sender
// are the reading's own texts, kept once however many messages name them.
struct ReadMessage {
  std::string_view chat;
  std::string stanza;
  std::string_view senderID;  // the sender's identity as stored; "" when none
  bool fromMe = false;
  bool isMedia = false;
  bool revoked = false;
  std::vector<Fields> forms;
  std::vector<UnreadPost> unreads;  // in the order the build notes them
};

struct Builder::Reading {
  bool valid = false;  // false from the first change until the reading is whole again
  bool lastFresh = false;
  int64_t pos = 0;  // the last change-log seq the reading covers
  std::string fingerprint;  // of the rules and types it was read with
  std::map<std::pair<int64_t, int64_t>, ReadMessage> byTime;  // by (send time, message id)
  std::unordered_map<int64_t, int64_t> timeOf;                 // send time by message id
  MentionRows mentions;  // every message of the archive that may name a case
  // The chats and senders the messages name, each once. Only ever added to:
  // a text no message names any more costs its bytes until a fresh reading.
  struct hashName {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_set<std::string, hashName, std::equal_to<>> names;
  MessageMemo known;     // what the evidence steps read of single messages
  ReadMemo memo;         // the classifier's readings under the fingerprint
  std::string memoFingerprint;
  // The last build's cases by post, handed from build to build so that its
  // entries and lists are filled again in place rather than made and freed
  // for every post. What it points to is only valid during a build.
  PostCases byPost;

  std::string_view name(std::string_view s) {
    if (s.empty()) return {};
    auto it = names.find(s);
    if (it == names.end()) it = names.emplace(s).first;
    return *it;
  }

  void erase(int64_t id) {
    auto t = timeOf.find(id);
    if (t == timeOf.end()) return;
    byTime.erase({t->second, id});
    timeOf.erase(t);
  }
};

// What the last build (or edit) leaves for applying the user's next decisions
// to its index: the decisions it was made with and what their effects are
// worked out from.
struct Builder::Kept {
  std::weak_ptr<const Index> ix;
  std::string fingerprint;  // of the types and rules
  Classifier classifier;
  std::map<std::string, Note> notes;
  std::map<std::string, std::string> acks;
  std::set<std::string> reviewed;
  std::map<std::string, bool> pairs;
  std::map<int64_t, std::string> media;
  std::map<std::string, std::string> oldKeys;
  std::vector<UnreadEntry> unreads;
  std::optional<carried> last;  // for the next build's placing; none after a build without one
};

namespace {

// One build's work over the reading.
struct pass {
  const base::Context& ctx;
  store::DB& db;
  sqlite::Conn& conn;  // inside the build's read transaction
  ReadMemo& memo;

  std::vector<Type> types;
  std::map<std::string, Note> notes;
  Rules rules;
  Classifier classifier;
  Parser parser;

  std::vector<UnreadPost> unreads;
  std::vector<BuildPost> posts;  // complaint posts
  std::map<std::string, std::string> roles;
  std::set<std::string> full;

  std::shared_ptr<Index> ix = std::make_shared<Index>();
  std::vector<std::shared_ptr<Case>> cases;
  CasesByKey byKey;  // keyed by the texts of groups
  PostCases byPost;
  std::map<std::pair<int64_t, int>, std::string> formTypes;
  std::map<std::string, bool> pairs;
  std::map<std::string, std::string> oldKeys;
  std::vector<char> redo;  // by case: made of its posts in this build
  std::set<std::string> monthFirst;
  std::map<std::string, bool> noteCases;

  Status load() {
    auto t = readTypes(conn);
    if (!t) return base::Fail("load failure types", t.error());
    types = std::move(*t);
    notes = loadNotes(conn);
    rules = LoadRules(conn);
    classifier = newClassifier(types, rules);
    parser = NewParser(rules.Fields);
    return base::Ok();
  }

  // Reads the messages that the extra condition (with its ids) selects into
  // the reading: the forms of those that may hold one, parsed, and the tokens
  // of those that may name a case. The rows are stepped here, their columns
  // copied into batches as they stand, and the batches are tested and read by
  // workers; what they give is taken into the reading in the order read.
  Status readInto(Builder::Reading& r, std::string_view extra, const std::vector<int64_t>& ids) {
    auto st = conn.Prepare(std::string(kMessagesSQL) + std::string(extra));
    if (!st) return base::Fail(st.error());
    for (size_t i = 0; i < ids.size(); ++i) st->BindAt(static_cast<int>(i + 1), ids[i]);
    // A batch comes back with what its rows gave, whose chats and senders
    // are still its bytes; its buffers are then used again for a later batch.
    using done = std::pair<std::unique_ptr<RawBatch>, std::vector<ReadRow>>;
    std::deque<std::future<done>> running;
    std::vector<std::unique_ptr<RawBatch>> spare;
    const size_t workers = readWorkers();
    auto fresh = [&] {
      if (spare.empty()) return std::make_unique<RawBatch>();
      auto b = std::move(spare.back());
      spare.pop_back();
      b->clear();
      return b;
    };
    auto batch = fresh();
    auto take = [&](done got) {
      for (auto& row : got.second) {
        if (row.mention) r.mentions.insert_or_assign(row.id, std::move(*row.mention));
        if (!row.msg) continue;
        row.msg->chat = r.name(row.msg->chat);
        row.msg->senderID = r.name(row.msg->senderID);
        r.erase(row.id);
        r.timeOf[row.id] = row.ts;
        r.byTime.emplace(std::make_pair(row.ts, row.id), std::move(*row.msg));
      }
      spare.push_back(std::move(got.first));
    };
    auto send = [&]() -> Status {
      if (batch->rows.empty()) return base::Ok();
      try {
        running.push_back(std::async(
            std::launch::async,
            [this](std::unique_ptr<RawBatch> b) {
              auto rows = readBatch(*b);
              return done{std::move(b), std::move(rows)};
            },
            std::move(batch)));
      } catch (const std::system_error& e) {
        return base::Fail(std::string("start a reader: ") + e.what());
      }
      batch = fresh();
      if (running.size() >= workers) {
        take(running.front().get());
        running.pop_front();
      }
      return base::Ok();
    };
    for (;;) {
      auto more = st->Step();
      if (!more) return base::Fail(more.error());
      if (!*more) break;
      batch->add(*st);
      if (batch->rows.size() >= kReadBatch || batch->bytes.size() >= kReadBatchBytes) {
        if (auto s = send(); !s) return s;
      }
    }
    if (running.empty()) {
      auto rows = readBatch(*batch);  // a small read: no worker needed
      take(done{std::move(batch), std::move(rows)});
    } else if (auto s = send(); !s) {
      return s;
    }
    while (!running.empty()) {
      take(running.front().get());
      running.pop_front();
    }
    return base::Ok();
  }

  // Rows as stepped: the texts of each row side by side in one buffer.
  struct RawBatch {
    // The text columns of a row, in this order.
    enum { chat, stanza, sender, body, caption, kind, texts };
    struct Row {
      int64_t id = 0, ts = 0;
      bool fromMe = false, revoked = false;
      std::array<uint32_t, texts + 1> at{};  // where each text starts in bytes; the last entry ends the row
    };
    std::string bytes;
    std::vector<Row> rows;

    void clear() {
      bytes.clear();
      rows.clear();
    }

    void add(const sqlite::Stmt& st) {
      static constexpr std::array<int, texts> kColumns = {1, 2, 4, 6, 7, 8};
      Row row{st.Int(0), st.Int(5), st.Int(3) == 1, st.Int(9) != 0, {}};
      for (size_t k = 0; k < kColumns.size(); ++k) {
        row.at[k] = static_cast<uint32_t>(bytes.size());
        bytes.append(st.TextView(kColumns[k]));
      }
      row.at[texts] = static_cast<uint32_t>(bytes.size());
      rows.push_back(row);
    }
    std::string_view text(const Row& row, int k) const {
      return std::string_view(bytes).substr(row.at[k], row.at[k + 1] - row.at[k]);
    }
  };

  // What a row gives the reading: its mention tokens and its forms.
  struct ReadRow {
    int64_t id = 0;
    int64_t ts = 0;
    std::optional<MentionRow> mention;
    std::optional<ReadMessage> msg;
  };

  // The rows of a batch that give the reading something, read; the tests that
  // choose them (mayHoldForm, mayMention) look at the bytes only.
  std::vector<ReadRow> readBatch(const RawBatch& b) const {
    std::vector<ReadRow> out;
    for (const auto& raw : b.rows) {
      const std::string_view body = b.text(raw, RawBatch::body), caption = b.text(raw, RawBatch::caption);
      const bool mention = mayMention(body) || mayMention(caption), form = mayHoldForm(body, caption);
      if (!mention && !form) continue;
      ReadRow row{raw.id, raw.ts, {}, {}};
      const std::string_view kind = b.text(raw, RawBatch::kind);
      if (mention) {
        MentionRow m{raw.id, raw.ts, std::string(kind), {}, {}};
        mentionTokens(body, caption, m);
        if (!m.srs.empty() || !m.codes.empty()) row.mention = std::move(m);
      }
      if (form) {
        std::string text(body);
        if (!caption.empty() && caption != body) {
          if (!text.empty()) text += "\n";
          text += caption;
        }
        auto read = parser.readPost(text);
        // The chat and sender stay views of the batch until the reading
        // takes the message and keeps them among its names.
        ReadMessage m{b.text(raw, RawBatch::chat), std::string(b.text(raw, RawBatch::stanza)),
                      b.text(raw, RawBatch::sender), raw.fromMe, kind != "text", raw.revoked, std::move(read.forms), {}};
        if (m.forms.empty() && read.unread.looks) {
          m.unreads.push_back(
              UnreadPost{raw.id, std::string(m.chat), std::move(read.unread.found), read.unread.others, false});
        }
        for (const auto& f : m.forms) {
          if (!f.Leftover.empty()) {
            auto u = parser.unread(f.Leftover);
            m.unreads.push_back(UnreadPost{raw.id, std::string(m.chat), std::move(u.found), u.others, true});
          }
        }
        if (!m.forms.empty() || !m.unreads.empty()) row.msg = std::move(m);  // else nothing of it reaches the build
      }
      if (row.mention || row.msg) out.push_back(std::move(row));
    }
    return out;
  }

  // Of the failure types and reading rules: what the forms were read with.
  std::string fingerprint() const {
    std::string fp;
    for (const auto& t : types) {
      fp += std::to_string(t.ID) + "\x1F" + t.Name + "\x1F" + detail::Join(t.Words, "\x1D") + (t.Deny ? "\x1F" "1" : "\x1F" "0") +
            "\x1E";
    }
    fp += "\x1C";
    for (const auto& f : rules.Fields) fp += f.Key + "\x1F" + detail::Join(f.Names, "\x1D") + "\x1E";
    fp += "\x1C" + detail::Join(rules.PartWords, "\x1D") + "\x1C" + detail::Join(rules.DenyAfter, "\x1D") + "\x1C" +
          detail::Join(rules.DenyBefore, "\x1D");
    return fp;
  }

  // Brings the reading up to the change log: all of it afresh, or only the
  // messages logged since its position.
  Status refresh(Builder::Reading& r) {
    std::string fp = fingerprint();
    auto span = conn.QueryRow("SELECT COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM message_change");
    if (!span) return base::Fail("read the change log", span.error());
    const int64_t first = span->Int(0), last = span->Int(1);
    // seq never goes back: a log that ends before the position was emptied,
    // and one that starts past the next entry was pruned beyond it.
    const bool lost = last < r.pos || (last > r.pos && first > r.pos + 1);
    const bool fresh = !r.valid || lost || fp != r.fingerprint;
    r.lastFresh = fresh;
    r.valid = false;
    if (fresh) {
      r.byTime.clear();
      r.timeOf.clear();
      r.names.clear();
      r.mentions.clear();
      r.known.clear();
      if (auto s = readInto(r, "", {}); !s) return base::Fail("read complaint posts", s.error());
    } else if (last > r.pos) {
      std::vector<int64_t> ids;
      auto s = conn.Each("SELECT DISTINCT message_id FROM message_change WHERE seq > ? ORDER BY message_id",
                         [&](const sqlite::Stmt& st) { ids.push_back(st.Int(0)); }, r.pos);
      if (!s) return base::Fail("read the change log", s.error());
      for (int64_t id : ids) {
        r.erase(id);
        r.mentions.erase(id);
        r.known.forget(id);
      }
      s = eachChunk(ids, [&](const std::vector<int64_t>& chunk, const std::string& marks) {
        return readInto(r, " AND message_id IN (" + marks + ")", chunk);
      });
      if (!s) return base::Fail("read complaint posts", s.error());
    }
    r.pos = last;
    r.fingerprint = std::move(fp);
    r.valid = true;
    return base::Ok();
  }

  // The forms of the complaint chats (kept in full) and every unread answer
  // of the reading, in send order, with each sender followed to its canonical
  // identity as the identities stand now. After chats.
  std::unordered_map<std::string, std::string> merged;  // identity -> the one it was merged into

  Status fromReading(const Builder::Reading& r) {
    auto s = conn.Each("SELECT identity_id, merged_into FROM identity WHERE merged_into IS NOT NULL",
                       [&](const sqlite::Stmt& st) { merged[st.Text(0)] = st.Text(1); });
    if (!s) return base::Fail("read complaint posts", s.error());
    // The reading keeps each chat and sender once, so what they stand for
    // is looked up once per text.
    std::unordered_map<const char*, bool> complaints;  // by chat
    std::unordered_map<const char*, std::string_view> canonical;  // by sender
    for (const auto& [at, m] : r.byTime) {
      unreads.insert(unreads.end(), m.unreads.begin(), m.unreads.end());
      if (m.forms.empty()) continue;
      auto [c, newChat] = complaints.try_emplace(m.chat.data(), false);
      if (newChat) {
        const std::string chat(m.chat);
        auto role = roles.find(chat);
        c->second = role != roles.end() && role->second == "complaints" && full.contains(chat);
      }
      if (!c->second) continue;
      std::string_view sender = "me";
      if (!m.fromMe) {
        auto [it, newSender] = canonical.try_emplace(m.senderID.data(), m.senderID);
        if (newSender) {
          if (auto to = merged.find(std::string(m.senderID)); to != merged.end()) it->second = to->second;
        }
        sender = it->second;
      }
      for (size_t n = 0; n < m.forms.size(); ++n) {
        posts.push_back(BuildPost{at.second, static_cast<int>(n), m.chat, m.stanza, sender, at.first, m.forms[n],
                                  m.isMedia, m.revoked});
      }
    }
    return base::Ok();
  }

  // The chats' roles and keep modes, the first-run marking of complaint
  // chats, and the chats with forms that aren't marked.
  Status chats(const Builder::Reading& reading) {
    roles = store::ChatRoles(conn);
    {
      std::set<std::string> got;
      auto s = conn.Each("SELECT chat_id FROM chat_keep WHERE mode = 'full'",
                         [&](const sqlite::Stmt& st) { got.insert(st.Text(0)); });
      if (s) full = std::move(got);
    }
    std::map<std::string, int> formMessages;  // messages holding a form
    {
      std::unordered_map<const char*, std::pair<std::string_view, int>> byChat;  // the reading's chat texts
      for (const auto& [at, m] : reading.byTime) {
        if (!m.forms.empty()) ++byChat.try_emplace(m.chat.data(), m.chat, 0).first->second.second;
      }
      for (const auto& [p, counted] : byChat) formMessages.emplace(counted.first, counted.second);
    }
    auto stored = conn.QueryText("SELECT value FROM meta WHERE key = 'chat_roles_init'");
    const std::string init = stored ? *stored : std::string();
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
    for (const auto& [chat, n] : formMessages) {
      if (full.contains(chat) && !roles.contains(chat)) ix->Elsewhere[chat] = n;
    }
    return base::Ok();
  }

  const std::string& formType(const BuildPost& p) {
    const auto k = std::make_pair(p.id, p.n);
    auto it = formTypes.find(k);
    if (it == formTypes.end()) it = formTypes.emplace(k, memo.read(classifier, p.f.Problem, p.f.Details).type).first;
    return it->second;
  }

  std::map<std::string, std::string> alias;   // key b -> key a
  std::map<std::string, std::string> joinOf;  // key b -> "pair:" key
  std::vector<std::string> refused;
  std::unordered_map<std::string_view, std::vector<const BuildPost*>> pairing;  // barcode -> posts with an SR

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
    pairs = loadPairs(conn);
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

  // Where each post goes, worked out for every post before any case is made:
  // its case (by its place in groups) and what placing it adds to that case
  // besides its form.
  struct placing {
    uint32_t group = 0;
    std::string join;      // the pair key of the alias followed; "" for none
    std::string autoPair;  // the barcode pairing's pair key; "" for none
    bool twoSR = false;    // another SR case of the fridge fitted as well
  };
  std::vector<placing> placings;  // by post
  std::vector<placed> groups;     // in the order of their first posts

  // The pairing of a post without an SR: the post key it reaches.
  std::string pairKey(const BuildPost& p, const std::string& own, placing& out) {
    const BuildPost* best = nullptr;
    int64_t bestDist = 0;
    std::set<std::string_view> fitting;
    if (auto it = pairing.find(p.f.Barcode); it != pairing.end()) {
      for (const BuildPost* c : it->second) {
        const bool samePerson = (!c->sender.empty() && c->sender == p.sender) ||
                                (!c->f.ExpertID.empty() && c->f.ExpertID == p.f.ExpertID);
        if (!samePerson) continue;
        const int64_t dist = c->ts > p.ts ? c->ts - p.ts : p.ts - c->ts;
        if (dist > kPairWindowMS) continue;
        if (!pairs.empty()) {
          auto d = pairs.find("sr:" + c->f.SR + "|" + own);
          if (d == pairs.end()) d = pairs.find(own + "|sr:" + c->f.SR);
          if (d != pairs.end() && !d->second) continue;
        }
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
    if (best == nullptr) return own;
    out.autoPair = "pair:sr:" + best->f.SR + "|" + own;
    out.twoSR = fitting.size() >= 2;
    return "sr:" + best->f.SR;
  }

  // Gives every post its case key and gathers the posts by case.
  void assign() {
    placings.resize(posts.size());
    // Looked up by the groups' own keys: the groups never move, as there are
    // at most as many as posts.
    groups.reserve(posts.size());
    std::unordered_map<std::string_view, uint32_t> groupOf;
    groupOf.reserve(posts.size());
    for (size_t i = 0; i < posts.size(); ++i) {
      const BuildPost& p = posts[i];
      placing& to = placings[i];
      // A post without an SR is a case of its own, unless it pairs with one.
      std::string key;
      if (p.f.SR.empty()) {
        key.append("msg:").append(p.chat).append("/").append(p.stanza);
        if (p.n >= 1) key += "#" + std::to_string(p.n + 1);
        if (p.f.Barcode.size() >= 6) key = pairKey(p, key, to);
      } else {
        key = "sr:" + p.f.SR;
      }
      if (!alias.empty()) {
        std::string caseKey = follow(key);
        if (caseKey != key) to.join = joinOf[key];
        key = std::move(caseKey);
      }
      auto it = groupOf.find(key);
      if (it == groupOf.end()) {
        groups.push_back(placed{std::move(key), {}, {}});
        it = groupOf.emplace(groups.back().key, static_cast<uint32_t>(groups.size() - 1)).first;
      }
      to.group = it->second;
      groups[it->second].posts.push_back(static_cast<uint32_t>(i));
    }
    for (const auto& text : refused) {
      const std::string a = follow(text.substr(0, text.find('|')));
      if (auto it = groupOf.find(a); it != groupOf.end()) addJoin(groups[it->second].clashes, Join{"pair:" + text, false, true, 0});
    }
  }

  // Makes a case of its posts, as placing them one after another does.
  void make(const placed& g, Case& c) const {
    const Zone& zone = ComplaintZone();
    for (const uint32_t i : g.posts) {
      const BuildPost& p = posts[i];
      const placing& how = placings[i];
      if (c.Posts.empty()) {
        c.Key = g.key;
        c.Chat = p.chat;
        c.Sender = p.sender;
        c.Reported = p.ts;
        c.Fields = p.f;
        c.Days = -1;
        c.Evidence.push_back(Link{p.id, "post"});
        for (const auto& u : p.f.Unsure) addOnce(c.Notes, u);
      } else {
        c.Evidence.push_back(Link{p.id, "repost"});
        mergeFields(c, p.f);
        if (p.ts < c.Reported) {
          c.Reported = p.ts;
          c.Chat = p.chat;
          c.Sender = p.sender;
        }
      }
      if (!how.join.empty()) addJoin(c.Joined, Join{how.join, false, false, p.ts});
      if (!how.autoPair.empty()) addJoin(c.Joined, Join{how.autoPair, true, false, p.ts});
      if (how.twoSR) {
        addOnce(c.Notes, "Another complaint of this fridge fits the post without an SR of " + noteTime(zone, p.ts) +
                             " as well; check it's on the right one.");
      }
      if (p.revoked) {
        addOnce(c.Notes, "A post of it (" + noteTime(zone, p.ts) +
                             ") was deleted for everyone by its sender afterwards. It's kept and counted; check it "
                             "wasn't withdrawn or posted by mistake.");
      }
      if (!p.f.SR.empty() && std::find(c.SRs.begin(), c.SRs.end(), p.f.SR) == c.SRs.end()) c.SRs.push_back(p.f.SR);
      c.Posts.push_back(p.id);
    }
    for (const auto& j : g.clashes) addJoin(c.Joined, j);
  }

  // Whether the case the last build made under the group's key came of the
  // same placing: the same posts, none of them changed since, the same
  // first poster, the same joins and notes of the pairing.
  bool samePlacing(const placed& g, const Case& was, const carried& from) const {
    if (was.Posts.size() != g.posts.size()) return false;
    const BuildPost& first = posts[g.posts.front()];
    if (was.Reported != first.ts || was.Chat != first.chat || was.Sender != first.sender) return false;
    size_t joins = g.clashes.size();
    for (size_t k = 0; k < g.posts.size(); ++k) {
      const BuildPost& p = posts[g.posts[k]];
      const placing& how = placings[g.posts[k]];
      if (was.Posts[k] != p.id || from.changed.contains(p.id)) return false;
      if (how.twoSR != from.twoSR.contains({p.id, p.n})) return false;
      joins += !how.join.empty() + !how.autoPair.empty();
    }
    if (joins == 0) return was.Joined.empty();
    std::vector<Join> now;
    for (const uint32_t i : g.posts) {
      const placing& how = placings[i];
      if (!how.join.empty()) addJoin(now, Join{how.join, false, false, posts[i].ts});
      if (!how.autoPair.empty()) addJoin(now, Join{how.autoPair, true, false, posts[i].ts});
    }
    for (const auto& j : g.clashes) addJoin(now, j);
    return now == was.Joined;
  }

  // Puts every complaint post into its case: a case of the last build whose
  // placing is the same is taken up again as it was before its evidence was
  // linked; any other is made of its posts.
  void place(const carried* from) {
    assign();
    cases.reserve(groups.size());
    redo.assign(groups.size(), 1);
    // The cases live side by side in one block, which the index's references
    // to them keep: one allocation for them all rather than one each.
    auto block = std::make_shared<std::vector<Case>>(groups.size());
    // Each case is made (or taken up) of its own posts alone, so the cases
    // are shared out in runs among the workers.
    auto fill = [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const placed& g = groups[i];
        Case& c = (*block)[i];
        if (from != nullptr) {
          if (auto it = from->byKey.find(g.key); it != from->byKey.end() && samePlacing(g, *it->second, *from)) {
            c = *it->second;
            restore(c);
            redo[i] = 0;
          }
        }
        if (redo[i]) make(g, c);
      }
    };
    const size_t n = groups.size(), workers = n >= kPlaceRun ? kPlaceWorkers : 1;
    std::vector<std::future<void>> running;
    for (size_t w = 1; w < workers; ++w) running.push_back(std::async(std::launch::async, fill, n * w / workers, n * (w + 1) / workers));
    fill(0, n / workers);
    for (auto& r : running) r.get();
    for (size_t i = 0; i < n; ++i) {
      Case& c = (*block)[i];
      const placed& g = groups[i];
      std::shared_ptr<Case> one(block, &c);
      byKey.emplace(g.key, one);
      cases.push_back(std::move(one));
    }
    // byPost may hold the last build's lists: emptied, filled again, and
    // those of posts gone taken out.
    for (auto& [id, list] : byPost) list.clear();
    for (size_t i = 0; i < posts.size(); ++i) {
      auto& list = byPost[posts[i].id];
      Case* c = cases[placings[i].group].get();
      if (list.empty() || list.back() != c) list.push_back(c);
    }
    std::erase_if(byPost, [](const auto& kv) { return kv.second.empty(); });
  }

  // Makes the i-th case again of its posts.
  void remake(size_t i) {
    Case& c = *cases[i];
    c = Case{};
    make(groups[i], c);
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

ReadMemo::texts::texts(const views& v)
    : n{static_cast<uint32_t>(v.problem.size()), static_cast<uint32_t>(v.details.size()),
        static_cast<uint32_t>(v.preferred.size())} {
  const size_t size = v.problem.size() + v.details.size() + v.preferred.size();
  if (size == 0) return;
  at = std::make_unique_for_overwrite<char[]>(size);
  char* p = std::copy(v.problem.begin(), v.problem.end(), at.get());
  p = std::copy(v.details.begin(), v.details.end(), p);
  std::copy(v.preferred.begin(), v.preferred.end(), p);
}

const Reading& ReadMemo::read(const Classifier& c, std::string_view problem, std::string_view details,
                              std::string_view preferred) {
  auto it = m_.find(views{problem, details, preferred});
  if (it == m_.end()) {
    it = m_.emplace(texts(views{problem, details, preferred}), entry{}).first;
    it->second.r = c.read(problem, details, preferred);
  }
  if (it->second.used != round_) {
    it->second.used = round_;
    ++asked_;
  }
  return it->second.r;
}

void ReadMemo::sweep() {
  // A walk over every reading costs as much as a small build's own work, so
  // it waits until the readings not asked for are as many as those asked for.
  if (m_.size() > 2 * asked_ + 256) std::erase_if(m_, [&](auto& kv) { return kv.second.used != round_; });
  ++round_;
  asked_ = 0;
}

Builder::Builder() : r_(std::make_unique<Reading>()) {}
Builder::~Builder() = default;

bool Builder::LastFresh() const { return r_->lastFresh; }

namespace {
// A read transaction, ended when it goes: on a connection of the pool, or on
// one of its own. A build reads on its own connection, which reads the
// archive's pages through its small page cache instead of where the file is
// mapped: a build visits most pages of the message table (every text once,
// and rows of the complaint chats scattered all over it), which would all
// stay resident in the process, and the pooled connections keep their maps
// (and what they hold warm) for the requests that follow. The build still
// holds a lease of the pool while it reads, so a closed archive refuses it
// as it refuses any read.
class readTx {
 public:
  readTx() = default;
  readTx(const readTx&) = delete;
  readTx& operator=(const readTx&) = delete;
  ~readTx() {
    if (open_) (void)conn().Exec("ROLLBACK");
    if (own_) own_->BindContext(nullptr);
  }
  Status begin(const base::Context& ctx, store::DB& db, bool ownConn = false) {
    auto lease = db.Read(ctx);
    if (!lease) return std::unexpected(lease.error());
    lease_.emplace(std::move(*lease));
    if (ownConn) {
      auto c = sqlite::Conn::Open(store::SQLiteURI(db.Dir / "archive.db"));
      if (!c) return base::Fail("open a connection for reading", c.error());
      if (auto s = (*c)->ExecScript("PRAGMA busy_timeout=15000; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=0;"); !s)
        return base::Fail("open a connection for reading", s.error());
      own_ = std::move(*c);
      own_->BindContext(&ctx);
    }
    if (auto s = conn().Exec("BEGIN"); !s) return base::Fail("begin reading", s.error());
    open_ = true;
    return base::Ok();
  }
  sqlite::Conn& conn() { return own_ ? *own_ : **lease_; }

 private:
  std::optional<sqlite::Pool::Lease> lease_;
  std::unique_ptr<sqlite::Conn> own_;  // the build's own connection; null when reading on the lease
  bool open_ = false;
};
}  // namespace

Result<std::shared_ptr<const Index>> Builder::Build(const base::Context& ctx, store::DB& db) {
  // The first fill of the failure types writes, so it comes before the read
  // transaction, which would not see it.
  if (auto s = ensureTypes(ctx, db); !s) return base::Fail("load failure types", s.error());
  // One read transaction for every read of the build, so that the change-log
  // position and the rows it covers come from one state of the archive.
  readTx tx;
  if (auto s = tx.begin(ctx, db, /*ownConn=*/true); !s) return base::Fail("read complaint posts", s.error());
  sqlite::Conn& conn = tx.conn();

  pass b{ctx, db, conn, r_->memo};
  if (auto v = conn.QueryInt("SELECT v FROM case_input_version")) b.ix->Inputs = *v;
  if (auto s = b.load(); !s) return std::unexpected(s.error());
  // Readings of the classifier hold only under the types and rules they were
  // made with.
  if (std::string fp = b.fingerprint(); fp != r_->memoFingerprint) {
    r_->memo.clear();
    r_->memoFingerprint = std::move(fp);
  }
  if (auto s = b.refresh(*r_); !s) return std::unexpected(s.error());
  if (auto s = b.chats(*r_); !s) return std::unexpected(s.error());
  if (auto s = b.fromReading(*r_); !s) return std::unexpected(s.error());
  b.ix->Built = base::NowMS();
  b.ix->Types = b.types;
  b.decisions();
  // The cases of the last build may be taken up again when it read the
  // same failure types and rules, and the log still holds every change
  // since.
  carried* from = nullptr;
  if (k_ && k_->last && !r_->lastFresh && k_->fingerprint == r_->memoFingerprint) {
    carried& was = *k_->last;
    was.changed.clear();
    auto span = conn.QueryRow("SELECT COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM message_change");
    if (span && span->Int(1) >= was.pos && (span->Int(1) == was.pos || span->Int(0) <= was.pos + 1)) {
      auto s = conn.Each("SELECT message_id FROM message_change WHERE seq > ?",
                         [&](const sqlite::Stmt& row) { was.changed.insert(row.Int(0)); }, was.pos);
      if (s) {
        from = &was;
        was.notes = &k_->notes;
        was.oldKeys = &k_->oldKeys;
      }
    }
  }
  b.byPost = std::move(r_->byPost);
  r_->byPost.clear();
  b.place(from);

  const std::function<void(size_t)> remake = [&](size_t i) { b.remake(i); };
  BuildState st{b.ctx,     b.db,     b.conn,       *b.ix,   b.cases,   b.byKey, b.byPost,    b.posts,
                b.unreads, b.notes,  b.classifier, b.pairs, b.roles,   b.full,  r_->memo,    b.oldKeys,
                r_->known, b.redo,   remake,       from,    b.monthFirst, b.noteCases};
  details(st);
  if (auto s = link(st, r_->mentions); !s) return std::unexpected(s.error());
  auto kept = std::make_unique<Kept>();
  kept->unreads = unreadCandidates(st);
  kept->reviewed = loadReviewed(conn);
  listUnread(*b.ix, kept->unreads, kept->reviewed);
  if (auto s = countMedia(st); !s) return std::unexpected(s.error());
  MarkState marks;
  markCases(st.cases, b.byKey, b.pairs, marks, from != nullptr ? &from->marks : nullptr);
  acknowledge(st);

  b.ix->Cases.reserve(b.cases.size());
  for (auto& c : b.cases) b.ix->Cases.push_back(std::move(c));
  // byKey holds every case under its key, in key order: each goes in at the end.
  {
    std::map<std::string, std::shared_ptr<const Case>> byKey;
    for (const auto& [key, c] : b.byKey) byKey.emplace_hint(byKey.end(), std::string(key), c);
    b.ix->ByKey = std::move(byKey);
  }
  r_->memo.sweep();
  kept->ix = b.ix;
  kept->fingerprint = r_->memoFingerprint;
  kept->classifier = std::move(b.classifier);
  kept->notes = std::move(b.notes);
  kept->acks = loadAcks(conn);
  kept->pairs = std::move(b.pairs);
  kept->media = loadMediaChoices(conn);
  kept->oldKeys = std::move(b.oldKeys);
  kept->last.emplace();
  kept->last->byKey = b.ix->ByKey;
  kept->last->pos = r_->pos;
  for (size_t i = 0; i < b.posts.size(); ++i) {
    if (b.placings[i].twoSR) kept->last->twoSR.emplace(b.posts[i].id, b.posts[i].n);
  }
  kept->last->monthFirst = std::move(b.monthFirst);
  kept->last->noteCases = std::move(b.noteCases);
  kept->last->marks = std::move(marks);
  k_ = std::move(kept);
  r_->byPost = std::move(b.byPost);
  return std::shared_ptr<const Index>(b.ix);
}

Result<std::shared_ptr<const Index>> Builder::Apply(const base::Context& ctx, store::DB& db,
                                                    const std::shared_ptr<const Index>& kept) {
  if (!kept || !k_ || k_->ix.lock() != kept) return std::shared_ptr<const Index>();
  readTx tx;
  if (auto s = tx.begin(ctx, db); !s) return base::Fail("read decisions", s.error());
  sqlite::Conn& conn = tx.conn();
  pass b{ctx, db, conn, r_->memo};
  auto v = conn.QueryInt("SELECT v FROM case_input_version");
  if (!v) return base::Fail("read decisions", v.error());
  if (auto s = b.load(); !s) return std::unexpected(s.error());
  // The decisions that only touch the cases they name; a changed pairing,
  // placement, type or rule reaches further and takes a build.
  if (b.fingerprint() != k_->fingerprint || r_->memoFingerprint != k_->fingerprint || loadPairs(conn) != k_->pairs ||
      loadMediaChoices(conn) != k_->media)
    return std::shared_ptr<const Index>();
  auto acks = loadAcks(conn);
  auto reviewed = loadReviewed(conn);

  auto ix = std::make_shared<Index>(*kept);
  ix->Inputs = *v;
  const auto before = withOldKeys(k_->notes, k_->oldKeys), after = withOldKeys(b.notes, k_->oldKeys);
  std::set<std::string> touched;
  auto differ = [&](const auto& x, const auto& y) {
    for (const auto& [key, val] : x) {
      auto it = y.find(key);
      if (it == y.end() || !(it->second == val)) touched.insert(key);
    }
    for (const auto& [key, val] : y) {
      if (!x.contains(key)) touched.insert(key);
    }
  };
  differ(before, after);
  differ(k_->acks, acks);
  // The redone cases by the one they replace, put in their places in one walk.
  std::unordered_map<const Case*, std::shared_ptr<const Case>> redone;
  // The maps of the index stay shared with the kept one; only the redone
  // cases are kept beside its map of keys.
  const Index& was = *kept;
  for (const auto& key : touched) {
    auto it = was.ByKey.find(key);
    if (it == was.ByKey.end()) continue;
    auto c = std::make_shared<Case>(*it->second);
    chooseType(*c, effectiveNote(after, key), k_->classifier, r_->memo);
    c->Checked = checkedOf(*c, acks);
    redone.emplace(it->second.get(), c);
    ix->ByKey.replace(key, std::move(c));
  }
  for (size_t i = 0, left = redone.size(); left > 0 && i < ix->Cases.size(); ++i) {
    if (auto it = redone.find(ix->Cases[i].get()); it != redone.end()) {
      ix->Cases[i] = it->second;
      --left;
    }
  }
  if (b.notes != k_->notes) {
    listOrphans(*ix, b.notes, k_->oldKeys, [&](const std::string& k) { return ix->ByKey.contains(k); });
  }
  if (reviewed != k_->reviewed) listUnread(*ix, k_->unreads, reviewed);
  carryFigures(*kept, *ix);
  k_->ix = ix;
  if (k_->last) k_->last->byKey = ix->ByKey;
  k_->notes = std::move(b.notes);
  k_->acks = std::move(acks);
  k_->reviewed = std::move(reviewed);
  return std::shared_ptr<const Index>(ix);
}

Result<std::shared_ptr<const Index>> Build(const base::Context& ctx, store::DB& db) {
  Builder b;
  return b.Build(ctx, db);
}

}  // namespace pel::cases
