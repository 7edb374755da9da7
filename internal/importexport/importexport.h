#pragma once
// Reading WhatsApp "Export chat" files: the chat text of a .txt or .md export
// becomes a list of entries (messages and notices) and a report of whatever
// was not read as written. Nothing here touches the archive.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"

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

// One message or notice of an export, in file order.
struct Entry {
  int64_t Seq = 0;                  // place among the entries of one parse, from 0
  std::chrono::sys_seconds Time{};  // when it was sent
  std::string Precision;            // "s" when the export wrote seconds, else "min"
  std::string Sender;               // as written and cleaned; "You" for the exporter; empty for a notice
  std::string Body;
  // "system" for a notice; for a message "text", "revoked", "album", "contact",
  // "location" or a media kind ("image", "video", "audio", "ptt", "gif",
  // "sticker", "document", "media").
  std::string Kind;
  std::string Attachment;  // the file the message names, as written
  std::string FileTitle;   // a document's title line
  std::string QuoteFrom;   // sender of the message replied to
  std::string QuoteText;   // text of the message replied to
  bool System = false;     // a notice, not a message
  bool Forwarded = false;
  bool LegacyKey = false;  // an old-style omitted-media line; keyed as text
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
// Clock times are read in `loc`. `notes` is filled in every case. The only
// error is the date-order decision's (a chosen order the dates rule out, an
// unknown order); the entries are then none. Pure; any thread.
[[nodiscard]] Result<std::vector<Entry>> ParseTxtNotes(std::string_view text, Location loc, std::string_view order,
                                                       std::chrono::sys_seconds now, bool force, Notes& notes);

// What a Markdown export holds: its title and its entries.
struct MarkdownChat {
  std::string title;
  std::vector<Entry> entries;
};

// Reads the decoded text of an .md export, its day headings and clock times in
// `loc`. Never fails: whatever can't be read is listed in `notes`. Pure; any
// thread.
MarkdownChat ParseMarkdownNotes(std::string_view text, Location loc, Notes& notes);

}  // namespace pel::importexport
