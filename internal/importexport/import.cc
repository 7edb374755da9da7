// The import driver: gather, read, find or name the chat, check the date
// order against the archive's memory, then write everything in one Write.

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "internal/importexport/collect.h"
#include "internal/importexport/dateorder.h"
#include "internal/importexport/importexport.h"
#include "internal/importexport/internal.h"
#include "internal/importexport/keys.h"
#include "internal/importexport/lines.h"
#include "internal/importexport/naming.h"
#include "internal/importexport/report.h"
#include "internal/importexport/txt.h"
#include "internal/importexport/write.h"
#include "internal/store/chats.h"
#include "internal/store/gaps.h"
#include "internal/store/vault.h"

namespace pel::importexport {
namespace {

std::string lastElementOf(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const size_t sep = p.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

// A reading that failed on its dates; a text too large to read is told as it
// is.
base::Error datesUnreadable(const base::Error& cause) {
  if (cause.Is(kTooLarge)) return cause;
  return base::Error(ErrDatesUnreadable, std::string(ErrDatesUnreadable.text) + ": " + cause.Message());
}

// The refusal of a chat text without messages. A text with lines in it names
// the first one that isn't a message's head, so that a long file shows why.
base::Error noMessages(std::optional<std::string_view> txt) {
  size_t number = 0;
  for (std::string_view rest = txt.value_or(""); !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++number;
    if (shortText(line).empty() || isTxtHead(line)) continue;
    return base::Error(ErrNoMessages, fmt::format("{}: the first line it couldn't read (line {}) says \u201c{}\u201d",
                                                  ErrNoMessages.text, number, shortText(line)));
  }
  return base::Error(ErrNoMessages);
}

// One reading of the chat texts.
struct Reading {
  Entries entries;
  std::string title;
  Notes notes;
};

class importer {
 public:
  importer(const base::Context& ctx, store::DB& db, const std::filesystem::path& path, Options opts)
      : ctx_(ctx), db_(db), path_(path), opts_(std::move(opts)) {}

  Result<ImportResult> run();

 private:
  void progress(std::string_view stage, int64_t done = 0, int64_t total = 0) const {
    if (opts_.OnProgress) opts_.OnProgress(Progress{stage, done, total});
  }
  Result<Reading> read(std::string_view order, bool force);
  void take(Reading r) {
    entries_ = std::move(r.entries);
    title_ = std::move(r.title);
    notes_ = std::move(r.notes);
    keys_ = keyTable(entries_);
  }
  FoundChat search(const Entries& entries, const Keys& keys) {
    return findChat(ctx_, db_, entries, keys, idFromName_, name_);
  }
  Status otherReading();
  Status storedReading();
  Status rereadOrder(const std::string& order, const DateRecord& rec);
  base::Error orderConflict(const std::string& chatID, const DateRecord& rec);
  void nameChat();

  const base::Context& ctx_;
  store::DB& db_;
  std::filesystem::path path_;
  Options opts_;
  Location loc_ = nullptr;
  Bundle bundle_;
  // What the entries point into: the decoded chat texts and the texts the
  // readers built, for every reading.
  // The chat texts: views into the bundle's bytes, or into the converted
  // texts when the files are UTF-16.
  std::optional<std::string_view> txt_;
  std::string_view mdText_;
  std::string txtConverted_, mdConverted_;
  TextStore texts_;
  std::optional<Reading> md_;  // the .md, read once
  ImportResult r_;

  Entries entries_;
  std::string title_;
  Notes notes_;
  Keys keys_;
  std::string name_, fileName_, idFromName_;
  bool namedPresent_ = false;
  FoundChat found_;
  bool matched_ = false;
  std::string chatID_;
  bool madeUp_ = false;
};

Result<Reading> importer::read(std::string_view order, bool force) {
  Reading out;
  // Beside a .txt, the .md lends only its title and its quotes: its notes
  // describe lines that are not the ones brought in.
  if (md_) out.title = md_->title;
  if (txt_) {
    auto e = ParseTxtNotes(*txt_, loc_, order, opts_.Now, force, out.notes, texts_);
    if (!e) return std::unexpected(e.error());
    out.entries = std::move(*e);
    if (md_ && !md_->entries.empty()) {
      if (auto s = attachQuotes(out.entries, md_->entries); !s) return std::unexpected(s.error());
    }
  } else if (md_) {
    out.entries = md_->entries;
    out.notes = md_->notes;
  }
  return out;
}

Result<ImportResult> importer::run() {
  // A name of white space alone names nothing; taken as given it would force
  // the export into a chat named after the file or title, unchecked.
  opts_.Chat = std::string(trimSpace(opts_.Chat));
  loc_ = opts_.Location ? opts_.Location : LocalLocation();
  progress("reading");
  auto b = collect(path_);
  if (!b) return std::unexpected(b.error());
  // A stop asked for before the write ends the import between its steps:
  // nothing of it is in the archive yet.
  if (auto s = ctx_.Err(); !s) return std::unexpected(s.error());
  bundle_ = std::move(*b);
  if (!bundle_.txt && !bundle_.md) {
    return base::Fail(base::Error(kNoChatText, fmt::format("{} in {}", kNoChatText.text, pathText(path_))));
  }
  r_.TimeZone = tzName(opts_.Location);
  if (bundle_.md) {
    Reading m;
    mdText_ = decodedText(bundle_.md->data, mdConverted_);
    auto chat = ParseMarkdownNotes(mdText_, loc_, m.notes, texts_);
    m.title = std::move(chat.title);
    m.entries = std::move(chat.entries);
    md_ = std::move(m);
  }
  if (bundle_.txt) txt_ = decodedText(bundle_.txt->data, txtConverted_);
  {
    auto first = read(opts_.Dates, false);
    if (auto s = ctx_.Err(); !s) return std::unexpected(s.error());
    if (!first) return base::Fail(datesUnreadable(first.error()));
    take(std::move(*first));
  }
  if (auto s = ctx_.Err(); !s) return std::unexpected(s.error());
  if (bundle_.md) r_.Files.push_back(bundle_.md->name);
  if (bundle_.txt) r_.Files.push_back(bundle_.txt->name);
  if (std::none_of(std::as_const(entries_).begin(), std::as_const(entries_).end(),
                   [](const Entry& e) { return !e.System; })) {
    return base::Fail(noMessages(txt_));
  }

  const std::string given =
      opts_.FileName.empty() || trimSpace(opts_.FileName).empty() ? pathText(path_) : opts_.FileName;
  name_ = firstNonEmpty({opts_.Chat, title_, nameFromFile(given)});
  fileName_ = lastElementOf(given);
  idFromName_ = name_.empty() ? std::string() : "export:" + slug(name_);
  namedPresent_ = !opts_.Chat.empty() && chatExists(ctx_, db_, idFromName_);
  if (namedPresent_) {
    // The caller's chat is taken whatever a search would find.
    found_ = {idFromName_, name_};
    matched_ = contentMatches(ctx_, db_, idFromName_, entries_, keys_);
  } else {
    found_ = search(entries_, keys_);
    matched_ = !found_.id.empty();
  }

  if (auto s = ctx_.Err(); !s) return std::unexpected(s.error());
  if (bundle_.txt) {
    if (auto s = otherReading(); !s) return std::unexpected(s.error());
    if (auto s = ctx_.Err(); !s) return std::unexpected(s.error());
    if (auto s = storedReading(); !s) return std::unexpected(s.error());
  }
  if (auto s = ctx_.Err(); !s) return std::unexpected(s.error());
  nameChat();

  const char* chatType = isGroup(entries_) ? "group" : "individual";
  r_.DateOrder = notes_.DateOrder;
  r_.DateGuessed = notes_.DateGuessed;
  r_.DateWhy = notes_.DateWhy;
  r_.KeptAsText = notes_.KeptAsText;
  r_.Backwards = notes_.Backwards;
  r_.Unread = notes_.Unread;
  r_.Markers = notes_.Markers;
  r_.ChatName = name_;
  r_.ChatID = chatID_;
  r_.Entries = static_cast<int64_t>(entries_.size());

  // The raw log takes the chat texts whole; media are checked one by one.
  const uint64_t textBytes = (bundle_.txt ? bundle_.txt->data.size() : 0) + (bundle_.md ? bundle_.md->data.size() : 0);
  if (auto s = checkRoom(db_.Dir, textBytes); !s) return std::unexpected(s.error());

  // The attachments go into the vault now, outside the archive's write lock;
  // the claim takes them out again unless the write records them.
  auto claim = store::VaultClaim::Make(db_);
  if (!claim) return std::unexpected(claim.error());
  auto media = copyMedia(ctx_, bundle_, entries_, **claim, db_.Dir, opts_.OnProgress);
  if (!media) return std::unexpected(media.error());

  // A folder brought in under a file's name (an upload's folder, named by its
  // chat file) is recorded as that file in it, so its run is named like a zip's.
  std::error_code dirErr;
  const bool namedFolder = given != pathText(path_) && std::filesystem::is_directory(path_, dirErr);
  const WriteInput in{.path = namedFolder ? pathText(path_ / fileName_) : pathText(path_),
                      .bundle = &bundle_,
                      .media = &*media,
                      .entries = entries_,
                      .keys = keys_,
                      .chatID = chatID_,
                      .chatType = chatType,
                      .name = name_,
                      .madeUp = madeUp_,
                      .fileName = fileName_,
                      .loc = loc_,
                      .progress = opts_.OnProgress,
                      .ctx = ctx_};
  ImportResult written;
  auto s = db_.Write(ctx_, [&](store::Tx& tx) -> Status {
    written = r_;  // a retried or failed attempt leaves r_ as it was
    return writeImport(tx, in, &written);
  });
  progress("written", r_.Entries, r_.Entries);
  if (!s) return std::unexpected(s.error());
  (*claim)->Keep();
  r_ = std::move(written);
  r_.Warnings = warnings(r_);
  return r_;
}

Status importer::otherReading() {
  if (matched_ || (notes_.DateOrder != "dmy" && notes_.DateOrder != "mdy")) return {};
  const std::string other = notes_.DateOrder == "dmy" ? "mdy" : "dmy";
  // The first reading's keys are made again from its entries afterwards
  // rather than held beside a second reading of a large file.
  Keys().swap(keys_);
  struct rekey {
    importer& i;
    ~rekey() {
      if (i.keys_.size() != i.entries_.size()) i.keys_ = keyTable(i.entries_);
    }
  } rekeyed{*this};
  auto again = read(other, true);
  if (!again) return {};
  const Keys keys = keyTable(again->entries);
  std::string chat;
  if (namedPresent_) {
    if (contentMatches(ctx_, db_, idFromName_, again->entries, keys)) chat = idFromName_;
  } else {
    chat = search(again->entries, keys).id;
  }
  if (chat.empty()) return {};

  const DateRecord stored = storedOrder(ctx_, db_, chat);
  DateRecord rec = stored;
  if (rec.order != other) {
    rec = {other, true,
           fmt::format("an earlier version of Pellistan read them {} when nothing settled it", orderWord(other)),
           "an earlier import"};
    // Only a chat with no memory gets this one; a settled record is never
    // replaced by a guess, and the write stays even when the import is refused.
    if (stored.order.empty()) {
      auto w = db_.Write(ctx_, [&](store::Tx& tx) { return putOrder(tx, chat, rec); });
      if (!w) return w;
    }
  }
  // A refusal tells the user what the archive remembers, not the record that
  // wasn't written.
  if (!notes_.DateGuessed || !opts_.Dates.empty()) {
    return base::Fail(orderConflict(chat, stored.order.empty() ? rec : stored));
  }
  if (auto s = rereadOrder(other, rec); !s) return s;
  found_ = namedPresent_ ? FoundChat{idFromName_, name_} : search(entries_, keys_);
  matched_ = !found_.id.empty();
  return {};
}

Status importer::storedReading() {
  if (found_.id.empty()) return {};
  const DateRecord rec = storedOrder(ctx_, db_, found_.id);
  if (rec.order.empty()) return {};
  if (rec.order == notes_.DateOrder) {
    if (notes_.DateGuessed && !rec.guessed) {
      notes_.DateGuessed = false;
      notes_.DateWhy = "as the earlier export of this chat showed (" + rec.why + ")";
    }
    return {};
  }
  if (!namedPresent_) return {};  // its messages match the archive as this file reads them
  if (notes_.DateGuessed && opts_.Dates.empty()) return rereadOrder(rec.order, rec);
  return base::Fail(orderConflict(found_.id, rec));
}

Status importer::rereadOrder(const std::string& order, const DateRecord& rec) {
  auto again = read(order, false);
  if (!again) return base::Fail(datesUnreadable(again.error()));
  take(std::move(*again));
  notes_.DateGuessed = rec.guessed;
  notes_.DateWhy = "as this chat was brought in before (" + rec.why + ")";
  return {};
}

base::Error importer::orderConflict(const std::string& chatID, const DateRecord& rec) {
  const base::Json ev = {{"file", fileName_},       {"earlier", rec.order},    {"earlierGuessed", rec.guessed},
                         {"earlierFile", rec.file}, {"now", notes_.DateOrder}, {"why", notes_.DateWhy}};
  // The refusal stands even when its gap can't be recorded.
  (void)db_.Write(ctx_, [&](store::Tx& tx) {
    return store::OpenGap(tx, store::ResolveChat(tx, chatID), "date_order_conflict", fileName_, ev, "open");
  });
  std::string chat = chatName(ctx_, db_, chatID);
  if (chat.empty()) chat = chatID;
  return base::Error(
      ErrDatesDiffer,
      fmt::format("{}: this file's dates are {} ({}), but its messages are already in “{}”, brought in earlier with "
                  "the dates read {}{}. Bringing this file in would add every message again on other dates, so it "
                  "wasn't brought in. The messages already in from {} may have the wrong dates",
                  ErrDatesDiffer.text, orderWord(notes_.DateOrder), notes_.DateWhy, chat, orderWord(rec.order),
                  rec.guessed ? " (a guess)" : "", rec.file.empty() ? "that export" : rec.file));
}

void importer::nameChat() {
  if (namedPresent_) {
    chatID_ = idFromName_;
    return;
  }
  if (!found_.id.empty()) {
    r_.SameAs = true;
    chatID_ = found_.id;
    if (name_.empty() || !isMadeUp(ctx_, db_, found_.id)) name_ = found_.name;
    return;
  }
  if (!idFromName_.empty() && chatExists(ctx_, db_, idFromName_)) {
    r_.SameNameAs = idFromName_;
    r_.SameNameWhy = sameNameWhy(ctx_, db_, idFromName_, entries_);
    int n = 2;
    while (chatExists(ctx_, db_, fmt::format("{}-{}", idFromName_, n))) ++n;
    chatID_ = fmt::format("{}-{}", idFromName_, n);
    name_ = fmt::format("{} ({})", name_, n);
    return;
  }
  if (!name_.empty()) {
    chatID_ = idFromName_;
    return;
  }
  name_ = peopleName(entries_);
  chatID_ = "export:auto-" + shortKey(keys_);
  madeUp_ = true;
}

}  // namespace

Result<ImportResult> Import(const base::Context& ctx, store::DB& db, const std::filesystem::path& path, Options opts) {
  return importer(ctx, db, path, std::move(opts)).run();
}

}  // namespace pel::importexport
