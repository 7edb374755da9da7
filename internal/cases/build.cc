// The case index build: candidate posts, their forms, complaint chats, keys,
// barcode pairing, the user's pair decisions, and the gathering of each key's
// forms into one case. The later steps (details, marks) are in details.cc and
// marks.cc.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <unordered_map>
#include <utility>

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
// Cases are made by as many workers as read the texts once there are this
// many, each taking runs of a quarter as many in turn.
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

// Does work(0), ..., work(parts - 1) on the calling thread and on up to
// helpers more, each taking the next part none has taken. The caller waits
// for the parts taken, never for a helper to start: on a busy machine a
// helper may start late, find every part taken and end on its own, touching
// nothing but what it shares with the others. The first failure of a part
// is thrown once every part taken is done.
void shareOut(size_t parts, size_t helpers, const std::function<void(size_t)>& work) {
  struct shared {
    std::atomic<size_t> next{0};
    size_t parts = 0;
    const std::function<void(size_t)>* work = nullptr;  // valid until every part is done
    std::mutex mu;
    std::condition_variable allDone;
    size_t done = 0;           // guarded by mu
    std::exception_ptr failed;  // guarded by mu
  };
  auto sh = std::make_shared<shared>();
  sh->parts = parts;
  sh->work = &work;
  auto run = [](shared& s) {
    for (size_t i = s.next.fetch_add(1); i < s.parts; i = s.next.fetch_add(1)) {
      std::exception_ptr e;
      try {
        (*s.work)(i);
      } catch (...) {
        e = std::current_exception();
      }
      const std::lock_guard lock(s.mu);
      if (e && !s.failed) s.failed = e;
      if (++s.done == s.parts) s.allDone.notify_all();
    }
  };
  for (size_t h = 0; h < helpers && h + 1 < parts; ++h) {
    try {
      std::thread([sh, run] { run(*sh); }).detach();
    } catch (const std::system_error&) {
      break;  // the parts left are done by those running
    }
  }
  run(*sh);
  std::unique_lock lock(sh->mu);
  sh->allDone.wait(lock, [&] { return sh->done == sh->parts; });
  if (sh->failed) std::rethrow_exception(sh->failed);
}

