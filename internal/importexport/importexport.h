#pragma once
// WhatsApp "Export chat" files into the archive. The readers turn the chat
// text of a .txt or .md export into entries (messages and notices) and a report
// of whatever was not read as written, touching no archive; Import brings a
// whole export (.zip, .txt, .md or a folder) into the archive in one write.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/db.h"

namespace date {
class time_zone;
}

namespace pel::importexport {

using base::Result;
using base::Status;

// A file of the export is larger than the reader accepts (a chat text over
// 256 MiB, a media file over 2 GiB, or a zip entry that inflates past the size
// it declares). Nothing of it was kept in memory.
inline constexpr base::Sentinel kTooLarge{"file too large to read"};

// A time zone of the IANA database. A null location reads clock times as UTC.
using Location = const date::time_zone*;

// The zone of an IANA name such as "Asia/Dhaka"; "" and "Local" give the
// computer's zone. An unknown name fails with "unknown time zone %q". Any thread.
[[nodiscard]] Result<Location> LoadLocation(std::string_view name);
// The computer's zone, or UTC when it can't be determined. Any thread.
Location LocalLocation();

// Texts that entries point at but that the chat text does not hold as they
// read: a sender's name cleaned of its marks, a message's lines joined anew,
// a text a reader built. Each is kept once and never moves, also when the
// store itself is moved; the entries that point at a store must not outlive
// it. Not for several threads at once.
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&&) noexcept = default;
  TextStore& operator=(TextStore&&) noexcept = default;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // A lasting copy of s (empty for an empty s).
  std::string_view keep(std::string_view s);
  // Bytes held, for the benchmarks.
  size_t bytes() const { return bytes_; }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* at_ = nullptr;  // free room in the last chunk
  size_t left_ = 0;
  size_t bytes_ = 0;
};

// One message or notice of an export, in file order. Its texts are views:
// into the chat text that was read (which the caller keeps) or into the
// TextStore the reader was given.
struct Entry {
  int64_t Seq = 0;                  // place among the entries of one parse, from 0
  std::chrono::sys_seconds Time{};  // when it was sent
  std::string_view Precision;       // "s" when the export wrote seconds, else "min"
  std::string_view Sender;          // as written and cleaned; "You" for the exporter; empty for a notice
  std::string_view Body;
  // "system" for a notice; for a message "text", "revoked", "album", "contact",
  // "location" or a media kind ("image", "video", "audio", "ptt", "gif",
  // "sticker", "document", "media").
  std::string_view Kind;
  std::string_view Attachment;  // the file the message names, as written
  std::string_view FileTitle;   // a document's title line
  std::string_view QuoteFrom;   // sender of the message replied to
  std::string_view QuoteText;   // text of the message replied to
  bool System = false;          // a notice, not a message
  bool Forwarded = false;
  bool LegacyKey = false;  // an old-style omitted-media line; keyed as text
};

// The entries of one reading, held compactly: each text a 32-bit place and
// length in the chat text the reader was given, or the number of a text kept
// elsewhere (about 64 bytes an entry, where an Entry takes some 150). Read
// one by one as Entry values. Like an Entry's, their texts are views: into
// the chat text or into texts that last (a reader's TextStore, the caller's
// own), which must outlive the list; the list copies none. Each text kept
// elsewhere is noted once, however many entries hold it. The places of the
// chat text and the numbers of the other texts share 4 GiB: a chat text past
// that is refused (kTooLarge) before it is read. Copyable; not for several
// threads at once while it is changed.
class Entries {
 public:
  Entries() = default;
  // Entries whose texts lie in `text` or in texts that last.
  explicit Entries(std::string_view text) : text_(text) {}
  // Entries made by hand. Throws std::length_error past the 4 GiB space.
  Entries(std::span<const Entry> entries);
  Entries(const std::vector<Entry>& entries) : Entries(std::span<const Entry>(entries)) {}

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  Entry operator[](size_t i) const;
  Entry front() const { return (*this)[0]; }
  Entry back() const { return (*this)[size() - 1]; }
  operator std::vector<Entry>() const;  // every entry as an Entry

