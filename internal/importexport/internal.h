#pragma once
// What the files of the export import share and no other module uses: the
// entries a reader gives, held compactly, the texts they point at, and the
// readers of .txt and .md chat texts with their notes. The module's tests and
// benchmarks reach the readers here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/base.h"
#include "internal/importexport/importexport.h"

namespace pel::importexport {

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
                                            std::chrono::sys_seconds now, bool force, Notes& notes, TextStore& texts);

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

}  // namespace pel::importexport
