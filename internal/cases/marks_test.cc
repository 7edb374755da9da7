#include <gtest/gtest.h>

#include <functional>

#include "internal/cases/build.h"
#include "internal/cases/cases.h"

namespace pel::cases {
namespace {

constexpr int64_t kMin = 60000;

std::shared_ptr<Case> make(std::string key, std::string chat, std::string sender, int64_t reported,
                           std::string barcode = "", std::string expert = "", std::string csm = "") {
  auto c = std::make_shared<Case>();
  c->Key = std::move(key);
  c->Chat = std::move(chat);
  c->Sender = std::move(sender);
  c->Reported = reported;
  c->Fields.Barcode = std::move(barcode);
  c->Fields.ExpertID = std::move(expert);
  c->Fields.CSM = std::move(csm);
  return c;
}

TEST(Marks, Bursts) {
  std::vector<std::shared_ptr<Case>> cases = {
      make("a", "g1", "p1", 0),          make("b", "g1", "p1", 30 * kMin),
      make("c", "g1", "p1", 80 * kMin),                                   // 50 minutes after b: a burst of three
      make("d", "g1", "p1", 141 * kMin),                                  // 61 minutes after c: a new run
      make("e", "g2", "p1", 10 * kMin),                                   // another chat
      make("f", "g2", "p1", 20 * kMin),  make("g", "g1", "", 40 * kMin),  // no sender: never in a burst
      make("h", "g0", "p2", 0),          make("i", "g0", "p2", 60 * kMin),
      make("j", "g0", "p2", 120 * kMin),
  };
  markBursts(cases);
  std::string got;
  for (const auto& c : cases) got += c->Key + std::to_string(c->Burst) + "/" + std::to_string(c->BurstSize) + " ";
  // Groups go in byte order of chat and sender: g0p2 is burst 1, g1p1 burst 2.
  EXPECT_EQ(got, "a2/3 b2/3 c2/3 d0/0 e0/0 f0/0 g0/0 h1/3 i1/3 j1/3 ");
}

// Bursts are numbered in the byte order of the chat id followed by the
// sender, which is not the order of chat ids first: "g9me" sorts after
// "g9.xme", while "g9" sorts before "g9.x".
TEST(Marks, BurstsNumberedByChatAndSenderAsOneText) {
  std::vector<std::shared_ptr<Case>> cases;
  for (const char* chat : {"g9", "g9.x"}) {
    for (int i = 0; i < 3; ++i)
      cases.push_back(make(std::string(chat) + "/" + std::to_string(i), chat, "me", i * kMin));
  }
  for (int i = 0; i < 3; ++i)
    cases.push_back(make("p/" + std::to_string(i), "g9", "018bcfe5680000000100000000000000", i * kMin));
  markBursts(cases);
  std::string got;
  for (const auto& c : cases) got += c->Key + "=" + std::to_string(c->Burst) + " ";
  EXPECT_EQ(got, "g9/0=3 g9/1=3 g9/2=3 g9.x/0=1 g9.x/1=1 g9.x/2=1 p/0=2 p/1=2 p/2=2 ");
}

TEST(Marks, RepeatsAndOrder) {
  std::vector<std::shared_ptr<Case>> cases = {
      make("a", "g", "p", 10, "5150201AA0036"), make("b", "g", "p", 30, "5150201AA0036"), make("c", "g", "p", 10, ""),
      make("d", "g", "p", 20, "5150201AA0036"), make("e", "g", "p", 5, "5150201AA0037"),
  };
  markRepeats(cases);
  std::string got;
  for (const auto& c : cases) got += c->Key + std::to_string(c->OnUnit) + " ";
  EXPECT_EQ(got, "b3 d3 a3 c1 e1 ");  // newest first, equal times in their first posts' order
}

TEST(Marks, MaybeSame) {
  const int64_t week = 604800000;
  std::vector<std::shared_ptr<Case>> cases = {
      make("sr:3", "g", "p2", week, "5150201AA0036", "Tech 7."),
      make("sr:2", "g", "p1", 2, "5150201AA0036", "tech 7"),
      make("sr:1", "g", "p1", 1, "5150201AA0036"),
      make("sr:0", "g", "p1", 0, "5150201AA0099"),
      make("short:b", "g", "p1", 0, "12345"),
      make("short:a", "g", "p1", 0, "12345"),
  };
  markMaybeSame(cases, {{"sr:1|sr:2", false}, {"sr:3|sr:1", true}});
  auto list = [](const Case& c) {
    std::string out;
    for (const auto& k : c.MaybeSame) out += k + " ";
    out += "/ ";
    for (const auto& k : c.Different) out += k + " ";
    return out;
  };
  // sr:3 and sr:2: another sender, Expert IDs the same but for case and a full stop.
  // sr:3 and sr:1: no Expert ID on sr:1 and another sender; a "same" decision counts like none anyway.
  EXPECT_EQ(list(*cases[0]), "sr:2 / ");
  EXPECT_EQ(list(*cases[1]), "sr:3 / pair:sr:1|sr:2 ");
  EXPECT_EQ(list(*cases[2]), "/ pair:sr:1|sr:2 ");
  EXPECT_EQ(list(*cases[3]), "/ ");
  EXPECT_EQ(list(*cases[4]), "/ ");  // barcodes of 5 bytes never count
}

TEST(Marks, CenterNames) {
  std::vector<std::shared_ptr<Case>> cases = {
      make("a", "g", "p", 0, "", "", "Mirpur  Dhaka"), make("b", "g", "p", 0, "", "", "Mirpur Dhaka"),
      make("c", "g", "p", 0, "", "", "mirpur dhaka"),  make("d", "g", "p", 0, "", "", "   "),
      make("e", "g", "p", 0, "", "", "Bogura"),        make("f", "g", "p", 0, "", "", "BOGURA"),
  };
  nameCenters(cases);
  std::string got;
  for (const auto& c : cases) got += c->Center + "|";
  EXPECT_EQ(got, "Mirpur Dhaka|Mirpur Dhaka|Mirpur Dhaka||BOGURA|BOGURA|");  // a tie: the smaller text
}

// What a case's marks are, and where it stands among the cases.
std::string marksShown(const std::vector<std::shared_ptr<Case>>& cases) {
  std::string out;
  for (const auto& c : cases) {
    out += c->Key + " burst " + std::to_string(c->Burst) + "/" + std::to_string(c->BurstSize) + " on " +
           std::to_string(c->OnUnit) + " centre " + c->Center + " same";
    for (const auto& k : c->MaybeSame) out += " " + k;
    out += " apart";
    for (const auto& k : c->Different) out += " " + k;
    out += "\n";
  }
  return out;
}

// The cases of an index (newest first) as the next build takes them up: copies
// as they stood, in the order of their first posts.
std::vector<std::shared_ptr<Case>> takenUp(const std::vector<std::shared_ptr<Case>>& newestFirst) {
  std::vector<std::shared_ptr<Case>> out;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) out.push_back(std::make_shared<Case>(**it));
  for (auto from = out.begin(); from != out.end();) {  // equal times stand in the order of their first posts
    auto to = std::find_if(from, out.end(), [&](const auto& c) { return c->Reported != (*from)->Reported; });
    std::reverse(from, to);
    from = to;
  }
  return out;
}

// The same cases made anew, without marks.
std::vector<std::shared_ptr<Case>> madeAnew(const std::vector<std::shared_ptr<Case>>& cases) {
  std::vector<std::shared_ptr<Case>> out;
  for (const auto& c : cases) {
    out.push_back(make(c->Key, c->Chat, c->Sender, c->Reported, c->Fields.Barcode, c->Fields.ExpertID, c->Fields.CSM));
  }
  return out;
}

CasesByKey byKeyOf(const std::vector<std::shared_ptr<Case>>& cases) {
  std::vector<CasesByKey::entry> all;
  for (const auto& c : cases) all.emplace_back(c->Key, c);
  CasesByKey out;
  out.assign(std::move(all));
  return out;
}

// A build's marks against the next build's, whose cases are partly taken up
// from the first with their marks (as the build takes them up) and partly
// made anew: after every kind of change to the groups, the marks equal those
// of a build that takes nothing up.
TEST(Marks, TakenUpCasesMarkedAsFreshOnes) {
  const std::string code = "5150201AA0036", other = "5150201AA0099";
  // Cases of a few chats: a burst of three by p1, and a pair by p3 short of
  // one (its third case comes too late); a repeat group on code, of which three
  // are maybe-same (by p1, within a week); centres written two ways.
  auto base = [&] {
    return std::vector<std::shared_ptr<Case>>{
        make("a", "g1", "p1", 0, code, "", "Mirpur  Dhaka"),
        make("b", "g1", "p1", 30 * kMin, code, "", "Mirpur Dhaka"),
        make("c", "g1", "p1", 80 * kMin, code, "", "mirpur dhaka"),
        make("d", "g1", "p2", 100 * kMin, other, "x7", "Bogura"),
        make("e", "g2", "p2", 200 * kMin, other, "X7.", "BOGURA"),
        make("f", "g2", "p3", 300 * kMin, "", "", ""),
        make("g", "g0", "p3", 400 * kMin, code, "", "Bogura"),
        make("h", "g0", "p3", 420 * kMin, "", "", ""),
        make("i", "g0", "p3", 510 * kMin, "12345", "", ""),
    };
  };
  struct Row {
    const char* label;
    std::function<void(std::vector<std::shared_ptr<Case>>&)> change;  // over the second build's cases, oldest first
    std::map<std::string, bool> pairs;
  };
  auto add = [](std::shared_ptr<Case> c) {
    return [c](std::vector<std::shared_ptr<Case>>& cases) {
      auto at = std::find_if(cases.begin(), cases.end(), [&](const auto& x) { return x->Reported > c->Reported; });
      cases.insert(at, std::make_shared<Case>(*c));
    };
  };
  auto drop = [](std::string key) {
    return [key](std::vector<std::shared_ptr<Case>>& cases) {
      std::erase_if(cases, [&](const auto& c) { return c->Key == key; });
    };
  };
  // The case made again with other inputs: a new case in its place.
  auto remade = [](std::string key, std::function<void(Case&)> fn) {
    return [key, fn](std::vector<std::shared_ptr<Case>>& cases) {
      for (auto& c : cases) {
        if (c->Key != key) continue;
        auto fresh =
            make(c->Key, c->Chat, c->Sender, c->Reported, c->Fields.Barcode, c->Fields.ExpertID, c->Fields.CSM);
        fn(*fresh);
        c = fresh;
      }
      std::stable_sort(cases.begin(), cases.end(),
                       [](const auto& x, const auto& y) { return x->Reported < y->Reported; });
    };
  };
  auto both = [](auto x, auto y) {
    return [x, y](std::vector<std::shared_ptr<Case>>& cases) {
      x(cases);
      y(cases);
    };
  };
  const std::vector<Row> rows = {
      {"nothing changed", [](auto&) {}, {}},
      {"a burst made of a pair: the later bursts' numbers move", add(make("g2", "g0", "p3", 410 * kMin)), {}},
      {"a burst loses a member", drop("b"), {}},
      {"a repeat group and its maybe-same cases gain a member", add(make("j", "g1", "p1", 90 * kMin, code)), {}},
      {"one case leaves a barcode as another joins it",
       both(drop("c"), add(make("k", "g1", "p1", 85 * kMin, code))),
       {}},
      {"a case's barcode changed", remade("g", [&](Case& c) { c.Fields.Barcode = other; }), {}},
      {"a case's time moves it in the order", remade("a", [](Case& c) { c.Reported = 250 * kMin; }), {}},
      {"an expert ID makes two cases maybe the same", remade("g", [](Case& c) { c.Fields.ExpertID = "x7"; }), {}},
      {"a decision that two cases differ", [](auto&) {}, {{"b|a", false}}},
      {"a decision that they are one", [](auto&) {}, {{"b|a", true}}},
      {"a decision on cases of another group", [](auto&) {}, {{"d|e", false}}},
      {"the written form most cases use changes", add(make("l", "g9", "p9", 500 * kMin, "", "", "BOGURA")), {}},
      {"a centre's only case gone", drop("d"), {}},
      {"a case of the same time as another", add(make("m", "g5", "p5", 300 * kMin, code)), {}},
      {"every case new", [](auto& cases) { cases = madeAnew(cases); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto first = base();
    MarkState was;
    markCases(first, byKeyOf(first), {{"c|a", false}}, was, nullptr);
    auto next = takenUp(first);
    row.change(next);
    auto pairs = row.pairs;
    pairs.emplace("c|a", false);
    MarkState now, alone;
    auto fresh = madeAnew(next);
    markCases(next, byKeyOf(next), pairs, now, &was);
    markCases(fresh, byKeyOf(fresh), pairs, alone, nullptr);
    EXPECT_EQ(marksShown(next), marksShown(fresh));
    // And a build after that one, with the first decision taken back.
    auto third = takenUp(next);
    fresh = madeAnew(third);
    MarkState later;
    markCases(third, byKeyOf(third), {}, later, &now);
    markCases(fresh, byKeyOf(fresh), {}, alone, nullptr);
    EXPECT_EQ(marksShown(third), marksShown(fresh));
  }
}

TEST(Helpers, LegacyLitresSwap) {
  EXPECT_EQ(legacySR("SR: DHK-1234 567"), "1234567");
  EXPECT_EQ(legacySR("১২৩৪ ৫৬৭৮"), "12345678");
  EXPECT_EQ(legacySR("12345"), "");
  EXPECT_EQ(modelLitres("RT 255 Ltr"), "255");
  EXPECT_EQ(modelLitres("WFC-0250L"), "");
  EXPECT_EQ(modelLitres("refrigerator 085 litres"), "85");
  EXPECT_EQ(modelLitres("250 liters"), "250");
  EXPECT_EQ(modelLitres("no size"), "");
  EXPECT_EQ(swapDayMonth(" 05/06/24 "), "06-05-24");
  EXPECT_EQ(swapDayMonth("5 June"), "5 June");
}

TEST(NoteTime, ComplaintZone) {
  EXPECT_EQ(noteTime(ComplaintZone(), 1709780700000), "7 Mar 09:05");  // 03:05 UTC
  EXPECT_EQ(noteTime(LoadComplaintZone("Nowhere/Zone"), 1709780700000), "7 Mar 09:05");
}

TEST(EachChunk, SplitsInOrder) {
  std::vector<int64_t> ids(901);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
  std::vector<size_t> sizes;
  int64_t next = 0;
  ASSERT_TRUE(eachChunk(ids, [&](const std::vector<int64_t>& chunk, const std::string& marks) -> Status {
    sizes.push_back(chunk.size());
    EXPECT_EQ(marks.size(), chunk.size() * 2 - 1);
    for (auto id : chunk) EXPECT_EQ(id, next++);
    return base::Ok();
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{400, 400, 101}));
  int calls = 0;
  EXPECT_FALSE(eachChunk(ids, [&](const std::vector<int64_t>&, const std::string&) -> Status {
    ++calls;
    return base::Fail("stop");
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pel::cases