  // Adds an entry, whose texts outside the chat text must last as long as
  // the list. Fails with kTooLarge, adding nothing, past the 4 GiB space, and
  // for a Seq that isn't 0 to 2^32-1.
  [[nodiscard]] Status push_back(const Entry& e);
  void reserve(size_t n) { rows_.reserve(n); }
  // Gives entry i the quote of another message (texts that last); fails as
  // push_back does.
  [[nodiscard]] Status setQuote(size_t i, std::string_view from, std::string_view text);

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;
    using pointer = void;
    iterator() = default;
    iterator(const Entries* of, size_t i) : of_(of), i_(i) {}
    Entry operator*() const { return (*of_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Entries* of_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // Walks the entries as Entry values that may be changed: each is stored
  // back when the walk moves on (or ends), so `for (auto& e : entries)`
  // changes them in place. A reference is good until the walk moves on.
  // Storing back throws std::length_error when a changed text finds no room
  // in the list's space.
  class changer {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry&;
    using pointer = Entry*;
    changer(Entries* of, size_t i) : of_(of), i_(i) {}
    changer(const changer& o) : of_(o.of_), i_(o.i_), cur_(o.cur_) {}
    changer& operator=(const changer&) = delete;
    ~changer() { store(); }
    Entry& operator*() {
      if (!cur_) cur_ = (*of_)[i_];
      return *cur_;
    }
    changer& operator++() {
      store();
      ++i_;
      return *this;
    }
    bool operator==(const changer& o) const { return i_ == o.i_; }

   private:
    void store();
    Entries* of_;
    size_t i_;
    std::optional<Entry> cur_;  // the entry as handed out
  };
  changer begin() { return {this, 0}; }
  changer end() { return {this, size()}; }

  // The size of the space: 4 GiB less one byte. A test seam: tests lower it
  // to reach the limit without a text that large.
  static uint64_t& spaceLimit();

 private:
  // A text: its place in the chat text, or (from the chat text's size on)
  // the chat text's size plus its number in kept_; and its length.
  struct Ref {
    uint32_t at = 0, len = 0;
  };
  struct Row {
    int64_t time = 0;  // seconds since the epoch
    uint32_t seq = 0;
    uint8_t flags = 0;                // kSystem, kForwarded, kLegacyKey
    uint8_t kind = 0, precision = 0;  // numbers in words_
    Ref sender, body, attachment, fileTitle, quoteFrom, quoteText;
  };
  static constexpr uint8_t kSystem = 1, kForwarded = 2, kLegacyKey = 4;
  struct sameView {  // views equal when they are the very same bytes
    size_t operator()(std::string_view s) const {
      return std::hash<const void*>{}(s.data()) ^ (s.size() * 0x9E3779B97F4A7C15ull);
    }
    bool operator()(std::string_view a, std::string_view b) const {
      return a.data() == b.data() && a.size() == b.size();
    }
  };

  Result<Row> rowOf(const Entry& e);
  std::string_view view(Ref r) const;
  Result<Ref> place(std::string_view s);
  Result<uint8_t> word(std::string_view s);

  std::string_view text_;  // the chat text
  std::vector<Row> rows_;
  std::vector<std::string_view> kept_;  // texts outside the chat text
  // Where each of the first few thousand of them is in kept_: the senders'
  // names and the like, which many entries share.
  std::unordered_map<std::string_view, uint32_t, sameView, sameView> keptAt_;
  std::vector<std::string_view> words_ = {{}};  // kinds and precisions, each once; 0 is ""
};

// A reader's report of what it could not read as written.
struct Notes {
  std::string DateOrder;  // "dmy", "mdy" or "ymd" for a .txt export; "text" for Markdown
  bool DateGuessed = false;
  std::string DateWhy;
  std::vector<std::string> KeptAsText;  // head-like lines read as text of the message above
  std::vector<std::string> Backwards;   // messages dated before an earlier one
  std::vector<std::string> Unread;      // parts not brought in
  std::vector<std::string> Markers;     // messages that are only an unknown <tag>
};

// Reads the decoded text of a .txt export. `order` is "" (decide from the
// file) or "dmy", "mdy" or "ymd"; `force` lets a chosen "dmy" or "mdy" stand
// against the file's dates; `now` (the epoch = the clock) bounds the dates.
// Clock times are read in `loc`. `notes` is filled in every case. The errors:
// the date-order decision's (a chosen order the dates rule out, an unknown
// order), and kTooLarge for a text the entries can't address (see Entries);
// the entries are then none. The entries point into `text` (or into a mended
// copy kept in `texts`), which must outlive them. Pure; any thread.
[[nodiscard]] Result<Entries> ParseTxtNotes(std::string_view text, Location loc, std::string_view order,
                                            std::chrono::sys_seconds now, bool force, Notes& notes,
                                            TextStore& texts);

// What a Markdown export holds: its title and its entries.
struct MarkdownChat {
  std::string title;
  Entries entries;
};

// Reads the decoded text of an .md export, its day headings and clock times in
// `loc`. Never fails: whatever can't be read is listed in `notes`, also what
// lies past the space the entries address (see Entries). The entries point
// into `text` (or into a mended copy kept in `texts`), which must outlive
// them. Pure; any thread.
MarkdownChat ParseMarkdownNotes(std::string_view text, Location loc, Notes& notes, TextStore& texts);

// ---- Bringing an export into the archive ----

// Errors of Import, compared by identity. A wrapping text begins with the
// value's own text and ": ".
// The .txt can't be read in the order given or remembered.
inline constexpr base::Sentinel ErrDatesUnreadable{"the dates can't be read that way"};
// The file's dates were settled one way, but the chat is in the archive read
// the other way; the text says which and a date_order_conflict gap is open.
inline constexpr base::Sentinel ErrDatesDiffer{"dates read differently from this chat's earlier export"};
// The chat text holds no message (only notices, or nothing).
inline constexpr base::Sentinel ErrNoMessages{"no WhatsApp messages found in this file"};
// The archive's drive has less free space than an import leaves (kFreeFloor
// plus what is about to be written); nothing of the import was kept.
inline constexpr base::Sentinel ErrLowDisk{"not enough free disk space for the import"};

// An import stops rather than take the archive's drive below this, the level
// under which live saving pauses too.
inline constexpr uint64_t kFreeFloor = uint64_t{500} << 20;

// Where a long import stands. "reading" before the chat text is read;
// "writing" when the write transaction has begun (the archive's write lock is
// held from here) and again every few hundred entries, Done of Total entries;
// "written" once the transaction has ended, committed or not.
struct Progress {
  std::string_view Stage;
  int64_t Done = 0;
  int64_t Total = 0;
};

// The options of one import; every field may be left empty.
struct Options {
  std::string Chat;                          // the chat's name given by the caller; white space alone is none
  importexport::Location Location = nullptr;  // the zone of the export's clock times; null = this computer's
  std::string FileName;                      // the name the user knows the file by; empty = the path's
  std::string Dates;                         // "", "dmy" or "mdy"
  std::chrono::sys_seconds Now{};            // now, when judging dates; the epoch = the clock
  std::function<void(const Progress&)> OnProgress;  // called on the importing thread; may be empty
};

// The report of one import, also stored as JSON in its import_run row.
struct ImportResult {
  std::string ChatID;
  std::string ChatName;
  int64_t Entries = 0;       // messages and notices read
  int64_t Inserted = 0;      // messages new to the archive
  int64_t Merged = 0;        // messages that matched a copy the archive had
  int64_t Media = 0;         // entries of a media kind
  int64_t MediaStored = 0;   // files stored in the vault
  int64_t MediaMissing = 0;  // media entries whose file the export lacks
  int64_t Deleted = 0;       // deleted messages
  int64_t Quotes = 0;        // messages carrying a quote
  int64_t System = 0;        // notices
  std::vector<std::string> Unmentioned;  // files no entry names, sorted
  bool SameAs = false;                   // recognised by content as a chat already in
  std::chrono::sys_seconds From{};       // earliest entry
  std::chrono::sys_seconds To{};         // latest entry
  std::vector<std::string> Files;        // the chat texts read: .md first
  std::string TimeZone;
  std::string DateOrder;  // "dmy", "mdy", "ymd" or "text"
  bool DateGuessed = false;
  std::string DateWhy;
  std::vector<std::string> KeptAsText;
  std::vector<std::string> Backwards;
  std::vector<std::string> Unread;
  std::vector<std::string> Markers;
  std::vector<std::string> MediaFailed;  // "<name as the export spells it>: <error>"
  std::string SameNameAs;                // an export chat of the same name kept apart
  std::string SameNameWhy;
  std::vector<std::string> Warnings;     // sentences for the user; never stored
};

// Brings the export at `path` (a .zip, a .txt or .md chat text, or a folder of
// them) into the archive: the chat found by content or named, its date order
// checked against what the archive remembers, then everything written in one
// Write. Only the date-order checks may commit before that: a remembered order
// for a chat that had none, and the date_order_conflict gap of a refusal.
// Errors: collect's (kTooLarge among them), "no chat .txt or .md found in
// <path>", ErrDatesUnreadable, ErrNoMessages, ErrDatesDiffer, ErrLowDisk, and
// any archive error unchanged. On the caller's thread; holds the archive's
// write lock while writing, media copies included.
[[nodiscard]] Result<ImportResult> Import(const base::Context& ctx, store::DB& db, const std::filesystem::path& path,
                                          Options opts);

// The stored form of a report: its fields in order as JSON, times in RFC 3339
// with the offset of `loc` (null = this computer's zone), lists never filled
// as null. Pure.
std::string ResultJSON(const ImportResult& r, Location loc);

// The sentences that tell the user what the import could not settle, in a
// fixed order; none when all went well. Pure.
std::vector<std::string> warnings(const ImportResult& r);

// A zone as the report words it: its IANA name, or for null (this computer's
// zone) "this computer's time zone (<abbreviation>, UTC±hh:mm)".
std::string tzName(Location loc);

// "day first", "month first", "year first" or "written out" for dmy, mdy, ymd
// and text; empty for anything else.
std::string_view orderWord(std::string_view order);

}  // namespace pel::importexport