void addOnce(std::vector<std::string>& list, const std::string& s) {
  if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

void addJoin(std::vector<Join>& joined, Join j) {
  for (const auto& have : joined) {
    if (have.Pair == j.Pair) return;
  }
  joined.push_back(std::move(j));
}

// Takes a case of the last index up into c (made empty) as it stood before
// its evidence was linked, with the marks the last build gave it: everything
// placing, details and the marks gave it, but not what linking adds (linking
// only appends to the evidence, whose posts' links come first, one for each
// post and never taken off, and to the notes). The marks keep the numbers of
// the texts they were made of, and the marks of this build work out which of
// them still hold. A field added to Case is copied here unless linking makes
// it.
void takeUp(const Case& was, Case& c) {
  c.Key = was.Key;
  c.Posts = was.Posts;
  c.Chat = was.Chat;
  c.Sender = was.Sender;
  c.Reported = was.Reported;
  c.Fields = was.Fields;
  c.Unit = was.Unit;
  c.UnitOK = was.UnitOK;
  c.Type = was.Type;
  c.TypeWords = was.TypeWords;
  c.TypeByHand = was.TypeByHand;
  c.Finding = was.Finding;
  c.FindWords = was.FindWords;
  c.Note = was.Note;
  c.Status = was.Status;
  c.Days = was.Days;
  // The posts' links, as placing made them: of the first post, then of the
  // reposts (the same as the first of was.Evidence, which lie elsewhere).
  c.Evidence.reserve(was.Posts.size());
  for (const int64_t id : was.Posts) c.Evidence.push_back(Link{id, c.Evidence.empty() ? "post" : "repost"});
  c.Conflicts = was.Conflicts;
  c.Notes.assign(was.Notes.begin(), was.Notes.begin() + static_cast<std::ptrdiff_t>(was.linkNotesAt));
  c.AlsoTypes = was.AlsoTypes;
  c.SRs = was.SRs;
  c.Model = was.Model;
  c.Joined = was.Joined;
  c.typeNoteAt = was.typeNoteAt;
  c.linkNotesAt = was.linkNotesAt;
  c.Burst = was.Burst;
  c.BurstSize = was.BurstSize;
  c.OnUnit = was.OnUnit;
  c.MaybeSame = was.MaybeSame;
  c.Center = was.Center;
  c.Different = was.Different;
  c.marksOf = was.marksOf;
  c.markPair = was.markPair;
  c.markCode = was.markCode;
  c.markCentre = was.markCentre;
  // Left as a new case has them: Photos, Videos, Files, Unsaved, Doubts,
  // Checked.
}

using caseRoom = blockRoom<Case>;
using caseBlock = block<Case>;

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
  std::vector<PackedForm> forms;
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
  // The chats, senders and barcodes the messages name, and the identities
  // senders were merged into, each once. Only ever added to: a text no
  // message names any more costs its bytes until a fresh reading.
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
  // The last build's complaint posts and unread candidates, handed on so
  // that the next build only takes out and puts in the messages logged
  // since, with what they were made under. Its posts' texts are the
  // reading's (their senders among the names); the posts of a message
  // logged since point to a form the reading no longer holds, so only their
  // ids may be read.
  struct Lists {
    bool kept = false;  // false while a build has them, and after one failed
    int64_t pos = 0;    // the position of the reading they were made at
    std::vector<BuildPost> posts;
    std::vector<UnreadPost> unreads;
    std::vector<std::pair<int64_t, int64_t>> unreadAt;
    std::map<std::string, std::string> roles;
    std::set<std::string> full;
    std::unordered_map<std::string, std::string> merged;
  } lists;
  // The messages holding a form, by chat (its text among the names); a chat
  // none holds any more is taken out.
  std::unordered_map<const char*, std::pair<std::string_view, int>> formsByChat;
  // Where the builds make their cases, handed from block to block.
  std::shared_ptr<caseRoom> room = std::make_shared<caseRoom>();

  std::string_view name(std::string_view s) {
    if (s.empty()) return {};
    auto it = names.find(s);
    if (it == names.end()) it = names.emplace(s).first;
    return *it;
  }

  void add(int64_t ts, int64_t id, ReadMessage m) {
    erase(id);
    if (!m.forms.empty()) ++formsByChat.try_emplace(m.chat.data(), m.chat, 0).first->second.second;
    timeOf[id] = ts;
    byTime.emplace(std::make_pair(ts, id), std::move(m));
  }

  void erase(int64_t id) {
    auto t = timeOf.find(id);
    if (t == timeOf.end()) return;
    auto m = byTime.find({t->second, id});
    if (m != byTime.end() && !m->second.forms.empty()) {
      if (auto c = formsByChat.find(m->second.chat.data()); c != formsByChat.end() && --c->second.second == 0)
        formsByChat.erase(c);
    }
    if (m != byTime.end()) byTime.erase(m);
    timeOf.erase(t);
  }

  void clear() {
    byTime.clear();
    timeOf.clear();
    formsByChat.clear();
    lists = Lists{};
    names.clear();
    mentions.clear();
    known.clear();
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
  std::vector<std::pair<int64_t, int64_t>> unreadAt;  // of each unread candidate: (send time, message id)
  std::vector<BuildPost> posts;  // complaint posts
  std::map<std::string, std::string> roles;
  std::set<std::string> full;

  std::shared_ptr<Index> ix = std::make_shared<Index>();
  std::vector<std::shared_ptr<Case>> cases;
  CasesByKey byKey;  // keyed by the texts of groups
  PostCases byPost;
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
        r.add(row.ts, row.id, std::move(*row.msg));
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
                      b.text(raw, RawBatch::sender), raw.fromMe, kind != "text", raw.revoked, {}, {}};
        if (read.forms.empty() && read.unread.looks) {
          m.unreads.push_back(
              UnreadPost{raw.id, std::string(m.chat), std::move(read.unread.found), read.unread.others, false});
        }
        m.forms.reserve(read.forms.size());
        for (const auto& f : read.forms) {
          if (!f.Leftover.empty()) {
            auto u = parser.unread(f.Leftover);
            m.unreads.push_back(UnreadPost{raw.id, std::string(m.chat), std::move(u.found), u.others, true});
          }
          m.forms.emplace_back(f);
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

  // The change log as the build's transaction sees it, and the messages it
  // names after the reading's position before the build (read by refresh).
  int64_t logFirst = 0, logLast = 0;
  int64_t loggedFrom = -1;  // the position logged was read from; -1 when it wasn't
  std::vector<int64_t> logged;  // each message once, by id

  // Brings the reading up to the change log: all of it afresh, or only the
  // messages logged since its position.
  Status refresh(Builder::Reading& r) {
    std::string fp = fingerprint();
    // Each end on its own, so that each is one step of the log's key (one
    // query of both would walk the whole log).
    auto span = conn.QueryRow("SELECT COALESCE((SELECT MIN(seq) FROM message_change), 0), "
                              "COALESCE((SELECT MAX(seq) FROM message_change), 0)");
    if (!span) return base::Fail("read the change log", span.error());
    const int64_t first = span->Int(0), last = span->Int(1);
    logFirst = first;
    logLast = last;
    // seq never goes back: a log that ends before the position was emptied,
    // and one that starts past the next entry was pruned beyond it.
    const bool lost = last < r.pos || (last > r.pos && first > r.pos + 1);
    const bool fresh = !r.valid || lost || fp != r.fingerprint;
    r.lastFresh = fresh;
    r.valid = false;
    if (fresh) {
      r.clear();
      if (auto s = readInto(r, "", {}); !s) return base::Fail("read complaint posts", s.error());
    } else if (last > r.pos) {
      std::vector<int64_t>& ids = logged;
      auto s = conn.Each("SELECT DISTINCT message_id FROM message_change WHERE seq > ? ORDER BY message_id",
                         [&](const sqlite::Stmt& st) { ids.push_back(st.Int(0)); }, r.pos);
      if (!s) return base::Fail("read the change log", s.error());
      loggedFrom = r.pos;
      for (int64_t id : ids) {
        r.erase(id);
        r.mentions.erase(id);
        r.known.forget(id);
      }
      s = eachChunk(ids, [&](const std::vector<int64_t>& chunk, const std::string& marks) {
        return readInto(r, " AND message_id IN (" + marks + ")", chunk);
      });
      if (!s) return base::Fail("read complaint posts", s.error());
    } else {
      loggedFrom = r.pos;  // nothing logged since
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

  // Room for the posts of a list and some more, which the next builds' new
  // posts take without moving the list.
  static size_t withRoom(size_t n) { return n + n / 8 + 1024; }

  Status fromReading(Builder::Reading& r) {
    auto s = conn.Each("SELECT identity_id, merged_into FROM identity WHERE merged_into IS NOT NULL",
                       [&](const sqlite::Stmt& st) { merged[st.Text(0)] = st.Text(1); });
    if (!s) return base::Fail("read complaint posts", s.error());
    // The reading keeps each chat and sender once, so what they stand for
    // is looked up once per text.
    std::unordered_map<const char*, bool> complaints;  // by chat
    std::unordered_map<const char*, std::string_view> canonical;  // by sender
    // The message's forms as complaint posts, when its chat is a complaint chat.
    auto formsOf = [&](int64_t id, int64_t ts, const ReadMessage& m, std::vector<BuildPost>& out) {
      if (m.forms.empty()) return;
      auto [c, newChat] = complaints.try_emplace(m.chat.data(), false);
      if (newChat) {
        const std::string chat(m.chat);
        auto role = roles.find(chat);
        c->second = role != roles.end() && role->second == "complaints" && full.contains(chat);
      }
      if (!c->second) return;
      std::string_view sender = "me";
      if (!m.fromMe) {
        auto [it, newSender] = canonical.try_emplace(m.senderID.data(), m.senderID);
        if (newSender) {
          // Among the reading's names, so that a list kept for the next build keeps it.
          if (auto to = merged.find(std::string(m.senderID)); to != merged.end()) it->second = r.name(to->second);
        }
        sender = it->second;
      }
      for (size_t n = 0; n < m.forms.size(); ++n) {
        out.push_back(BuildPost{id, static_cast<int>(n), m.chat, m.stanza, sender, ts, m.forms[n], m.isMedia, m.revoked});
      }
    };
    auto& last = r.lists;
    const bool keep = last.kept && loggedFrom >= 0 && last.pos == loggedFrom && last.roles == roles &&
                      last.full == full && last.merged == merged;
    last.kept = false;  // until this build hands its lists back
    if (!keep) {
      std::vector<BuildPost>().swap(last.posts);
      last.unreads = {};
      last.unreadAt = {};
      posts.reserve(withRoom(r.byTime.size()));
      for (const auto& [at, m] : r.byTime) {
        unreads.insert(unreads.end(), m.unreads.begin(), m.unreads.end());
        unreadAt.insert(unreadAt.end(), m.unreads.size(), at);
        formsOf(at.second, at.first, m, posts);
      }
      return base::Ok();
    }
    // Only the logged messages can have changed: the last build's lists
    // without them, and what they hold now put in at their places.
    auto isLogged = [&](int64_t id) { return std::binary_search(logged.begin(), logged.end(), id); };
    std::vector<BuildPost> add;
    std::vector<std::pair<std::pair<int64_t, int64_t>, const ReadMessage*>> now;  // the logged messages read, in send order
    for (const int64_t id : logged) {
      auto t = r.timeOf.find(id);
      if (t == r.timeOf.end()) continue;
      if (auto m = r.byTime.find({t->second, id}); m != r.byTime.end()) now.emplace_back(m->first, &m->second);
    }
    std::sort(now.begin(), now.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, m] : now) formsOf(at.second, at.first, *m, add);
    auto earlier = [](const BuildPost& a, const BuildPost& b) {
      return std::tie(a.ts, a.id, a.n) < std::tie(b.ts, b.id, b.n);
    };
    {
      std::vector<BuildPost>& was = last.posts;
      // As live capture writes: none of the list's messages logged, and the
      // new posts after its last. They go on at its end where it has room,
      // and every post before keeps its place.
      bool atEnd = was.size() + add.size() <= was.capacity() &&
                   (add.empty() || was.empty() || earlier(was.back(), add.front()));
      for (size_t i = 0; atEnd && i < was.size(); ++i) atEnd = !isLogged(was[i].id);
      if (atEnd) {
        posts = std::move(was);
        for (const auto& p : add) posts.push_back(p);
      } else {
        posts.reserve(withRoom(was.size() + add.size()));
        size_t j = 0;
        for (size_t i = 0; i < was.size(); ++i) {
          if (isLogged(was[i].id)) continue;  // its form may be gone: only its id is read
          while (j < add.size() && earlier(add[j], was[i])) posts.push_back(add[j++]);
          posts.push_back(was[i]);
        }
        while (j < add.size()) posts.push_back(add[j++]);
        std::vector<BuildPost>().swap(was);
      }
    }
    {
      auto& was = last.unreads;
      auto& wasAt = last.unreadAt;
      size_t k = 0;
      auto putNow = [&] {
        const auto& [at, m] = now[k++];
        unreads.insert(unreads.end(), m->unreads.begin(), m->unreads.end());
        unreadAt.insert(unreadAt.end(), m->unreads.size(), at);
      };
      unreads.reserve(was.size());
      for (size_t i = 0; i < was.size(); ++i) {
        if (isLogged(wasAt[i].second)) continue;
        while (k < now.size() && now[k].first < wasAt[i]) putNow();
        unreads.push_back(std::move(was[i]));
        unreadAt.push_back(wasAt[i]);
      }
      while (k < now.size()) putNow();
      was.clear();
      wasAt.clear();
    }
    return base::Ok();
  }

  // Hands this build's lists to the next one, with what they were made under.
  void handOn(Builder::Reading& r) {
    auto& last = r.lists;
    last.posts = std::move(posts);
    last.unreads = std::move(unreads);
    last.unreadAt = std::move(unreadAt);
    last.roles = std::move(roles);
    last.full = std::move(full);
    last.merged = std::move(merged);
    last.pos = r.pos;
    last.kept = true;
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
    for (const auto& [p, counted] : reading.formsByChat) formMessages.emplace(counted.first, counted.second);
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

  // The type a post's problem and details read as, kept with its facts;
  // asked for by the workers that work out the posts' keys.
  std::mutex typing;  // guards the types of facts, and memo while the keys are worked out
  const std::string& formType(const BuildPost& p) {
    postFacts& f = facts[static_cast<size_t>(&p - posts.data())];
    const std::lock_guard lock(typing);
    if (!f.typed) {
      f.type = memo.read(classifier, p.f.Problem(), p.f.Details()).type;
      f.typed = true;
    }
    return f.type;
  }

  std::map<std::string, std::string> alias;   // key b -> key a
  std::map<std::string, std::string> joinOf;  // key b -> "pair:" key
  std::vector<std::string> refused;
  std::unordered_set<std::string_view> decided;  // the keys that pair decisions name, in pairs
  // The posts with an SR under the barcodes that posts without one carry
  // (no other barcode is ever looked up), by the barcode's hash and then in
  // post order; posts of another barcode of the same hash are passed over.
  struct candidate {
    size_t hash = 0;
    const BuildPost* post = nullptr;
    auto operator<=>(const candidate&) const = default;
  };
  std::vector<candidate> pairing;

  std::string follow(std::string k) const {
    for (int i = 0; i < kMaxAliasSteps; ++i) {
      auto it = alias.find(k);
      if (it == alias.end()) break;
      k = it->second;
    }
    return k;
  }

  // What placing reads of each post's own form: kept from the last build
  // for the posts whose messages the log doesn't name since, read for the
  // others. Both lists are in post order.
  std::vector<postFacts> facts;
  // By post: its place among the last build's posts when its facts were
  // kept from there, else kNoPlace.
  static constexpr uint32_t kNoPlace = UINT32_MAX;
  std::vector<uint32_t> lastPost;
  void readFacts(const carried* from) {
    facts.resize(posts.size());
    lastPost.assign(posts.size(), kNoPlace);
    const std::hash<std::string_view> hash;
    size_t j = 0;
    const size_t kept = from != nullptr ? from->facts.size() : 0;
    for (size_t i = 0; i < posts.size(); ++i) {
      const BuildPost& p = posts[i];
      postFacts& to = facts[i];
      const auto at = std::make_tuple(p.ts, p.id, p.n);
      while (j < kept && std::make_tuple(from->facts[j].ts, from->facts[j].id, from->facts[j].n) < at) ++j;
      if (j < kept && std::make_tuple(from->facts[j].ts, from->facts[j].id, from->facts[j].n) == at &&
          !from->changed.contains(p.id)) {
        to = from->facts[j];
        lastPost[i] = static_cast<uint32_t>(j);
        continue;
      }
      to.id = p.id;
      to.ts = p.ts;
      to.n = p.n;
      to.sr = !p.f.SR().empty();
      to.code = p.f.Barcode().size() >= 6;
      to.codeHash = to.code ? hash(p.f.Barcode()) : 0;
      if (to.sr) {
        to.key.assign("sr:").append(p.f.SR());
      } else {
        to.key.assign("msg:").append(p.chat).append("/").append(p.stanza);
        if (p.n >= 1) to.key.append("#").append(std::to_string(p.n + 1));
      }
    }
  }

  void decisions() {
    {
      // The barcodes by their hashes, and the posts with an SR that may
      // pair, from the facts: the forms lie all over the reading.
      std::unordered_set<size_t> wanted;
      for (size_t i = 0; i < posts.size(); ++i) {
        const postFacts& p = facts[i];
        if (!p.code) continue;
        if (p.sr) {
          pairing.push_back(candidate{p.codeHash, &posts[i]});
        } else {
          wanted.insert(p.codeHash);
        }
      }
      std::erase_if(pairing, [&](const candidate& c) { return !wanted.contains(c.hash); });
      // The posts lie in post order, so within a hash they stay in it.
      std::sort(pairing.begin(), pairing.end());
    }
    pairs = loadPairs(conn);
    for (const auto& [text, same] : pairs) {
      const std::string_view t = text;
      const size_t bar = t.find('|');
      decided.insert(t.substr(0, bar));
      if (bar != std::string_view::npos) decided.insert(t.substr(bar + 1));
    }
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
  std::vector<uint32_t> grouped;  // the posts' places, group after group (placed::first, count)

  std::span<const uint32_t> postsOf(const placed& g) const { return {grouped.data() + g.first, g.count}; }

  // The pairing of a post without an SR: the post key it reaches.
  std::string pairKey(const BuildPost& p, const std::string& own, placing& out) {
    const BuildPost* best = nullptr;
    int64_t bestDist = 0;
    std::set<std::string_view> fitting;
    const size_t code = facts[static_cast<size_t>(&p - posts.data())].codeHash;
    for (auto at = std::lower_bound(pairing.begin(), pairing.end(), candidate{code, nullptr});
         at != pairing.end() && at->hash == code; ++at) {
      const BuildPost* c = at->post;
      if (c->f.Barcode() != p.f.Barcode()) continue;
      const bool samePerson = (!c->sender.empty() && c->sender == p.sender) ||
                              (!c->f.ExpertID().empty() && c->f.ExpertID() == p.f.ExpertID());
      if (!samePerson) continue;
      const int64_t dist = c->ts > p.ts ? c->ts - p.ts : p.ts - c->ts;
      if (dist > kPairWindowMS) continue;
      if (decided.contains(own)) {
        auto d = pairs.find("sr:" + std::string(c->f.SR()) + "|" + own);
        if (d == pairs.end()) d = pairs.find(own + "|sr:" + std::string(c->f.SR()));
        if (d != pairs.end() && !d->second) continue;
      }
      bool fits = sameText(c->f.Problem(), p.f.Problem());
      if (!fits) {
        const std::string& t = formType(p);
        fits = t != kNotSorted && t == formType(*c);
      }
      if (!fits) continue;
      fitting.insert(c->f.SR());
      if (best == nullptr || dist < bestDist) {
        best = c;
        bestDist = dist;
      }
    }
    if (best == nullptr) return own;
    out.autoPair = "pair:sr:" + std::string(best->f.SR()) + "|" + own;
    out.twoSR = fitting.size() >= 2;
    return "sr:" + std::string(best->f.SR());
  }

  // Gives every post its case key and gathers the posts by case.
  void assign() {
    const size_t n = posts.size();
    placings.assign(n, placing{});
    // Groups are looked up by their own keys in a table of their places
    // (open addressing, a place + 1 in each slot, 0 for none), so a build
    // makes no node per key; the groups never move, as there are at most as
    // many as posts.
    groups.clear();
    groups.reserve(n);
    size_t slots = 16;
    while (slots < 2 * n) slots <<= 1;
    // Each slot holds its key's hash too, so a probe reads a group's key
    // only when the hashes agree.
    std::vector<std::pair<uint32_t, uint32_t>> table(slots, {0, 0});  // (place + 1, the hash's high half)
    const std::hash<std::string_view> hash;
    auto slotOf = [&](std::string_view key) -> uint32_t& {
      const size_t h = hash(key);
      const auto high = static_cast<uint32_t>(h >> 32);
      size_t at = h & (slots - 1);
      while (table[at].first != 0 && (table[at].second != high || groups[table[at].first - 1].key != key))
        at = (at + 1) & (slots - 1);
      table[at].second = high;
      return table[at].first;
    };
    // A post's key, and what its pairing adds to its case, come of its own
    // facts, the pairing's candidates and the decisions alone, so the posts
    // are shared out in runs among the workers; the groups are then made in
    // post order.
    std::vector<std::string> keys(n);
    auto keysOf = [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        placing& to = placings[i];
        std::string& key = keys[i];
        // A post without an SR is a case of its own, unless it pairs with one.
        key = facts[i].key;
        if (!facts[i].sr && facts[i].code) key = pairKey(posts[i], key, to);
        // Most keys lead nowhere: only those that do are followed.
        if (!alias.empty() && alias.contains(key)) {
          std::string caseKey = follow(key);
          if (caseKey != key) {
            if (auto j = joinOf.find(key); j != joinOf.end()) to.join = j->second;
          }
          key = std::move(caseKey);
        }
      }
    };
    if (n < kPlaceRun) {
      keysOf(0, n);
    } else {
      const size_t runs = (n + kPlaceRun / 4 - 1) / (kPlaceRun / 4);
      shareOut(runs, readWorkers() - 1, [&](size_t r) { keysOf(n * r / runs, n * (r + 1) / runs); });
    }
    for (size_t i = 0; i < n; ++i) {
      placing& to = placings[i];
      uint32_t& slot = slotOf(keys[i]);
      if (slot == 0) {
        groups.push_back(placed{std::move(keys[i]), 0, 0, {}});
        slot = static_cast<uint32_t>(groups.size());
      }
      to.group = slot - 1;
      ++groups[to.group].count;
    }
    uint32_t first = 0;
    for (auto& g : groups) {
      g.first = first;
      first += g.count;
      g.count = 0;
    }
    grouped.resize(n);
    for (size_t i = 0; i < n; ++i) {
      placed& g = groups[placings[i].group];
      grouped[g.first + g.count++] = static_cast<uint32_t>(i);
    }
    for (const auto& text : refused) {
      const std::string a = follow(text.substr(0, text.find('|')));
      if (const uint32_t slot = slotOf(a); slot != 0) addJoin(groups[slot - 1].clashes, Join{"pair:" + text, false, true, 0});
    }
  }

  // Makes a case of its posts, as placing them one after another does.
  void make(const placed& g, Case& c) const {
    const Zone& zone = ComplaintZone();
    for (const uint32_t i : postsOf(g)) {
      const BuildPost& p = posts[i];
      const placing& how = placings[i];
      if (c.Posts.empty()) {
        c.Key = g.key;
        c.Chat = p.chat;
        c.Sender = p.sender;
        c.Reported = p.ts;
        c.Fields = p.f.unpack();
        c.Days = -1;
        c.Evidence.push_back(Link{p.id, "post"});
        for (const auto& u : c.Fields.Unsure) addOnce(c.Notes, u);
      } else {
        c.Evidence.push_back(Link{p.id, "repost"});
        mergeFields(c, p.f.unpack());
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
      if (const std::string_view sr = p.f.SR(); !sr.empty() && std::find(c.SRs.begin(), c.SRs.end(), sr) == c.SRs.end())
        c.SRs.emplace_back(sr);
      c.Posts.push_back(p.id);
    }
    for (const auto& j : g.clashes) addJoin(c.Joined, j);
  }

  // Whether the case the last build made under the group's key came of the
  // same placing: the same posts, none of them changed since, the same
  // first poster, the same joins and notes of the pairing.
  bool samePlacing(const placed& g, const Case& was, const carried& from) const {
    const std::span<const uint32_t> mine = postsOf(g);
    if (was.Posts.size() != mine.size()) return false;
    const BuildPost& first = posts[mine.front()];
    if (was.Reported != first.ts || was.Chat != first.chat || was.Sender != first.sender) return false;
    size_t joins = g.clashes.size();
    for (size_t k = 0; k < mine.size(); ++k) {
      const BuildPost& p = posts[mine[k]];
      const placing& how = placings[mine[k]];
      if (was.Posts[k] != p.id || from.changed.contains(p.id)) return false;
      if (how.twoSR != from.twoSR.contains({p.id, p.n})) return false;
      joins += !how.join.empty() + !how.autoPair.empty();
    }
    if (joins == 0) return was.Joined.empty();
    std::vector<Join> now;
    for (const uint32_t i : mine) {
      const placing& how = placings[i];
      if (!how.join.empty()) addJoin(now, Join{how.join, false, false, posts[i].ts});
      if (!how.autoPair.empty()) addJoin(now, Join{how.autoPair, true, false, posts[i].ts});
    }
    for (const auto& j : g.clashes) addJoin(now, j);
    return now == was.Joined;
  }

  // The groups in key order, as byKey wants them, and in was the last
  // build's case of each group's key. A group whose first post the last
  // build placed too, unchanged since, looks at the case that post went to:
  // when it has the group's key, the group takes that case's place in the
  // last build's order. The others (new keys, and groups whose first post is
  // new or changed) are sorted by key and looked up in the last order, so a
  // build compares the keys of few groups.
  std::vector<uint32_t> byName;
  void keyOrder(const carried* from, std::vector<const Case*>& was) {
    const size_t n = groups.size();
    byName.clear();
    byName.reserve(n);
    auto less = [&](uint32_t x, uint32_t y) { return groups[x].key < groups[y].key; };
    if (from == nullptr) {
      for (uint32_t i = 0; i < n; ++i) byName.push_back(i);
      std::sort(byName.begin(), byName.end(), less);
      return;
    }
    const std::vector<const Case*>& last = from->inOrder;
    std::vector<uint32_t> at(last.size(), kNoPlace);  // by place in the last order: the group of its key
    std::vector<uint32_t> others;
    for (uint32_t g = 0; g < n; ++g) {
      const uint32_t post = lastPost[grouped[groups[g].first]];
      const uint32_t r = post != kNoPlace ? from->placeOf[post] : kNoPlace;
      if (r != kNoPlace && last[r]->Key == groups[g].key) {
        at[r] = g;
        was[g] = last[r];
      } else {
        others.push_back(g);
      }
    }
    std::sort(others.begin(), others.end(), less);
    size_t r = 0;
    for (const uint32_t g : others) {
      const std::string& key = groups[g].key;
      const auto to = static_cast<size_t>(
          std::lower_bound(last.begin(), last.end(), key, [](const auto& c, const std::string& k) { return c->Key < k; }) -
          last.begin());
      for (; r < to; ++r) {
        if (at[r] != kNoPlace) byName.push_back(at[r]);
      }
      if (to < last.size() && last[to]->Key == key) was[g] = last[to];
      byName.push_back(g);
    }
    for (; r < last.size(); ++r) {
      if (at[r] != kNoPlace) byName.push_back(at[r]);
    }
  }

  // Puts every complaint post into its case: a case of the last build whose
  // placing is the same is taken up again as it was before its evidence was
  // linked; any other is made of its posts.
  void place(const carried* from, const std::shared_ptr<caseRoom>& room) {
    assign();
    const size_t n = groups.size();
    cases.reserve(n);
    redo.assign(n, 1);
    std::vector<const Case*> was(n, nullptr);
    keyOrder(from, was);
    auto block = std::make_shared<caseBlock>(n, room);
    // Each case is made (or taken up) of its own posts alone, so the cases
    // are shared out in runs among the workers.
    auto fill = [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const placed& g = groups[i];
        Case& c = block->make(i);
        if (was[i] != nullptr && samePlacing(g, *was[i], *from)) {
          takeUp(*was[i], c);
          redo[i] = 0;
        } else {
          make(g, c);
        }
      }
    };
    if (n < kPlaceRun) {
      fill(0, n);
    } else {
      const size_t runs = (n + kPlaceRun / 4 - 1) / (kPlaceRun / 4);
      shareOut(runs, readWorkers() - 1, [&](size_t r) { fill(n * r / runs, n * (r + 1) / runs); });
    }
    for (size_t i = 0; i < n; ++i) cases.emplace_back(block, &(*block)[i]);
    {
      std::vector<CasesByKey::entry> keyed;
      keyed.reserve(n);
      for (const uint32_t i : byName) keyed.emplace_back(groups[i].key, cases[i]);
      byKey.assign(std::move(keyed));
    }
    // byPost may hold the last build's lists: emptied, filled again, and
    // those of posts gone taken out. The posts go in by message id (a
    // message's forms in their order), each next to the one before.
    for (auto& [id, list] : byPost) list.clear();
    {
      std::vector<std::pair<int64_t, uint32_t>> byID(posts.size());
      for (size_t i = 0; i < posts.size(); ++i) byID[i] = {posts[i].id, static_cast<uint32_t>(i)};
      std::sort(byID.begin(), byID.end());
      auto hint = byPost.begin();
      for (const auto& [id, i] : byID) {
        hint = byPost.try_emplace(hint, id);
        auto& list = hint->second;
        Case* c = cases[placings[i].group].get();
        if (list.empty() || list.back() != c) list.push_back(c);
        ++hint;
      }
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

namespace {
// The single texts of a form, in the order they are packed.
template <typename F>  // Fields or const Fields
auto singleTexts(F& f) {
  return std::array{&f.CSM,       &f.ExpertID, &f.SR,      &f.Barcode, &f.Model,       &f.Warranty,
                    &f.SalesText, &f.FDD,      &f.Corporate, &f.Problem, &f.Details,   &f.SRText,
                    &f.BarcodeText, &f.WarrantyText, &f.Leftover, &f.SalesHow};
}
}  // namespace

PackedForm::PackedForm(const Fields& f) {
  static_assert(std::tuple_size_v<decltype(singleTexts(f))> == kSingle);
  const head h{f.Sold ? f.Sold->time_since_epoch().count() : kNoSale, static_cast<uint32_t>(f.Extra.size()),
               static_cast<uint32_t>(f.Unsure.size())};
  std::vector<std::string_view> all;
  all.reserve(kSingle + f.Extra.size() + f.Unsure.size());
  for (const std::string* t : singleTexts(f)) all.emplace_back(*t);
  for (const auto* list : {&f.Extra, &f.Unsure}) all.insert(all.end(), list->begin(), list->end());
  // A post holds at most kMaxPost bytes, so every place fits in 32 bits.
  auto place = static_cast<uint32_t>(sizeof(head) + (all.size() + 1) * sizeof(uint32_t));
  size_t size = place;
  for (const auto t : all) size += t.size();
  at_ = std::make_unique_for_overwrite<char[]>(size);
  char* p = at_.get();
  std::memcpy(p, &h, sizeof h);
  p += sizeof h;
  std::memcpy(p, &place, sizeof place);
  p += sizeof place;
  for (const auto t : all) {
    place += static_cast<uint32_t>(t.size());
    std::memcpy(p, &place, sizeof place);
    p += sizeof place;
  }
  for (const auto t : all) p = std::copy(t.begin(), t.end(), p);
}

PackedForm::head PackedForm::top() const {
  head h;
  std::memcpy(&h, at_.get(), sizeof h);
  return h;
}

uint32_t PackedForm::place(size_t i) const {
  uint32_t n = 0;
  std::memcpy(&n, at_.get() + sizeof(head) + i * sizeof n, sizeof n);
  return n;
}

std::string_view PackedForm::text(size_t i) const {
  const uint32_t from = place(i);
  return {at_.get() + from, place(i + 1) - from};
}

Fields PackedForm::unpack() const {
  const head h = top();
  Fields f;
  size_t i = 0;
  for (std::string* t : singleTexts(f)) t->assign(text(i++));
  f.Extra.reserve(h.extra);
  for (uint32_t k = 0; k < h.extra; ++k) f.Extra.emplace_back(text(i++));
  f.Unsure.reserve(h.unsure);
  for (uint32_t k = 0; k < h.unsure; ++k) f.Unsure.emplace_back(text(i++));
  if (h.sold != kNoSale) f.Sold = std::chrono::sys_seconds(std::chrono::seconds(h.sold));
  return f;
}

ReadMemo::texts::texts(const views& v, const std::vector<uint32_t>& reading)
    : n{static_cast<uint32_t>(v.problem.size()), static_cast<uint32_t>(v.details.size()),
        static_cast<uint32_t>(v.preferred.size())} {
  const size_t size = v.problem.size() + v.details.size() + v.preferred.size();
  at = std::make_unique_for_overwrite<char[]>(size + reading.size() * sizeof(uint32_t));
  char* p = std::copy(v.problem.begin(), v.problem.end(), at.get());
  p = std::copy(v.details.begin(), v.details.end(), p);
  p = std::copy(v.preferred.begin(), v.preferred.end(), p);
  std::memcpy(p, reading.data(), reading.size() * sizeof(uint32_t));
}

uint32_t ReadMemo::texts::place(size_t i) const {
  uint32_t v = 0;
  std::memcpy(&v, at.get() + n[0] + n[1] + n[2] + i * sizeof(uint32_t), sizeof v);
  return v;
}

uint32_t ReadMemo::place(const std::string& name) {
  auto [it, added] = placeOf_.try_emplace(name, static_cast<uint32_t>(names_.size()));
  if (added) names_.push_back(name);
  return it->second;
}

Reading ReadMemo::read(const Classifier& c, std::string_view problem, std::string_view details,
                       std::string_view preferred) {
  const views v{problem, details, preferred};
  auto it = m_.find(v);
  if (it == m_.end()) {
    const Reading r = c.read(problem, details, preferred);
    std::vector<uint32_t> places{place(r.type), static_cast<uint32_t>(r.words.size()),
                                 static_cast<uint32_t>(r.strong.size()), static_cast<uint32_t>(r.tied.size())};
    for (const auto* list : {&r.words, &r.strong, &r.tied}) {
      for (const auto& s : *list) places.push_back(place(s));
    }
    it = m_.emplace(texts(v, places), 0).first;
  }
  if (it->second != round_) {
    it->second = round_;
    ++asked_;
  }
  const texts& t = it->first;
  Reading out;
  out.type = names_[t.place(0)];
  size_t at = 4;  // the places of the lists' names follow the type and the three counts
  const std::array<std::vector<std::string>*, 3> lists = {&out.words, &out.strong, &out.tied};
  for (size_t l = 0; l < lists.size(); ++l) {
    const size_t count = t.place(1 + l);
    lists[l]->reserve(count);
    for (size_t k = 0; k < count; ++k) lists[l]->push_back(names_[t.place(at++)]);
  }
  return out;
}

void ReadMemo::sweep() {
  // A walk over every reading costs as much as a small build's own work, so
  // it waits until the readings not asked for are as many as those asked for.
  if (m_.size() > 2 * asked_ + 256) std::erase_if(m_, [&](auto& kv) { return kv.second != round_; });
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
  // The cases of the last build may be taken up again when it read the
  // same failure types and rules, and the log still holds every change
  // since.
  carried* from = nullptr;
  if (k_ && k_->last && !r_->lastFresh && k_->fingerprint == r_->memoFingerprint) {
    carried& was = *k_->last;
    was.changed.clear();
    if (b.logLast >= was.pos && (b.logLast == was.pos || b.logFirst <= was.pos + 1)) {
      if (was.pos == b.loggedFrom) {
        // What the reading was brought up with.
        was.changed.insert(b.logged.begin(), b.logged.end());
        from = &was;
      } else {
        auto s = conn.Each("SELECT message_id FROM message_change WHERE seq > ?",
                           [&](const sqlite::Stmt& row) { was.changed.insert(row.Int(0)); }, was.pos);
        if (s) from = &was;
      }
    }
  }
  if (from != nullptr) {
    from->notes = &k_->notes;
    from->oldKeys = &k_->oldKeys;
  }
  b.readFacts(from);
  b.decisions();
  b.byPost = std::move(r_->byPost);
  r_->byPost.clear();
  b.place(from, r_->room);
  // The index's map of keys is made beside the work that follows, which
  // changes the cases but neither their keys nor the case under each key.
  using keyMap = std::map<std::string, std::shared_ptr<const Case>>;
  auto mapKeys = [&byKey = std::as_const(b.byKey)] {
    keyMap m;
    for (const auto& [key, c] : byKey) m.emplace_hint(m.end(), std::string(key), c);  // in key order: at the end
    return m;
  };
  std::future<keyMap> keyed;
  try {
    keyed = std::async(std::launch::async, mapKeys);
  } catch (const std::system_error&) {
    keyed = std::async(std::launch::deferred, mapKeys);
  }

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
  b.ix->ByKey = keyed.get();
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
  kept->last->facts = std::move(b.facts);
  {
    auto& last = *kept->last;
    last.inOrder.reserve(b.byKey.size());
    for (const auto& [key, c] : b.byKey) last.inOrder.push_back(c.get());
    std::vector<uint32_t> placeOfGroup(b.byName.size());
    for (size_t r = 0; r < b.byName.size(); ++r) placeOfGroup[b.byName[r]] = static_cast<uint32_t>(r);
    last.placeOf.resize(b.placings.size());
    for (size_t i = 0; i < b.placings.size(); ++i) last.placeOf[i] = placeOfGroup[b.placings[i].group];
  }
  kept->last->noteCases = std::move(b.noteCases);
  kept->last->marks = std::move(marks);
  k_ = std::move(kept);
  r_->byPost = std::move(b.byPost);
  b.handOn(*r_);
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
  if (k_->last) {
    k_->last->byKey = ix->ByKey;
    // The redone cases in their places of the last order too.
    auto& inOrder = k_->last->inOrder;
    for (const auto& [old, c] : redone) {
      auto at = std::lower_bound(inOrder.begin(), inOrder.end(), c->Key,
                                 [](const auto& x, const std::string& k) { return x->Key < k; });
      if (at != inOrder.end() && *at == old) *at = c.get();
    }
  }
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
