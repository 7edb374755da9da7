#include "internal/importexport/write.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "internal/base/json.h"
#include "internal/base/unicode.h"
#include "internal/importexport/dateorder.h"
#include "internal/importexport/keys.h"
#include "internal/importexport/lines.h"
#include "internal/importexport/naming.h"
#include "internal/importexport/report.h"
#include "internal/store/chats.h"
#include "internal/store/gaps.h"
#include "internal/store/keep.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/raw.h"
#include "internal/store/reconcile.h"
#include "internal/store/vault.h"

namespace pel::importexport {
namespace {

constexpr int64_t kProgressEvery = 500;
constexpr size_t kEvidenceLines = 10;
constexpr std::string_view kPhoneServer = "@s.whatsapp.net";

std::string_view lastElement(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

base::Json firstLines(std::span<const std::string> a, std::span<const std::string> b = {}) {
  base::Json out = base::Json::array();
  for (auto list : {a, b}) {
    for (const auto& l : list) {
      if (out.size() == kEvidenceLines) return out;
      out.push_back(l);
    }
  }
  return out;
}

// The person behind a sender written as a phone number without its country
// code. The digits alone say little: the same national number is another
// person on a phone of another country. So a holder of the address is taken
// only when it is this chat's sender of that name; otherwise the sender is a
// person of their own, and the address stays with its holder.
Result<std::string> nationalSender(store::Tx& tx, std::string_view addr, std::string_view name, std::string_view chatID,
                                   std::string_view source, int64_t ts) {
  auto& c = tx.Conn();
  auto known = c.QueryText(
      "SELECT COALESCE(i.merged_into, i.identity_id) FROM identity_name n JOIN identity i ON "
      "i.identity_id=n.identity_id WHERE n.name_type='export_name' AND n.name=? AND n.chat_id=? LIMIT 1",
      name, chatID);
  if (known) return *known;
  if (!known.error().Is(store::kNoRows)) return std::unexpected(known.error());
  auto held =
      c.QueryInt("SELECT COUNT(*) FROM identity_address WHERE addr_type='pn' AND address=? AND valid_to IS NULL", addr);
  if (!held) return std::unexpected(held.error());
  if (*held == 0) return store::ResolveIdentity(tx, store::kAddrPN, addr, source, ts);
  std::string id = store::newID();
  if (auto s = c.Exec("INSERT INTO identity(identity_id, kind, created_at) VALUES(?, 'unknown', ?)", id, tx.Now); !s) {
    return std::unexpected(s.error());
  }
  return id;
}

// Copies the export's attachments into the vault on a few threads at once,
// so that the disk's syncs of one file overlap those of the others. The
// messages take the outcomes in their own order; what is stored, counted and
// reported is what copying each file at its message would give.
class mediaCopier {
 public:
  mediaCopier(const base::Context& ctx, const Bundle& bundle, const Entries& all, store::VaultClaim& claim,
              std::filesystem::path dir, const std::function<void(const Progress&)>& progress)
      : ctx_(ctx), claim_(claim), dir_(std::move(dir)), progress_(progress) {
    for (size_t i = 0; i < all.size(); ++i) {
      const Entry& e = all[i];
      if (e.System || !isMediaKind(e.Kind) || e.Attachment.empty()) continue;
      auto it = bundle.media.find(base::ToLower(e.Attachment));
      if (it == bundle.media.end()) continue;
      jobs_.push_back({&it->second, mimeForExt(e.Attachment)});
      entries.push_back(i);
    }
    outcomes.resize(jobs_.size());
  }

  std::vector<size_t> entries;                 // the entries copied for, in order
  std::vector<MediaCopies::Outcome> outcomes;  // one per entry of entries

  // Copies on the workers; reports progress on the caller's thread.
  Status run() {
    const auto total = static_cast<int64_t>(jobs_.size());
    if (progress_ && total > 0) progress_(Progress{"copying", 0, total});
    std::vector<std::thread> workers;
    const size_t n = std::min(jobs_.size(), kThreads);
    for (size_t t = 0; t < n; ++t) workers.emplace_back([this] { work(); });
    {
      std::unique_lock lock(mu_);
      for (size_t told = 0;;) {
        cv_.wait(lock, [&] { return ended_ == n || done_ >= told + kProgressFiles; });
        if (ended_ == n) break;
        told = done_;
        if (!progress_) continue;
        lock.unlock();
        progress_(Progress{"copying", static_cast<int64_t>(told), total});
        lock.lock();
      }
    }
    for (auto& w : workers) w.join();
    return failed_ ? Status(std::unexpected(*failed_)) : Status();
  }

 private:
  // Files in copy at once.
  static constexpr size_t kThreads = 8;
  static constexpr size_t kProgressFiles = 50;

  struct job {
    const Opener* open;
    std::string mime;
  };

  void work() {
    for (;;) {
      size_t k = 0;
      {
        std::lock_guard lock(mu_);
        if (!failed_ && next_ < jobs_.size()) {
          if (auto e = ctx_.Err(); !e) failed_ = e.error();
        }
        if (failed_ || next_ >= jobs_.size()) {
          ++ended_;
          cv_.notify_all();
          return;
        }
        k = next_++;
      }
      MediaCopies::Outcome got;
      Status room = copy(jobs_[k], got);
      std::lock_guard lock(mu_);
      // A drive too full ends the import at this file: nothing after it is copied.
      if (!room && !failed_) failed_ = room.error();
      if (room) outcomes[k] = std::move(got);
      ++done_;
      cv_.notify_all();
    }
  }

  Status copy(const job& j, MediaCopies::Outcome& out) {
    {
      std::lock_guard lock(roomMu_);  // the free-space probe is called one at a time
      if (auto room = checkRoom(dir_, 0); !room) return room;
    }
    auto reader = (*j.open)();
    if (!reader) {
      out.failed = reader.error();
      return {};
    }
    FileReader& f = **reader;
    auto put = claim_.Put([&f](char* buf, size_t n) { return f.Read(buf, n); }, "", j.mime);
    reader->reset();
    if (!put) {
      out.failed = put.error();
    } else {
      out.stored = std::move(*put);
    }
    return {};
  }

  const base::Context& ctx_;
  store::VaultClaim& claim_;
  const std::filesystem::path dir_;  // on the archive's drive
  const std::function<void(const Progress&)>& progress_;
  std::vector<job> jobs_;
  // mu_ guards next_, done_, ended_, failed_ and outcomes; cv_ tells of done_
  // and ended_.
  std::mutex mu_, roomMu_;
  std::condition_variable cv_;
  size_t next_ = 0;   // the next job to start
  size_t done_ = 0;   // jobs copied
  size_t ended_ = 0;  // workers ended
  std::optional<base::Error> failed_;
};

class importWriter {
 public:
  importWriter(store::Tx& tx, const WriteInput& in, ImportResult& r) : tx_(tx), in_(in), r_(r) {}

  Status run();

 private:
  Status appendRaws();
  Status entry(size_t i);
  Status notice(const Entry& e);
  Status message(size_t i, const Entry& e, std::string_view key);
  Result<std::string> sender(const Entry& e, int64_t ts);
  Status media(size_t i, const Entry& e, store::Media& md);
  Status reconcileMinutes();
  Status noteGaps();
  Status closingGaps();
  void progress(int64_t done) const {
    if (in_.progress) in_.progress(Progress{"writing", done, static_cast<int64_t>(in_.entries.size())});
  }

  store::Tx& tx_;
  const WriteInput& in_;
  ImportResult& r_;
  int64_t txtRaw_ = 0, mdRaw_ = 0;
  std::string source_;  // the chat source: export_txt or export_md
  int64_t chatRaw_ = 0;
  std::string chat_;  // the resolved chat of notices and gaps
  std::string owner_;
  bool haveTimes_ = false;
  bool created_ = false;  // a notice says the group was made
  size_t copied_ = 0;     // outcomes of in_.media taken
  // The minutes (and directions) the messages went into, with the rows this
  // import added to each, to be reconciled with live copies once each.
  struct minute {
    int64_t start = 0;
    bool fromMe = false;
    int64_t inserted = 0;
  };
  std::vector<minute> minutes_;
};

Status importWriter::run() {
  auto& c = tx_.Conn();
  // Every failure below ends the import and rolls all of it back, so no
  // step needs a savepoint of its own.
  store::Tx::WholeWrite whole(tx_);
  progress(0);
  if (auto s = c.Exec("INSERT INTO import_run(kind,path,started_at) VALUES('export',?,?)", in_.path, tx_.Now); !s) {
    return s;
  }
  const int64_t runID = c.LastInsertId();
  if (auto s = appendRaws(); !s) return s;
  const int64_t firstMS = in_.entries.empty() ? 0 : entryMS(in_.entries.front());
  if (auto s = store::UpsertChat(tx_, in_.chatID, in_.chatType, in_.name, source_, firstMS); !s) return s;
  if (auto s = store::SetChatKeep(tx_, in_.chatID, store::kKeepFull, "export"); !s) return s;
  if (auto s = store::KeepWithExport(tx_, in_.chatID); !s) return s;
  const std::string madeUpKey = "made_up_name:" + in_.chatID;
  auto made = in_.madeUp ? c.Exec("INSERT INTO meta(key,value) VALUES(?, '1') ON CONFLICT(key) DO NOTHING", madeUpKey)
                         : c.Exec("DELETE FROM meta WHERE key=?", madeUpKey);
  if (!made) return made;
  chat_ = store::ResolveChat(tx_, in_.chatID);
  auto owner = store::SelfIdentity(tx_);
  if (!owner) return std::unexpected(owner.error());
  owner_ = *owner;

  for (size_t i = 0; i < in_.entries.size(); ++i) {
    if (auto s = entry(i); !s) return s;
    if ((i + 1) % kProgressEvery == 0) {
      // A job asked to stop ends here; the caller's Write rolls it all back.
      if (auto s = in_.ctx.Err(); !s) return s;
      progress(static_cast<int64_t>(i + 1));
    }
  }
  if (auto s = reconcileMinutes(); !s) return s;
  progress(static_cast<int64_t>(in_.entries.size()));

  if (r_.MediaMissing > 0) {
    const base::Json ev = {{"count", r_.MediaMissing}, {"why", "the export carries no media files"}};
    if (auto s = store::OpenGap(tx_, chat_, "media_missing", "export", ev, "open"); !s) return s;
  }
  if (auto s = noteGaps(); !s) return s;
  if (in_.bundle->txt) {
    if (auto s = keepOrder(tx_, in_.chatID, chat_, in_.fileName, r_); !s) return s;
  }
  if (auto s = closingGaps(); !s) return s;
  for (int64_t raw : {txtRaw_, mdRaw_}) {
    if (raw == 0) continue;
    if (auto s = store::MarkNormalized(tx_, raw); !s) return s;
  }
  return c.Exec("UPDATE import_run SET finished_at=?, stats=? WHERE run_id=?", store::NowMS(), ResultJSON(r_, in_.loc),
                runID);
}

Status importWriter::appendRaws() {
  const Bundle& b = *in_.bundle;
  for (auto [src, raw] : {std::pair{&b.txt, &txtRaw_}, std::pair{&b.md, &mdRaw_}}) {
    if (!*src) continue;
    const std::string& name = (*src)->name;
    const bool md = base::ToLower(name).ends_with(".md");
    auto id = store::AppendRaw(tx_, md ? "export_md" : "export_txt", "export_file:" + std::string(lastElement(name)),
                               (*src)->data);
    if (!id) return std::unexpected(id.error());
    *raw = *id;
  }
  source_ = b.txt ? "export_txt" : "export_md";
  chatRaw_ = b.txt ? txtRaw_ : mdRaw_;
  return {};
}

Status importWriter::entry(size_t i) {
  const Entry& e = in_.entries[i];
  if (!haveTimes_ || e.Time < r_.From) r_.From = e.Time;
  if (!haveTimes_ || e.Time > r_.To) r_.To = e.Time;
  haveTimes_ = true;
  return e.System ? notice(e) : message(i, e, in_.keys[i]);
}

Status importWriter::notice(const Entry& e) {
  ++r_.System;
  const std::string low = base::ToLower(e.Body);
  if (contains(low, "created group") || contains(low, "created this group") || contains(low, "গ্রুপ তৈরি")) {
    created_ = true;
  }
  if (e.Body.empty() || e.Body == "[System notification]") return {};
  return store::AddChatEvent(tx_, chat_, systemType(low), {}, {}, entryMS(e), e.Body, chatRaw_);
}

Result<std::string> importWriter::sender(const Entry& e, int64_t ts) {
  const std::string_view name = e.Sender;
  Result<std::string> id;
  if (const std::string addr = phoneJID(name); addr.empty()) {
    id = store::ResolveIdentity(tx_, store::kAddrExportName, name, source_, ts);
  } else if (trimSpace(name).starts_with('+')) {
    id = store::ResolveIdentity(tx_, store::kAddrPN, addr, source_, ts);
  } else {
    id = nationalSender(tx_, addr, name, in_.chatID, source_, ts);
  }
  if (!id) return id;
  if (auto s = store::AddName(tx_, *id, store::kAddrExportName, name, in_.chatID, ts); !s) {
    return std::unexpected(s.error());
  }
  return id;
}

Status importWriter::message(size_t i, const Entry& e, std::string_view key) {
  const int64_t ts = entryMS(e);
  store::Message m;
  m.ChatID = in_.chatID;
  if (e.Sender == "You") {
    m.FromMe = true;
    m.SenderIdentityID = owner_;
  } else {
    auto id = sender(e, ts);
    if (!id) return std::unexpected(id.error());
    m.SenderIdentityID = *id;
  }
  m.SenderAddr = e.Sender;
  m.Kind = e.Kind;
  m.TsSent = ts;
  m.TsPrecision = e.Precision;
  m.Body = e.Body;
  m.IsForwarded = e.Forwarded;
  m.QuotedSenderAddr = e.QuoteFrom;
  m.QuotedPreview = e.QuoteText;
  if (!e.QuoteText.empty() || !e.QuoteFrom.empty()) ++r_.Quotes;
  m.Mentions = mentions(e.Body);
  if (e.Kind == "revoked") {
    m.DeletedMarker = true;
    m.Body.clear();
    ++r_.Deleted;
  }
  if (isMediaKind(e.Kind)) {
    ++r_.Media;
    store::Media md;
    if (auto s = media(i, e, md); !s) return s;
    m.Media = std::move(md);
  }
  m.Source = source_;
  m.RawID = chatRaw_;
  m.ExportKey = key;
  m.ReconcileLater = true;
  auto up = store::UpsertMessage(tx_, m);
  if (!up) return std::unexpected(up.error());
  ++(up->created ? r_.Inserted : r_.Merged);
  // Entries come mostly in time order, so a minute is noted once per run.
  const int64_t start = store::bucketStart(ts);
  if (minutes_.empty() || minutes_.back().start != start || minutes_.back().fromMe != m.FromMe)
    minutes_.push_back({start, m.FromMe, 0});
  if (up->created) ++minutes_.back().inserted;
  return {};
}

Status importWriter::reconcileMinutes() {
  std::sort(minutes_.begin(), minutes_.end(),
            [](const minute& a, const minute& b) { return std::tie(a.start, a.fromMe) < std::tie(b.start, b.fromMe); });
  for (size_t i = 0, n = 0; i < minutes_.size(); ++n) {
    if (n % kProgressEvery == 0) {
      if (auto s = in_.ctx.Err(); !s) return s;
    }
    minute at = minutes_[i];
    for (++i; i < minutes_.size() && minutes_[i].start == at.start && minutes_[i].fromMe == at.fromMe; ++i)
      at.inserted += minutes_[i].inserted;
    auto merged = store::reconcileBucket(tx_, chat_, at.fromMe, at.start);
    if (!merged) return std::unexpected(merged.error());
    // Rows this import added that went into their live copies count as merged.
    const int64_t absorbed = std::min(*merged, at.inserted);
    r_.Inserted -= absorbed;
    r_.Merged += absorbed;
  }
  std::vector<minute>().swap(minutes_);
  return {};
}

Status importWriter::media(size_t i, const Entry& e, store::Media& md) {
  const std::string_view k = e.Kind;
  md.MediaType = k == "gif" ? "video" : k == "ptt" ? "audio" : k == "media" ? "" : k;
  md.IsPTT = k == "ptt";
  md.FileName = e.FileTitle;
  if (!e.Attachment.empty()) {
    md.FileName = firstNonEmpty({e.FileTitle, e.Attachment});
    md.Mime = mimeForExt(e.Attachment);
    if (const MediaCopies::Outcome* copied = in_.media ? in_.media->take(i, copied_) : nullptr) {
      if (copied->failed) {
        const base::Error& err = *copied->failed;
        md.FetchStatus = store::kFetchUnreadable;
        md.FetchError = err.Message();
        const auto name = in_.bundle->names.find(base::ToLower(e.Attachment));
        r_.MediaFailed.push_back((name != in_.bundle->names.end() ? name->second : std::string(e.Attachment)) + ": " +
                                 err.Message());
      } else {
        const store::Stored& put = copied->stored;
        if (auto s = store::RegisterObject(tx_, put.sha256, put.size_bytes, md.Mime, put.rel_path); !s) return s;
        md.StoredSHA = put.sha256;
        ++r_.MediaStored;
      }
    }
  }
  if (md.StoredSHA.empty() && md.FetchStatus.empty()) {
    md.FetchStatus = store::kFetchMissingExport;
    ++r_.MediaMissing;
  }
  return {};
}

Status importWriter::noteGaps() {
  const std::string& file = in_.fileName;
  if (const auto& l = r_.KeptAsText; !l.empty()) {
    const base::Json ev = {{"count", l.size()}, {"file", file}, {"lines", firstLines(l)}};
    if (auto s = store::OpenGap(tx_, chat_, "export_kept_as_text", file, ev, "open"); !s) return s;
  }
  if (const auto& l = r_.Backwards; !l.empty()) {
    const base::Json ev = {{"count", l.size()}, {"file", file}, {"lines", firstLines(l)}};
    if (auto s = store::OpenGap(tx_, chat_, "export_times_backwards", file, ev, "open"); !s) return s;
  }
  if (const size_t n = r_.Unread.size() + r_.Markers.size(); n > 0) {
    const base::Json ev = {{"count", n}, {"file", file}, {"lines", firstLines(r_.Unread, r_.Markers)}};
    if (auto s = store::OpenGap(tx_, chat_, "export_unread", file, ev, "open"); !s) return s;
  }
  if (!r_.SameNameAs.empty()) {
    std::string otherName;
    if (auto n = tx_.Conn().QueryText("SELECT COALESCE(name,'') FROM chat WHERE chat_id=?",
                                      store::ResolveChat(tx_, r_.SameNameAs))) {
      otherName = *n;
    }
    const base::Json ev = {{"other", r_.SameNameAs}, {"otherName", otherName}, {"why", r_.SameNameWhy}, {"file", file}};
    if (auto s = store::OpenGap(tx_, chat_, "same_name_chat", r_.SameNameAs, ev, "open"); !s) return s;
  }
  return {};
}

Status importWriter::closingGaps() {
  std::set<std::string> named;
  for (const Entry& e : in_.entries) {
    if (!e.Attachment.empty()) named.insert(base::ToLower(e.Attachment));
  }
  for (const auto& [key, name] : in_.bundle->names) {
    if (named.contains(key) || key.ends_with(".ds_store") || key.starts_with('.')) continue;
    r_.Unmentioned.push_back(name);
  }
  std::sort(r_.Unmentioned.begin(), r_.Unmentioned.end());
  if (!r_.Unmentioned.empty()) {
    const base::Json ev = {{"count", r_.Unmentioned.size()}, {"files", r_.Unmentioned}};
    if (auto s = store::OpenGap(tx_, chat_, "files_not_in_chat", "export", ev, "open"); !s) return s;
  }
  if (r_.Deleted > 0) {
    const base::Json ev = {{"count", r_.Deleted}};
    if (auto s = store::OpenGap(tx_, chat_, "deleted_before_capture", "export", ev, "unrecoverable"); !s) return s;
  }
  if (!created_) {
    const base::Json ev = {{"first_message", rfc3339(r_.From, in_.loc)}};
    if (auto s = store::OpenGap(tx_, chat_, "history_start_unknown", "export", ev, "open"); !s) return s;
  }
  return {};
}

}  // namespace

Status writeImport(store::Tx& tx, const WriteInput& in, ImportResult* r) { return importWriter(tx, in, *r).run(); }

Result<MediaCopies> copyMedia(const base::Context& ctx, const Bundle& bundle, const Entries& entries,
                              store::VaultClaim& claim, const std::filesystem::path& dir,
                              const std::function<void(const Progress&)>& progress) {
  mediaCopier copier(ctx, bundle, entries, claim, dir, progress);
  if (auto s = copier.run(); !s) return std::unexpected(s.error());
  MediaCopies out;
  out.entries_ = std::move(copier.entries);
  out.outcomes_ = std::move(copier.outcomes);
  return out;
}

const MediaCopies::Outcome* MediaCopies::take(size_t entry, size_t& next) const {
  if (next >= entries_.size() || entries_[next] != entry) return nullptr;
  return &outcomes_[next++];
}

std::string_view systemType(std::string_view t) {
  if (contains(t, " added ")) return "add";
  if (contains(t, " removed ")) return "remove";
  if (contains(t, " left")) return "leave";
  if (contains(t, "joined")) return "join";
  if (contains(t, "changed the subject") || contains(t, "changed the group name")) return "subject";
  return "system_text";
}

std::string phoneJID(std::string_view name) {
  static const RE2 phoneLike(R"re(^\+?[\d\s\-()]{7,}$)re");
  if (!RE2::FullMatch(name, phoneLike)) return {};
  std::string digits;
  for (char c : name) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() <= 6) return {};
  return digits + std::string(kPhoneServer);
}

std::string mimeForExt(std::string_view fileName) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},
      {"3gp", "video/3gpp"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"opus", "audio/ogg"},
      {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"mp3", "audio/mpeg"},
      {"aac", "audio/aac"},
      {"amr", "audio/amr"},
      {"wav", "audio/wav"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"vcf", "text/vcard"},
      {"zip", "application/zip"},
      {"apk", "application/vnd.android.package-archive"},
  };
  const std::string_view last = lastElement(fileName);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::AsciiLower(last.substr(dot + 1));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string() : std::string(it->second);
}

DiskFreeFn& diskFreeProbe() {
  static DiskFreeFn probe = [](const std::filesystem::path& p) { return store::DiskFree(p); };
  return probe;
}

Status checkRoom(const std::filesystem::path& dir, uint64_t need) {
  auto space = diskFreeProbe()(dir);
  if (!space || space->free >= kFreeFloor + need) return {};
  return base::Fail(base::Error(
      ErrLowDisk, fmt::format("{}: {} MiB free on the archive's drive, and an import leaves at least {} MiB; free "
                              "some space and bring the export in again",
                              ErrLowDisk.text, space->free >> 20, (kFreeFloor + need) >> 20)));
}

}  // namespace pel::importexport
