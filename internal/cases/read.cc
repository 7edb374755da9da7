// The reading of the candidate messages: every live message that may hold a
// form or name a case, read into the builder's reading (all of it, or the
// messages the change log names), the complaint chats' forms taken out of it
// as posts, and the chats' roles with the first-run marking of complaint chats.
#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/text.h"
#include "internal/cases/apply.h"
#include "internal/cases/text.h"
#include "internal/store/roles.h"

namespace pel::cases {

namespace {

constexpr size_t kChunk = 400;
// The reading of the messages' texts runs on workers, as many as the machine
// has cores to spare up to this many, each taking batches of this many rows
// (or fewer rows of as many bytes).
constexpr size_t kMaxReadWorkers = 8;
constexpr size_t kReadBatch = 2048;
constexpr size_t kReadBatchBytes = size_t{8} << 20;  // a batch of long texts goes sooner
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

}  // namespace

size_t readWorkers() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 2, kMaxReadWorkers);
}

// Whether a message's text (the body, a line feed, the caption) may hold a
// form: three line feeds (the joining one counts), or a colon with six digits
// in a row (ASCII or Bengali) or three colons in all.
bool mayHoldForm(std::string_view body, std::string_view caption) {
  if (count(body, '\n') + 1 + count(caption, '\n') >= 3) return true;
  const size_t colons = count(body, ':') + count(caption, ':');
  if (colons == 0) return false;
  return colons >= 3 || hasDigitRun(body, 6) || hasDigitRun(caption, 6);
}

Status Pass::readInto(Builder::Reading& r, std::string_view extra, const std::vector<int64_t>& ids) {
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

std::vector<Pass::ReadRow> Pass::readBatch(const RawBatch& b) const {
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
      ReadMessage m{b.text(raw, RawBatch::chat),
                    std::string(b.text(raw, RawBatch::stanza)),
                    b.text(raw, RawBatch::sender),
                    raw.fromMe,
                    kind != "text",
                    raw.revoked,
                    {},
                    {}};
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

std::string inputsFingerprint(const std::vector<Type>& types, const Rules& rules) {
  std::string fp;
  for (const auto& t : types) {
    fp += std::to_string(t.ID) + "\x1F" + t.Name + "\x1F" + detail::Join(t.Words, "\x1D") +
          (t.Deny ? "\x1F"
                    "1"
                  : "\x1F"
                    "0") +
          "\x1E";
  }
  fp += "\x1C";
  for (const auto& f : rules.Fields) fp += f.Key + "\x1F" + detail::Join(f.Names, "\x1D") + "\x1E";
  fp += "\x1C" + detail::Join(rules.PartWords, "\x1D") + "\x1C" + detail::Join(rules.DenyAfter, "\x1D") + "\x1C" +
        detail::Join(rules.DenyBefore, "\x1D");
  return fp;
}

Status Pass::refresh(Builder::Reading& r, const Edit& e) {
  r.lastFresh = e.all;
  r.valid = false;
  if (e.all) {
    r.clear();
    if (auto s = readInto(r, "", {}); !s) return base::Fail("read complaint posts", s.error());
  } else {
    loggedFrom = r.pos;
    logged = e.messages;
    for (int64_t id : logged) {
      r.erase(id);
      r.mentions.erase(id);
      r.known.forget(id);
    }
    auto s = eachChunk(logged, [&](const std::vector<int64_t>& chunk, const std::string& marks) {
      return readInto(r, " AND message_id IN (" + marks + ")", chunk);
    });
    if (!s) return base::Fail("read complaint posts", s.error());
  }
  if (e.logRead) {
    r.pos = e.logLast;
    r.high = e.logHigh;
  }
  r.fingerprint = e.now.fingerprint;
  r.valid = true;
  return base::Ok();
}

Status Pass::fromReading(Builder::Reading& r) {
  // The reading keeps each chat and sender once, so what they stand for
  // is looked up once per text.
  std::unordered_map<const char*, bool> complaints;             // by chat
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
  std::vector<std::pair<std::pair<int64_t, int64_t>, const ReadMessage*>>
      now;  // the logged messages read, in send order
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
    bool atEnd =
        was.size() + add.size() <= was.capacity() && (add.empty() || was.empty() || earlier(was.back(), add.front()));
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

void Pass::handOn(Builder::Reading& r) {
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

Status Pass::chats(const Builder::Reading& reading) {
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
  return std::array{&f.CSM,         &f.ExpertID,     &f.SR,        &f.Barcode, &f.Model,   &f.Warranty,
                    &f.SalesText,   &f.FDD,          &f.Corporate, &f.Problem, &f.Details, &f.SRText,
                    &f.BarcodeText, &f.WarrantyText, &f.Leftover,  &f.SalesHow};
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

}  // namespace pel::cases
