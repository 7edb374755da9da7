#include <gtest/gtest.h>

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
      make("a", "g1", "p1", 0),
      make("b", "g1", "p1", 30 * kMin),
      make("c", "g1", "p1", 80 * kMin),    // 50 minutes after b: a burst of three
      make("d", "g1", "p1", 141 * kMin),   // 61 minutes after c: a new run
      make("e", "g2", "p1", 10 * kMin),    // another chat
      make("f", "g2", "p1", 20 * kMin),
      make("g", "g1", "", 40 * kMin),      // no sender: never in a burst
      make("h", "g0", "p2", 0), make("i", "g0", "p2", 60 * kMin), make("j", "g0", "p2", 120 * kMin),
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
    for (int i = 0; i < 3; ++i) cases.push_back(make(std::string(chat) + "/" + std::to_string(i), chat, "me", i * kMin));
  }
  for (int i = 0; i < 3; ++i) cases.push_back(make("p/" + std::to_string(i), "g9", "018bcfe5680000000100000000000000", i * kMin));
  markBursts(cases);
  std::string got;
  for (const auto& c : cases) got += c->Key + "=" + std::to_string(c->Burst) + " ";
  EXPECT_EQ(got, "g9/0=3 g9/1=3 g9/2=3 g9.x/0=1 g9.x/1=1 g9.x/2=1 p/0=2 p/1=2 p/2=2 ");
}

TEST(Marks, RepeatsAndOrder) {
  std::vector<std::shared_ptr<Case>> cases = {
      make("a", "g", "p", 10, "5150201AA0036"), make("b", "g", "p", 30, "5150201AA0036"),
      make("c", "g", "p", 10, ""),              make("d", "g", "p", 20, "5150201AA0036"),
      make("e", "g", "p", 5, "5150201AA0037"),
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
