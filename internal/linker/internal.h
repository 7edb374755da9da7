#pragma once
// Inside the linker: a chat's messages as the linker sees them, the passes over
// them and the pieces of a run, declared here so that they can be tested on
// their own.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/linker/linker.h"
#include "internal/store/db.h"

namespace pel::linker {

// One message of a chat as the linker sees it.
struct msg {
  int64_t id = 0;
  std::string stanza;
  bool fromMe = false;
  std::string sender;  // canonical identity, else the sender address, else ""
  std::string senderAddr;
  std::set<std::string> names;  // what a quote may call the sender (compared texts)
  std::string kind;
  int64_t ts = 0;
  std::string body, caption;
  std::string quotedID, quotedFrom, quotedText;
  bool deleted = false;    // deleted marker, or revoked
  bool hasEntity = false;  // a barcode or SR number was found in it
  std::string source;
  std::string cmp;  // store::NormText of text(), filled by load

  // A photo, video, audio, voice note, GIF, sticker or document.
  bool isMedia() const;
  // Body, a space and caption, trimmed of white space.
  std::string text() const;
};

// A relation to write.
struct edge {
  int64_t parent = 0, child = 0;
  std::string rel, origin;
  double conf = 1.0;
};

// A scored caption pair: the media and the text (anchor) that may describe it.
struct candidate {
  int64_t media = 0, anchor = 0;
  double score = 0;
  base::Json features;
};
struct decided {
  candidate c;
  std::string decision;
};

// (candidate id, anchor id) → manual_accept or manual_reject.
using Manual = std::map<std::pair<int64_t, int64_t>, std::string>;

// The names of a canonical identity (?1) and of the identities merged into it,
// joined by the unit separator.
inline constexpr std::string_view kSenderNamesSQL =
    "SELECT group_concat(n.name, char(31)) FROM identity_name n WHERE n.identity_id IN "
    "(SELECT identity_id FROM identity WHERE identity_id=?1 UNION ALL "
    " SELECT identity_id FROM identity WHERE merged_into=?1)";

// The chat's messages (not merged away, not stubs) by send time, then id.
[[nodiscard]] Result<std::vector<msg>> load(const base::Context& ctx, store::DB& db, std::string_view chatID);
// load for linking: names and cmp are filled only when the chat holds an
// export quote, the one pass that reads them.
[[nodiscard]] Result<std::vector<msg>> loadForLinking(sqlite::Conn& c, std::string_view chatID);
// The chat's manual caption decisions (the candidate message is in the chat).
[[nodiscard]] Result<Manual> manualDecisions(const base::Context& ctx, store::DB& db, std::string_view chatID);
[[nodiscard]] Result<Manual> manualDecisions(sqlite::Conn& c, std::string_view chatID);
// The chat's fingerprint: rows, largest id, stubs, merged rows and manual
// decisions, joined by ":"; "" when it can't be read.
std::string fingerprint(const base::Context& ctx, store::DB& db, std::string_view chatID);
// Every chat's fingerprint (chats without messages left out) in one pass over
// the messages.
using Fingerprints = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] Result<Fingerprints> fingerprints(const base::Context& ctx, store::DB& db);
// The meta key under which a chat's fingerprint at its last linking is kept.
std::string fingerprintKey(std::string_view chatID);

// Runs a statement holding one "%s" for an id list ("%%" stands for "%"), in
// batches of at most kBatch ids; the first error stops it.
inline constexpr size_t kBatch = 500;
[[nodiscard]] Status execIn(store::Tx& tx, std::string_view statement, std::span<const int64_t> ids);
// The same for a query: calls row for each row of each batch.
[[nodiscard]] Status eachIn(store::Tx& tx, std::string_view query, std::span<const int64_t> ids,
                            const std::function<void(const sqlite::Stmt&)>& row);

// Forgets what earlier runs of this process found, so that the next run links
// every chat from scratch (tests and benchmarks compare the two ways).
void forgetLinked();

// Links one chat: loads it, derives every edge and caption decision, and
// replaces what the linker wrote for it before in one Write. Adds to stats.
[[nodiscard]] Status runChat(const base::Context& ctx, store::DB& db, std::string_view chatID, Stats& stats);

// The two halves of runChat. What linking a chat found: its loaded message
// ids, the edges and decided candidates, and their counts; derived from one
// reading of the chat on c, writing nothing.
struct chatLinks {
  std::vector<int64_t> ids;
  std::vector<edge> edges;
  std::vector<decided> cands;
  Stats got;
};
[[nodiscard]] Result<chatLinks> linkChat(sqlite::Conn& c, std::string_view chatID);
// Replaces what the linker derived for the chat's loaded messages with l, in
// one Write, then adds l's counts to stats. A chat without loaded messages
// writes nothing.
[[nodiscard]] Status writeLinks(const base::Context& ctx, store::DB& db, const chatLinks& l, Stats& stats);

// ---- The passes (pure) ----

// The message an export reply quote stands for among the messages before it
// (oldest first), with the match's confidence.
struct quoteMatch {
  const msg* m = nullptr;
  double conf = 0;
};
std::optional<quoteMatch> matchQuote(std::span<const msg> before, const msg& q);

// Whether a message carries an export reply quote: quoted text or sender, no
// quoted stanza id.
bool isExportQuote(const msg& m);
// A quote as matchQuote reads it: the sender filter, the media label's kind,
// and the quoted text after the label with its probe.
struct quoteProbe {
  std::string filter;
  std::string_view kind;  // a constant of the label table
  std::string text, probe;
  size_t runes = 0, probeRunes = 0;
};
quoteProbe parseQuote(const msg& q);
// Whether m, as an earlier message, could be the match of the quote or tie
// with it: known by the quote's sender filter, and holding the probe or of the
// label's kind. A message for which this is false never changes the match.
bool mayMatch(const quoteProbe& p, const msg& m);
// matchQuote for every export quote of the chat's messages (none elsewhere),
// equal to matching each over the messages before it; only quotes that the
// changes since this process last linked the chat can reach are matched again.
// Any thread; runs for one chat may overlap.
std::vector<std::optional<quoteMatch>> matchQuotes(std::string_view chatID, std::span<const msg> ms);

// Albums: for each member position its head's position.
struct albums {
  std::map<size_t, size_t> headOf;      // member → head
  std::map<size_t, size_t> lastMember;  // head → its last member
};
albums findAlbums(std::span<const msg> ms, std::vector<edge>& edges, Stats& stats);

// Whether s holds only white space (nothing when trimmed of it).
bool blank(std::string_view s);

// Whether a text announces media that follow.
bool cue(std::string_view text);

// The caption pair of text t and media m with the messages strictly between
// positions from and to in between; none when they lie too far apart.
std::optional<candidate> score(std::span<const msg> ms, size_t from, size_t to, const msg& t, const msg& m,
                               int64_t diffMS, bool textBefore);

// Every caption candidate of the chat, decided, with the caption edges.
std::vector<decided> captions(std::span<const msg> ms, const albums& a, const Manual& manual, std::vector<edge>& edges,
                              Stats& stats);

}  // namespace pel::linker
