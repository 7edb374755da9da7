#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/linker/internal.h"
#include "internal/store/text.h"

namespace pel::linker {
namespace {

constexpr int64_t kT = 1'709'633'700'000;
constexpr int64_t kSec = 1'000;

// A message of sender s (its own address as its one name) at kT + sec seconds.
msg M(int64_t id, std::string s, std::string kind, int64_t sec, std::string body = "", std::string caption = "") {
  msg m;
  m.id = id;
  m.stanza = "S" + std::to_string(id);
  m.sender = s;
  m.senderAddr = s;
  m.names = {store::NormText(s)};
  m.kind = std::move(kind);
  m.ts = kT + sec * kSec;
  m.body = std::move(body);
  m.caption = std::move(caption);
  m.cmp = store::NormText(m.text());
  return m;
}

msg quote(int64_t id, int64_t sec, std::string from, std::string text) {
  msg q = M(id, "Karim", "text", sec, "answer");
  q.quotedFrom = std::move(from);
  q.quotedText = std::move(text);
  return q;
}

TEST(MatchQuote, TextsLabelsAndSenders) {
  const std::string hundred =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen xyz";
  ASSERT_EQ(hundred.size(), 100u);
  const std::string first70 = hundred.substr(0, 70), first71 = hundred.substr(0, 71);
  struct Case {
    const char* label;
    std::vector<msg> before;
    msg q;
    int64_t want;  // 0: none
    double conf;
  } cases[] = {
      {"a label and the caption it quotes",
       {M(1, "Rahim", "image", 0, "", "The red one"), M(2, "Rahim", "text", 5, "something else")},
       quote(9, 60, "Rahim", "Image: the red one"),
       1,
       1.0},
      {"two messages hold it equally: the newer",
       {M(1, "Rahim", "text", 0, "the red one"), M(2, "Rahim", "text", 5, "THE RED ONE!")},
       quote(9, 60, "Rahim", "image: the red one"),
       2,
       0.9},
      {"the label alone: a video ten minutes back",
       {M(1, "Rahim", "video", 0), M(2, "Rahim", "text", 5, "ok")},
       quote(9, 600, "Rahim", "video"),
       1,
       0.9},
      {"the label alone: a video twenty minutes back",
       {M(1, "Rahim", "video", 0), M(2, "Rahim", "text", 5, "ok")},
       quote(9, 1200, "Rahim", "video"),
       1,
       0.6},
      {"a voice message is an audio file too",
       {M(1, "Rahim", "ptt", 0), M(2, "Rahim", "audio", 5)},
       quote(9, 60, "Rahim", "voice message"),
       2,
       0.9},
      {"an image may be a sticker", {M(1, "Rahim", "sticker", 0)}, quote(9, 60, "Rahim", "Image"), 1, 0.9},
      {"an album", {M(1, "Rahim", "album", 0), M(2, "Rahim", "image", 1)}, quote(9, 60, "", "[album]"), 1, 0.9},
      {"an album's label without brackets", {M(1, "Rahim", "album", 0)}, quote(9, 60, "", "album"), 1, 0.9},
      {"a Markdown label in brackets with its caption",
       {M(1, "Rahim", "image", 0, "", "The red one"), M(2, "Rahim", "text", 5, "something else")},
       quote(9, 60, "Rahim", "[Image] the red one"),
       1,
       1.0},
      {"a Markdown label in brackets and a colon",
       {M(1, "Rahim", "image", 0, "", "The red one"), M(2, "Rahim", "image", 5, "", "the blue one")},
       quote(9, 60, "Rahim", "[Image]: the red one"),
       1,
       1.0},
      {"a Markdown label alone",
       {M(1, "Rahim", "video", 0), M(2, "Rahim", "text", 5, "ok")},
       quote(9, 600, "Rahim", "[Video]"),
       1,
       0.9},
      {"a Markdown voice message",
       {M(1, "Rahim", "ptt", 0), M(2, "Rahim", "text", 5, "ok")},
       quote(9, 60, "Rahim", "[Voice message]"),
       1,
       0.9},
      {"an unclosed bracket is no label",
       {M(1, "Rahim", "image", 0)},
       quote(9, 60, "Rahim", "[image the red one"),
       0,
       0},
      {"only the named sender's messages",
       {M(1, "Rahim", "text", 0, "the red one"), M(2, "Karim", "text", 5, "the red one")},
       quote(9, 60, "rahim", "the red one"),
       1,
       1.0},
      {"nobody of that name", {M(1, "Rahim", "text", 0, "the red one")}, quote(9, 60, "Salma", "the red one"), 0, 0},
      {"no sender named: anybody's",
       {M(1, "Rahim", "text", 0, "the red one")},
       quote(9, 60, "", "the red one"),
       1,
       1.0},
      {"trailing stops and ellipses dropped",
       {M(1, "Rahim", "text", 0, "is it fixed")},
       quote(9, 60, "Rahim", "Is it fixed…."),
       1,
       1.0},
      {"70 of 100 runes",
       {M(1, "Rahim", "text", 0, first70 + " and more"), M(2, "Rahim", "text", 5, "hello")},
       quote(9, 60, "Rahim", hundred),
       1,
       1.0},
      {"the whole quote wins over 70 runes",
       {M(1, "Rahim", "text", 0, "said: " + hundred), M(2, "Rahim", "text", 5, first70)},
       quote(9, 60, "Rahim", hundred),
       1,
       1.0},
      {"70 runes each: a tie",
       {M(1, "Rahim", "text", 0, first70), M(2, "Rahim", "text", 5, first70 + "?")},
       quote(9, 60, "Rahim", first71 + "zzz"),
       2,
       0.9},
      {"a text nobody wrote, no label", {M(1, "Rahim", "text", 0, "hello")}, quote(9, 60, "Rahim", "goodbye"), 0, 0},
      {"a label word that is only the start of the text",
       {M(1, "Rahim", "image", 0)},
       quote(9, 60, "Rahim", "images are here"),
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = matchQuote(c.before, c.q);
    if (c.want == 0) {
      EXPECT_FALSE(got.has_value()) << (got ? got->m->id : 0);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->m->id, c.want);
    EXPECT_DOUBLE_EQ(got->conf, c.conf);
  }
}

// Matching only what changed since the last run equals matching every quote
// anew, over a chat changed at random step by step: messages and quotes added
// at the end and in the middle, removed, edited, renamed senders.
TEST(MatchQuotes, ChangedOnlyEqualsAFullPass) {
  forgetLinked();
  std::mt19937 rng(20240305);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> senders = {"Rahim", "Karim", "Salma"};
  const std::vector<std::string> words = {"red", "blue", "fridge", "the", "cold", "door", "is"};
  const std::vector<std::string> kinds = {"text", "text", "text", "image", "video", "ptt", "audio", "sticker"};
  const std::vector<std::string> labels = {"", "", "image", "Image: ", "[Video]", "voice message", "[Image] "};
  auto phrase = [&] {
    std::string out;
    for (size_t k = 0, n = 1 + pick(4); k < n; ++k) out += (k ? " " : "") + words[pick(words.size())];
    return out;
  };
  int64_t nextID = 1;
  auto make = [&](int64_t sec) {
    msg m = M(nextID++, senders[pick(senders.size())], kinds[pick(kinds.size())], sec);
    if (m.kind == "text") m.body = phrase();
    if (m.kind == "image" && pick(2) == 0) m.caption = phrase();
    if (m.kind == "text" && pick(3) == 0) {
      m.quotedFrom = pick(4) == 0 ? "" : senders[pick(senders.size())];
      const std::string& label = labels[pick(labels.size())];
      m.quotedText = label + (label.empty() || label.back() == ' ' || pick(2) ? phrase() : "");
    }
    m.cmp = store::NormText(m.text());
    return m;
  };
  std::vector<msg> chat;
  for (int i = 0; i < 40; ++i) chat.push_back(make(i * 20));
  int64_t clock = 40 * 20;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    switch (chat.empty() ? 0 : pick(6)) {
      case 0:  // a new message at the end
        chat.push_back(make(clock += 10));
        break;
      case 1:  // an older one brought in later
        chat.push_back(make(static_cast<int64_t>(pick(static_cast<size_t>(clock)))));
        break;
      case 2:  // gone (merged away, or a stub)
        chat.erase(chat.begin() + static_cast<std::ptrdiff_t>(pick(chat.size())));
        break;
      case 3: {  // edited
        msg& m = chat[pick(chat.size())];
        m.body = phrase();
        m.cmp = store::NormText(m.text());
        break;
      }
      case 4: {  // the sender got another name
        const std::string who = store::NormText(senders[pick(senders.size())]);
        const std::string name = store::NormText(senders[pick(senders.size())]);
        for (msg& m : chat) {
          if (m.names.contains(who)) m.names.insert(name);
        }
        break;
      }
      case 5: {  // a quote's text read again
        msg& m = chat[pick(chat.size())];
        if (isExportQuote(m)) m.quotedText = phrase();
        break;
      }
    }
    std::sort(chat.begin(), chat.end(), [](const msg& a, const msg& b) {
      return std::pair{a.ts, a.id} < std::pair{b.ts, b.id};
    });
    const auto got = matchQuotes("chat", chat);
    ASSERT_EQ(got.size(), chat.size());
    for (size_t i = 0; i < chat.size(); ++i) {
      std::optional<quoteMatch> want;
      if (isExportQuote(chat[i])) want = matchQuote(std::span(chat).first(i), chat[i]);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << "message " << chat[i].id;
      if (!want) continue;
      EXPECT_EQ(got[i]->m->id, want->m->id) << "message " << chat[i].id;
      EXPECT_DOUBLE_EQ(got[i]->conf, want->conf) << "message " << chat[i].id;
    }
  }
  forgetLinked();
}

TEST(FindAlbums, RunsOfOneSendersMedia) {
  struct Case {
    const char* label;
    std::vector<msg> ms;
    std::vector<std::pair<int64_t, int64_t>> edges;  // head, member
  } cases[] = {
      {"three photos 10 s apart, a fourth 16 s later",
       {M(1, "a", "image", 0), M(2, "a", "image", 10), M(3, "a", "image", 20), M(4, "a", "image", 36)},
       {{1, 2}, {1, 3}}},
      {"two senders interleaved",
       {M(1, "a", "image", 0), M(2, "b", "image", 1), M(3, "a", "image", 2), M(4, "b", "image", 3)},
       {}},
      {"a captioned photo right after the head is a member; the third ends it",
       {M(1, "a", "image", 0), M(2, "a", "image", 1, "", "front"), M(3, "a", "image", 2, "", "back"),
        M(4, "a", "image", 3)},
       {{1, 2}, {3, 4}}},
      {"an album message takes captioned photos",
       {M(1, "a", "album", 0), M(2, "a", "image", 5, "", "one"), M(3, "a", "video", 10, "", "two"),
        M(4, "a", "image", 15, "", "three"), M(5, "a", "text", 16, "done")},
       {{1, 2}, {1, 3}, {1, 4}}},
      {"an album message is never a member",
       {M(1, "a", "image", 0), M(2, "a", "album", 1), M(3, "a", "image", 2)},
       {{2, 3}}},
      {"a text between", {M(1, "a", "image", 0), M(2, "a", "text", 1, "hi"), M(3, "a", "image", 2)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<edge> edges;
    Stats st;
    albums a = findAlbums(c.ms, edges, st);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& e : edges) {
      EXPECT_EQ(e.rel, "album_member");
      EXPECT_EQ(e.origin, "inferred");
      got.emplace_back(e.parent, e.child);
    }
    EXPECT_EQ(got, c.edges);
    EXPECT_EQ(st.AlbumMembers, static_cast<int64_t>(c.edges.size()));
    EXPECT_EQ(a.headOf.size(), c.edges.size());
  }
}

TEST(Cue, EndingsAndWords) {
  const std::string longPhoto = "photo" + std::string(116, 'x');  // 121 runes
  struct Case {
    std::string text;
    bool cue;
  } cases[] = {
      {"the unit:", true},
      {"the unit:  ", true},
      {"look \U0001F447", true},
      {"look \u2B07\uFE0F", true},
      {"look \u2B07", false},
      {"and so\u2026", true},
      {"see below", true},
      {"Overseer", true},
      {"PHOTO of the unit", true},
      {"ছবি দিলাম", true},
      {"the fridge is fixed", false},
      {longPhoto, false},
      {longPhoto.substr(1), false},
      {"photo" + std::string(115, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cue(c.text), c.cue);
  }
}

// Caption decisions for one chat of messages, as (media, text, decision, score).
struct Decided {
  int64_t media, text;
  std::string decision;
  double score;
  bool operator==(const Decided&) const = default;
};
std::vector<Decided> decide(const std::vector<msg>& ms, Stats& st, std::vector<edge>* edgesOut = nullptr,
                            const Manual& manual = {}) {
  std::vector<edge> edges;
  albums a = findAlbums(ms, edges, st);
  std::vector<Decided> out;
  for (const auto& d : captions(ms, a, manual, edges, st)) {
    out.push_back({d.c.media, d.c.anchor, d.decision, std::round(d.c.score * 1000) / 1000});
  }
  if (edgesOut) *edgesOut = edges;
  return out;
}

TEST(Captions, ScoresAndDecisions) {
  auto entity = [](msg m) {
    m.hasEntity = true;
    return m;
  };
  auto gone = [](msg m) {
    m.deleted = true;
    return m;
  };
  struct Case {
    const char* label;
    std::vector<msg> ms;
    std::vector<Decided> want;
    Stats counts;
  } cases[] = {
      {"a text with an SR 30 s after the photo",
       {M(1, "a", "image", 0), entity(M(2, "a", "text", 30, "SR 1234567"))},
       {{1, 2, "auto_accept", 0.99}},
       {.Describes = 1}},
      {"the same text 30 s before, ending in a colon",
       {entity(M(1, "a", "text", 0, "SR 1234567:")), M(2, "a", "image", 30)},
       {{2, 1, "auto_accept", 0.95}},
       {.Describes = 1}},
      {"before without a cue is not looked for", {M(1, "a", "text", 0, "SR 1234567"), M(2, "a", "image", 30)}, {}, {}},
      {"100 s after with someone else between",
       {M(1, "a", "image", 0), M(2, "b", "text", 50, "nice"), M(3, "a", "text", 100, "the compressor")},
       {{1, 3, "probable", 0.616}},
       {.Review = 1}},
      {"a deleted message of someone else counts as other",
       {M(1, "a", "image", 0), gone(M(2, "b", "text", 50, "x")), M(3, "a", "text", 100, "the compressor")},
       {{1, 3, "probable", 0.616}},
       {.Review = 1}},
      {"the sender's own deleted photo between",
       {M(1, "a", "image", 0), gone(M(2, "a", "image", 20, "", "x")), M(3, "a", "text", 30, "the compressor")},
       {{1, 3, "auto_accept", 0.9}},
       {.Describes = 1}},
      {"1,801 s after", {M(1, "a", "image", 0), M(2, "a", "text", 1801, "late")}, {}, {}},
      {"a cue 20 minutes before: just under 0.55",
       {M(1, "a", "text", 0, "see:"), M(2, "a", "image", 1200)},
       {{2, 1, "rejected", 0.55}},
       {.Rejected = 1}},
      {"cue 30 s before and a text 100 s after",
       {M(1, "a", "text", 0, "see:"), M(2, "a", "image", 30), M(3, "a", "text", 130, "after")},
       {{2, 1, "probable", 0.93}, {2, 3, "rejected", 0.88}},
       {.Review = 1, .Rejected = 1}},
      {"cue 30 s before and a text 30 s after",
       {M(1, "a", "text", 0, "see:"), M(2, "a", "image", 30), M(3, "a", "text", 60, "after")},
       {{2, 3, "probable", 0.98}, {2, 1, "rejected", 0.93}},
       {.Review = 1, .Rejected = 1}},
      {"an album of five, then the text 20 s after the last",
       {M(1, "a", "image", 0), M(2, "a", "image", 5), M(3, "a", "image", 10), M(4, "a", "image", 15),
        M(5, "a", "image", 20), M(6, "a", "text", 40, "all five")},
       {{1, 6, "auto_accept", 0.98}},
       {.Albums = 1, .AlbumMembers = 4, .Describes = 1}},
      {"the sender's own text between stops the look back",
       {M(1, "a", "image", 0), M(2, "a", "text", 10, "first"), M(3, "a", "text", 20, "second")},
       {{1, 2, "auto_accept", 0.98}},
       {.Describes = 1}},
      {"a captioned photo is passed over",
       {M(1, "a", "image", 0), M(2, "a", "image", 60, "", "has its own"), M(3, "a", "text", 70, "which one")},
       {{1, 3, "auto_accept", 0.94}},
       {.Describes = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Stats st;
    EXPECT_EQ(decide(c.ms, st), c.want);
    EXPECT_EQ(st.Describes, c.counts.Describes);
    EXPECT_EQ(st.Review, c.counts.Review);
    EXPECT_EQ(st.Rejected, c.counts.Rejected);
    EXPECT_EQ(st.Albums, c.counts.Albums);
  }
}

TEST(Captions, FeaturesJSON) {
  std::vector<msg> ms{M(1, "a", "image", 0), M(2, "b", "text", 10, "hm"), M(3, "a", "text", 101, "SR 1234567")};
  ms[2].hasEntity = true;
  auto c = score(ms, 0, 2, ms[2], ms[0], ms[2].ts - ms[0].ts, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(base::DumpJSON(c->features),
            "{\"deleted_in_between\":0,\"media_kind\":\"image\",\"others_in_between\":1,\"same_sender\":true,"
            "\"seconds\":101,\"text_before_media\":false,\"text_has_barcode\":true}");
  // 0.88 × 0.7 (someone between) + 0.02 (an SR), unrounded
  EXPECT_DOUBLE_EQ(c->score, std::min(0.88 * 0.7, 0.8) + 0.02);
  auto half = score(ms, 0, 2, ms[2], ms[0], 100'500, false);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->features["seconds"], 101) << "rounded half away from zero";
}

TEST(Captions, ManualDecisionsStand) {
  std::vector<msg> ms{M(1, "a", "image", 0), M(2, "a", "text", 10, "first"), M(3, "a", "image", 20),
                      M(4, "a", "text", 30, "see:"), M(5, "a", "image", 40)};
  // 2 describes 1 and 4 would describe 3 and 5 by score.
  Stats st;
  std::vector<edge> edges;
  Manual manual{{{3, 2}, "manual_accept"}, {{5, 4}, "manual_reject"}};
  auto got = decide(ms, st, &edges, manual);
  EXPECT_EQ(got, (std::vector<Decided>{
                     {1, 2, "auto_accept", 0.98}, {3, 4, "rejected", 0.98}, {5, 4, "manual_reject", 0.93}}));
  EXPECT_EQ(st.Describes, 1);
  EXPECT_EQ(st.Rejected, 0) << "rejections forced by the user's answers are not counted";
  ASSERT_EQ(edges.size(), 1u) << "the accepted pair 3-2 was not found, so its edge is not written again";
  EXPECT_EQ(edges[0].parent, 1);
}

}  // namespace
}  // namespace pel::linker
