#pragma once
// Evidence of the cases beyond their own posts: relations and replies of the
// posts (evidence.cc), media runs and nearby posts (runs.cc), later mentions
// and barcodes seen in media (mentions.cc), the single owner of each media
// message, the user's placements, and the media counts. Not part of the
// module's face.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/cases/build.h"

namespace pel::cases {

// One message that may name a case: every message of the archive (all chats)
// whose body or caption holds four digits in a row, with the tokens its text
// gives.
struct MentionRow {
  int64_t id = 0;
  int64_t ts = 0;
  std::string kind;
  // Looked up among the SRs: the pattern's matches with their leading letters
  // cut, then the SR numbers of the SR reader; each once, in that order.
  std::vector<std::string> srs;
  // Looked up among the form barcodes: the pattern's matches with their
  // letters kept; each once, in text order.
  std::vector<std::string> codes;
  bool operator==(const MentionRow&) const = default;
};
// Mention rows by message id. The kept builder holds them from build to build
// and refreshes the messages the change log names.
using MentionRows = std::map<int64_t, MentionRow>;

// The tokens of one message's text (body, a blank, the caption).
void mentionTokens(std::string_view body, std::string_view caption, MentionRow& row);
// Whether a text holds n digits in a row, all ASCII or all Bengali.
bool hasDigitRun(std::string_view text, int n);
// Whether a body or caption holds four digits in a row (ASCII or Bengali),
// which is what makes a message a mention row.
inline bool mayMention(std::string_view text) { return hasDigitRun(text, 4); }
// Puts the message into rows when its text gives tokens (replacing what rows
// held for it).
void addMention(int64_t id, int64_t ts, std::string_view kind, std::string_view body, std::string_view caption,
                MentionRows& rows);
// Adds every mention row of the archive to rows.
[[nodiscard]] Status readMentions(sqlite::Conn& conn, MentionRows& rows);

// Adds the cases' evidence, fills Owner and Doubt, and counts close calls.
// Returns the first query error.
[[nodiscard]] Status link(BuildState& st, const MentionRows& mentions);
// Photos, Videos, Files and Unsaved of every case; each message counts once per case.
[[nodiscard]] Status countMedia(BuildState& st);

// "SR 1234567", or "the complaint of 2 Jan 2006" for a case without an SR.
std::string caseName(const Case& c);

namespace evidence {

inline constexpr int64_t kNearMS = 900000;    // 15 min from a set's middle
inline constexpr int64_t kRunMS = 20000;      // media this close join one run
inline constexpr int64_t kBatchGapMS = 600000;  // a batch breaks at a 10 min gap

// A message proposed for a case by one rule.
struct Cand {
  Case* c = nullptr;
  std::string how;
  int rank = 0;
  int64_t dist = 0;
  std::vector<Case*> alts;
};

// A media message near the posts.
struct MediaInfo {
  int64_t id = 0;
  int64_t ts = 0;
  std::string chat;
  std::string sender;
};

struct Albums {
  std::map<int64_t, int64_t> albumOf;                // member → root (the root maps to itself)
  std::map<int64_t, std::vector<int64_t>> members;  // root → members, root among them
};

using AddCand = std::function<void(int64_t id, Case* c, const std::string& how, int rank, int64_t dist,
                                   std::vector<Case*> alts)>;
using AddEvidence = std::function<void(Case* c, int64_t id, const std::string& how)>;

// Runs a query over an id list in chunks: sql holds "%s" where each chunk's
// placeholders go (repeated `times` times, each bound with the chunk's ids).
[[nodiscard]] Status eachIDRow(sqlite::Conn& conn, const std::vector<int64_t>& ids, std::string_view sql, int times,
                               const std::function<void(const sqlite::Stmt&)>& fn);

// Brings every relation of the ids into known.rels.
[[nodiscard]] Status knowRelations(sqlite::Conn& conn, MessageMemo& known, const std::vector<int64_t>& ids);

[[nodiscard]] Status loadChatMedia(sqlite::Conn& conn, MessageMemo& known, const std::vector<BuildPost>& posts,
                                   std::map<int64_t, MediaInfo>& media);
[[nodiscard]] Result<Albums> loadAlbums(sqlite::Conn& conn, MessageMemo& known,
                                        const std::map<int64_t, MediaInfo>& media);
void addRuns(Albums& albums, const std::map<int64_t, MediaInfo>& media, const std::vector<BuildPost>& posts);
void nearby(const std::vector<BuildPost>& posts, const PostCases& byPost,
            const std::map<int64_t, MediaInfo>& media, const Albums& albums, const AddCand& add);

[[nodiscard]] Status linkMentions(BuildState& st, const MentionRows& mentions, const AddEvidence& addEvidence,
                                  const AddCand& add);

}  // namespace evidence

}  // namespace pel::cases
