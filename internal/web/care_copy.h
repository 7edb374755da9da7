#pragma once
// The pieces of a chat copy's zip: the names of its files and its page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/care/care.h"
#include "internal/web/filter.h"
#include "internal/web/http/http.h"
#include "internal/web/records.h"
#include "internal/web/server.h"

namespace pel::web {

// What a chat copy holds, tried in this order: a case's evidence, the
// messages that carry a code (between codeFrom and codeTo, local days) and the
// code's thread, else what the filter selects. An empty title takes the
// case's, the code, or "Pellistan".
struct chatCopyAsk {
  std::string caseKey;
  std::string code;
  std::optional<int64_t> codeFrom, codeTo;  // ms: the first day's start, the start of the day after the last
  filter f;
  std::string title;
  bool csv = false;  // the spreadsheet; else the zip with its page
};
// The copy's query keys: case, code, from, to, the filter's, title, format.
chatCopyAsk chatCopyAskOf(const Request& r);
// Answers the copy into w as its download: the spreadsheet, or the zip of
// "Open me.html", the font and the saved files, streamed as w is written. The
// download of GET /export, and the copies an archive backup writes. Fails,
// writing nothing, when its messages can't be read (a search that can't run,
// an archive that can't be read).
[[nodiscard]] base::Status chatCopy(Server::Impl& srv, const base::Context& ctx, const chatCopyAsk& ask, Response& w);

// One message of the page and its file inside the zip ("files/…", "" for none).
struct copyRow {
  const apiMsg* m = nullptr;
  std::string File;
};

// The word for a message kind: "Photo", "Voice message", … "Other".
std::string_view copyKindWord(std::string_view kind);
// The colour of a sender's colour index; the owner's (-1) and any index
// outside 0..11 read "#17212B".
std::string_view senderColour(int index);

// A file's name inside the zip: a document's (or non-voice audio's) own name
// without an 8-digit "-" prefix, else the local time, the sender and the
// kind's word; the vault path's lower-case extension added. A sender's name
// that would be only dots and blanks falls back to the time form.
std::string friendlyFileName(const apiMsg& m, std::string_view vaultPath);
// The name, or "stem (2).ext", "stem (3).ext" … while its lower-case form is
// in used; the result's lower-case form is added.
std::string uniqueName(std::string_view name, std::set<std::string>& used);

// The self-contained page of a copy. zone: the local zone's words.
std::string copyPage(std::string_view title, const std::vector<copyRow>& rows, int64_t files, int64_t missing,
                     std::string_view zone);

// A vault file to put into the zip under its name there.
struct copyEntry {
  std::string name;
  std::filesystem::path path;
};
// Writes the zip of a copy into out: the page (deflated, dated now), the font
// and each entry (stored, with its file's time); an entry that can't be read
// is left out; stops after the current file once out's client has gone; the
// zip's directory is written on every way out.
void writeCopyZip(std::string_view page, const std::vector<copyEntry>& entries, int64_t bytes,
                  const care::ZipLimits& limits, BodyWriter& out);
// When copies switch to ZIP64; tests lower it.
extern care::ZipLimits copyZipLimits;

}  // namespace pel::web
